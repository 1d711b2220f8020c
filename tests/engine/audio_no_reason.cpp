// A sound device that fails without a reason: this program stands in for the media
// library's error text with an empty one (its own SDL_GetError takes precedence over
// the shared library's), so the host must put a reason of its own after the prefix.
#include <gtest/gtest.h>

#include <SDL.h>

#include "audio.h"
#include "fixture.h"

extern "C" char *SDL_GetError(void) {
  static char nothing[] = "";
  return nothing;
}

TEST(SoundWithoutReason, DeviceThatCannotOpenStillGivesAReason) {
  DataTree tree;
  ChildResult r = run_in_child(tree.root.string(), [] {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    if (SDL_Init(SDL_INIT_TIMER) < 0) _exit(97);
    open_audio_device();
    printf("opened\n");
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error opening audio: no audio device could be opened\n");
}
