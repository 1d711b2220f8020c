// regressions.cpp — host faults found by fuzzing, each pinned by the input that
// showed it.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "gfx.h"

// A header side past the int range reached the media library as a negative size
// (a wrapped allocation), and one past its 16-bit pitch would give rows shorter than
// the pixels written into them. The largest side the library creates still works.
TEST(Regression, IconHeaderBeyondSixteenBitSizesGivesNoImage) {
  std::string row(70000, 'a');
  const char *wide[] = {"70000 1 1 1", "a\tc #ffffff", row.c_str(), nullptr};
  EXPECT_EQ(parse_icon_image(wide), nullptr);
  const char *high[] = {"1 4294967295 1 1", "a\tc #ffffff", "a", nullptr};
  EXPECT_EQ(parse_icon_image(high), nullptr);

  const char *largest[] = {"16383 1 1 1", "a\tc #ffffff", row.c_str(), nullptr};
  SDL_Surface *icon = parse_icon_image(largest);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->w, 16383);
  EXPECT_GE(icon->pitch, 16383);
  SDL_FreeSurface(icon);
}
