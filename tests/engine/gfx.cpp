// Video and images: the icon parser, surface enlargement, presentation at a scale,
// the "Loading" screen and picture loading, headless on SDL's dummy video driver.
#include "gfx.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "main_loop.h"

namespace {

// Copies the pixel's raw bytes into the low end of a zeroed value, so on a little-endian machine
// an 8-bit surface yields the palette index and a 32-bit one the mapped colour. The coordinates
// are not checked, so they must lie inside the surface.
Uint32 pixel_at(SDL_Surface *s, int x, int y) {
  SDL_LockSurface(s);
  // The address is worked out after the lock, because SDL drops the plain pixels of an RLE-encoded
  // surface and restores them on locking. Rows are stepped by pitch, which counts bytes and may
  // include padding: a row of three 8-bit pixels can take four bytes.
  const Uint8 *p = (const Uint8 *)s->pixels + y * s->pitch + x * s->format->BytesPerPixel;
  Uint32 value = 0;
  memcpy(&value, p, s->format->BytesPerPixel);
  SDL_UnlockSurface(s);
  return value;
}

// The counterpart of pixel_at: value is stored as it is, so it must already be a palette index on
// an 8-bit surface or a result of rgb() for that same surface.
void set_pixel(SDL_Surface *s, int x, int y, Uint32 value) {
  SDL_LockSurface(s);
  Uint8 *p = (Uint8 *)s->pixels + y * s->pitch + x * s->format->BytesPerPixel;
  memcpy(p, &value, s->format->BytesPerPixel);
  SDL_UnlockSurface(s);
}

// Maps through the format of the surface given, so the result compares equal to pixel_at only on a
// surface of that same format.
Uint32 rgb(SDL_Surface *s, Uint8 r, Uint8 g, Uint8 b) { return SDL_MapRGB(s->format, r, g, b); }

// Every test runs with its own data tree as the current directory, which is how relative names
// such as "data/Loading.bmp" reach the files it writes. SDL's video is started once for the whole
// suite, so a window set by one test is still there when the next begins.
class Gfx : public ::testing::Test {
protected:
  DataTree tree;
  std::string previous_dir;

  static void SetUpTestSuite() { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
  static void TearDownTestSuite() { SDL_Quit(); }
  void SetUp() override {
    previous_dir = std::filesystem::current_path();
    std::filesystem::current_path(tree.root);
    // host outlives a single test, and some tests change its flags or scale; resetting both here
    // keeps the result independent of test order, even after a test that stopped at a failed
    // ASSERT.
    host.flags = 0;
    host.scale = 1;
  }
  // Runs before the fixture's members are destroyed, so the process has left the tree's folder by
  // the time tree goes away.
  void TearDown() override { std::filesystem::current_path(previous_dir); }
};

TEST(ParseHexByte, ReadsAtMostTwoDigits) {
  const struct {
    const char *text;
    // Parsing stops at the first character that is no hex digit: "G1" gives 0 without reaching the
    // 1, and "A " gives 10, not 0xA0, as a lone digit is not shifted. "123" ends after two digits,
    // at 0x12.
    int want;
  } cases[] = {{"e6", 230}, {"E6", 230}, {"G1", 0}, {"A ", 10}, {"ff", 255}, {"7", 7}, {"", 0}, {"123", 0x12}, {"9g", 9}};
  for (const auto &c : cases) EXPECT_EQ(parse_hex_byte(c.text), c.want) << '"' << c.text << '"';
}

TEST_F(Gfx, BuiltInIconPixelsPaletteAndTransparency) {
  SDL_Surface *icon = parse_icon_image(builtin_icon);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->w, 16);
  EXPECT_EQ(icon->h, 16);
  EXPECT_EQ(icon->format->BitsPerPixel, 8);
  EXPECT_TRUE(icon->flags & SDL_SRCCOLORKEY);
  EXPECT_EQ(icon->format->colorkey, 0u);

  // Each row character's colour number, from the icon's colour lines.
  const char keys[] = " .+@#$%&*=-;>,')!";
  for (int y = 0; y < 16; y++) {
    const char *row = builtin_icon[1 + 17 + y];
    for (int x = 0; x < 16; x++) {
      int want = row[x] == ' ' ? 0 : (int)(strchr(keys, row[x]) - keys);
      ASSERT_EQ(pixel_at(icon, x, y), (Uint32)want) << "pixel " << x << "," << y;
    }
  }
  // Literal expectations from here on, so that a mistake shared by the keys table and the parser's
  // numbering would still show.
  EXPECT_EQ(pixel_at(icon, 4, 1), 5u); // '$' row 1
  SDL_Color c5 = icon->format->palette->colors[5];
  EXPECT_EQ((c5.r << 16) | (c5.g << 8) | c5.b, 0xFF4629);
  SDL_Color c2 = icon->format->palette->colors[2];
  EXPECT_EQ((c2.r << 16) | (c2.g << 8) | c2.b, 0xE6EFDA);
  SDL_FreeSurface(icon);
}

TEST_F(Gfx, IconFormatCornerCases) {
  EXPECT_EQ(parse_icon_image(nullptr), nullptr);
  const char *no_lines[] = {nullptr};
  EXPECT_EQ(parse_icon_image(no_lines), nullptr);

  // Two characters per pixel; "zz" matches no key; a key longer than P matches on
  // its first P characters; a short row leaves its missing pixels at 0.
  const char *icon_lines[] = {"3 2 3 2", "aa\tc #FF0000", "bbX\tc #00ff00", "cc\tc None", "aabbzz", "bb", nullptr};
  SDL_Surface *icon = parse_icon_image(icon_lines);
  ASSERT_NE(icon, nullptr);
  // Index 0 is both the colour of "aa" and the value of a pixel without a match, so "aa" and "zz"
  // in the first row read the same; only "bb" at index 1 proves that a key was found.
  EXPECT_EQ(pixel_at(icon, 0, 0), 0u);
  EXPECT_EQ(pixel_at(icon, 1, 0), 1u);
  EXPECT_EQ(pixel_at(icon, 2, 0), 0u);
  EXPECT_EQ(pixel_at(icon, 0, 1), 1u);
  EXPECT_EQ(pixel_at(icon, 1, 1), 0u);
  EXPECT_EQ(icon->format->palette->colors[1].g, 255);
  EXPECT_EQ(icon->format->palette->colors[0].r, 255);
  SDL_FreeSurface(icon);
}

TEST_F(Gfx, IconWithTooManyColoursStopsTheProgram) {
  // The failed check ends the whole process, so it has to happen in a child. 256 is one above the
  // limit of 255, and the array holds no colour lines, so the check must come before any of them
  // is read.
  ChildResult r = run_in_child(tree.root, [] {
    const char *lines[] = {"1 1 256 1", nullptr};
    parse_icon_image(lines);
  });
  EXPECT_EQ(r.exit_code, 1);
  // The message quotes the source text of the condition, so renaming the variable in the parser
  // breaks this expectation.
  EXPECT_NE(r.err.find("color_count <= 0xFF"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gfx"), std::string::npos) << r.err;
}

TEST_F(Gfx, ScaleSurfaceKeepsPaletteAndColourKey) {
  EXPECT_EQ(scale_surface(nullptr, 2), nullptr);
  SDL_Surface *source = SDL_CreateRGBSurface(0, 3, 2, 8, 0, 0, 0, 0);
  SDL_Color colors[3] = {{1, 2, 3, 0}, {40, 50, 60, 0}, {7, 8, 9, 0}};
  SDL_SetColors(source, colors, 0, 3);
  SDL_SetColorKey(source, SDL_SRCCOLORKEY, 2);
  // Neighbours differ in both directions, so a block shifted by one pixel shows up. Pixels (2,0)
  // and (1,1) hold index 2, the colour key, and must be copied too: a keyed blit would skip them.
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) set_pixel(source, x, y, (Uint32)(x + y) % 3);

  SDL_Surface *big = scale_surface(source, 3);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->w, 9);
  EXPECT_EQ(big->h, 6);
  EXPECT_EQ(big->format->BitsPerPixel, 8);
  EXPECT_TRUE(big->flags & SDL_SRCCOLORKEY);
  EXPECT_EQ(big->format->colorkey, 2u);
  EXPECT_EQ(big->format->palette->colors[1].g, 50);
  // Each target pixel maps back by whole division: (7,2) comes from source (2,0), index 2, and
  // (8,5) from (2,1), where 3 % 3 gives 0.
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 9; x++) ASSERT_EQ(pixel_at(big, x, y), (Uint32)(x / 3 + y / 3) % 3) << x << "," << y;
  EXPECT_EQ(pixel_at(source, 2, 1), 0u) << "source unchanged";
  SDL_FreeSurface(big);
  SDL_FreeSurface(source);
}

// The media library will not copy a palettized surface whose palette is all black
// (a fresh 8-bit surface, or a silhouette picture); such a surface is enlarged all
// the same, and so is a picture of it loaded by pbm.load or shown as "Loading".
TEST_F(Gfx, ScaleSurfaceOfAnAllBlackPalette) {
  // Indices 1 and 7 are both black here, so only a comparison of indices, not of colours, can tell
  // whether the pixels survived.
  SDL_Surface *source = SDL_CreateRGBSurface(0, 2, 1, 8, 0, 0, 0, 0);
  set_pixel(source, 0, 0, 1);
  set_pixel(source, 1, 0, 7);
  SDL_SetColorKey(source, SDL_SRCCOLORKEY | SDL_RLEACCEL, 0);
  // A blit onto a surface of the same format leaves the source RLE-encoded.
  SDL_Surface *target = SDL_CreateRGBSurface(0, 2, 1, 8, 0, 0, 0, 0);
  SDL_BlitSurface(source, nullptr, target, nullptr);
  SDL_FreeSurface(target);
  // Asking for SDL_RLEACCEL merely permits the encoding, which SDL does at a blit. This confirms
  // that scale_surface really receives an encoded source.
  ASSERT_TRUE(source->flags & SDL_RLEACCEL);
  SDL_Surface *big = scale_surface(source, 2);
  ASSERT_NE(big, nullptr) << SDL_GetError();
  EXPECT_EQ(big->w, 4);
  EXPECT_EQ(big->h, 2);
  EXPECT_EQ(big->format->colorkey, 0u);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 4; x++) EXPECT_EQ(pixel_at(big, x, y), x < 2 ? 1u : 7u) << x << "," << y;
  EXPECT_EQ(pixel_at(source, 1, 0), 7u) << "source unchanged";
  SDL_FreeSurface(big);
  SDL_FreeSurface(source);
}

TEST_F(Gfx, ScaleOnePresentsTheWindowItself) {
  set_video_mode();
  SDL_Surface *window = SDL_GetVideoSurface();
  EXPECT_EQ(back_buffer(), window);
  EXPECT_EQ(window->w, 640);
  EXPECT_EQ(window->h, 480);
  EXPECT_EQ(window->format->BitsPerPixel, 32);
}

TEST_F(Gfx, ScaleThreePresentsThreeByThreeBlocks) {
  // The scale is read when the video mode is set, so it has to be changed before set_video_mode.
  host.scale = 3;
  set_video_mode();
  SDL_Surface *window = SDL_GetVideoSurface();
  SDL_Surface *buffer = back_buffer();
  ASSERT_NE(buffer, window);
  EXPECT_EQ(window->w, 1920);
  EXPECT_EQ(window->h, 1440);
  EXPECT_EQ(buffer->w, 640);
  EXPECT_EQ(buffer->h, 480);

  SDL_FillRect(buffer, nullptr, rgb(buffer, 0, 0, 255));
  set_pixel(buffer, 0, 0, rgb(buffer, 255, 0, 0));
  set_pixel(buffer, 639, 479, rgb(buffer, 0, 255, 0));
  set_pixel(buffer, 100, 50, rgb(buffer, 255, 255, 255));
  present_frame();

  // The two far corners catch a block cut off at the edge: (639,479) must fill 1917 to 1919 by
  // 1437 to 1439. The last two entries are blue neighbours of coloured pixels and catch colour
  // spilling out of a block.
  const struct {
    int bx, by;
    Uint8 r, g, b;
  } blocks[] = {{0, 0, 255, 0, 0}, {639, 479, 0, 255, 0}, {100, 50, 255, 255, 255}, {1, 0, 0, 0, 255}, {99, 50, 0, 0, 255}};
  for (const auto &block : blocks)
    for (int dy = 0; dy < 3; dy++)
      for (int dx = 0; dx < 3; dx++)
        ASSERT_EQ(pixel_at(window, block.bx * 3 + dx, block.by * 3 + dy), rgb(window, block.r, block.g, block.b))
            << "block " << block.bx << "," << block.by;

  host.scale = 1;
  set_video_mode(); // frees the back buffer of its own
  EXPECT_EQ(back_buffer(), SDL_GetVideoSurface());
}

// A 4 by 2 picture: palette 0 is the background colour, 1 red, 2 black.
std::string loading_bmp() {
  // Bytes are palette indices with the top row first, so the single black pixel is the second one
  // of the upper row.
  return make_bmp8(4, 2, std::string("\1\2\1\1\1\1\1\1", 8), {{10, 20, 30}, {200, 0, 0}, {0, 0, 0}});
}

TEST_F(Gfx, LoadingScreenIsCentredOnPaletteZero) {
  tree.write("data/Loading.bmp", loading_bmp());
  video_start();
  SDL_Surface *screen = back_buffer();
  ASSERT_EQ(screen, SDL_GetVideoSurface());
  char *caption = nullptr;
  SDL_WM_GetCaption(&caption, nullptr);
  EXPECT_STREQ(caption, "Quillfane");
  // An argument of -1 only asks for the cursor's state without changing it; 0 means hidden.
  EXPECT_EQ(SDL_ShowCursor(-1), 0);
  EXPECT_EQ(host.flags, HOST_DISPLAY_ACTIVE) << "display active, wii_graphics cleared again";

  // Enlarged twice to 8 by 4, at (320 - 4, 240 - 2).
  Uint32 background = rgb(screen, 10, 20, 30), red = rgb(screen, 200, 0, 0);
  // The picture covers x 316 to 323 and y 238 to 241. The probes take its corners and the pixels
  // just outside them, and the black pixel's block at 318 to 319 by 238 to 239, where the
  // background shows through.
  EXPECT_EQ(pixel_at(screen, 0, 0), background);
  EXPECT_EQ(pixel_at(screen, 639, 479), background);
  EXPECT_EQ(pixel_at(screen, 315, 238), background);
  EXPECT_EQ(pixel_at(screen, 316, 238), red);
  EXPECT_EQ(pixel_at(screen, 317, 239), red);
  EXPECT_EQ(pixel_at(screen, 318, 238), background) << "black is transparent";
  EXPECT_EQ(pixel_at(screen, 319, 239), background);
  EXPECT_EQ(pixel_at(screen, 323, 241), red);
  EXPECT_EQ(pixel_at(screen, 324, 241), background);
  EXPECT_EQ(pixel_at(screen, 316, 242), background);
}

TEST_F(Gfx, LoadingFromWiidataKeepsItsSize) {
  // SetUp leaves HOST_WII_GRAPHICS clear and load_image skips "wiidata" without it, so video_start
  // has to set the flag itself for this load. Unscaled, the 4 by 2 picture starts at (320 - 2, 240
  // - 1) and ends at (321, 240).
  tree.write("wiidata/Loading.bmp", loading_bmp());
  video_start();
  SDL_Surface *screen = back_buffer();
  Uint32 background = rgb(screen, 10, 20, 30), red = rgb(screen, 200, 0, 0);
  EXPECT_EQ(pixel_at(screen, 317, 239), background);
  EXPECT_EQ(pixel_at(screen, 318, 239), red);
  EXPECT_EQ(pixel_at(screen, 319, 239), background) << "black pixel";
  EXPECT_EQ(pixel_at(screen, 321, 240), red);
  EXPECT_EQ(pixel_at(screen, 322, 240), background);
  EXPECT_EQ(pixel_at(screen, 318, 241), background);
}

TEST_F(Gfx, LoadImageFolderFlagAndColourKey) {
  // No pure black in this palette: the key is the entry nearest to black (index 1).
  tree.write("wiidata/Pic.bmp", make_bmp8(2, 1, "\0\1", {{250, 250, 250}, {5, 5, 5}, {90, 90, 90}}));
  // The two pictures differ in width, so the width of the loaded image tells which folder it came
  // from.
  tree.write("data/Pic.pbm", make_bmp8(1, 1, std::string("\0", 1), {{0, 0, 0}, {255, 255, 255}}));

  const struct {
    uint8_t flags;
    bool allow;
    uint8_t want_flag;
    int want_width;
  } cases[] = {
      {HOST_WII_GRAPHICS, true, 255, 2},
      {HOST_WII_GRAPHICS, false, 0, 1},
      {0, true, 0, 1}, // wii_graphics clear: "wiidata" never searched
  };
  for (const auto &c : cases) {
    host.flags = c.flags;
    // 77 is neither of the expected values, so a call that leaves the flag unwritten fails.
    uint8_t from_wiidata = 77;
    SDL_Surface *image = load_image("Pic", &from_wiidata, c.allow);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(from_wiidata, c.want_flag);
    EXPECT_EQ(image->w, c.want_width);
    EXPECT_EQ(image->format->BitsPerPixel, 8) << "kept in the file's format";
    EXPECT_TRUE(image->flags & SDL_SRCCOLORKEY);
    EXPECT_EQ(image->format->colorkey, c.want_width == 2 ? 1u : 0u);
    SDL_FreeSurface(image);
  }
  host.flags = 0;
  // The flag's address is optional: a null pointer is accepted when the caller does not need the
  // folder.
  SDL_Surface *image = load_image("Pic", nullptr, true);
  EXPECT_NE(image, nullptr);
  SDL_FreeSurface(image);
}

TEST_F(Gfx, MissingOrBrokenPicturesAreFatal) {
  tree.write("data/Bad.bmp", "this is not a bitmap");
  ChildResult missing = run_in_child(tree.root, [] { load_image("Nope", nullptr, true); });
  EXPECT_EQ(missing.exit_code, 1);
  // With no file found there is no path to report, so the message has the bare name, whereas a
  // file that was found but cannot be decoded is named by its path.
  EXPECT_EQ(missing.err, "Could not find image 'Nope'\n");

  ChildResult broken = run_in_child(tree.root, [] { load_image("Bad", nullptr, true); });
  EXPECT_EQ(broken.exit_code, 1);
  // rfind from position 0 tests for a prefix; the reason after it is left open and only printed on
  // failure.
  EXPECT_EQ(broken.err.rfind("Could not load image 'data/Bad.bmp': ", 0), 0u) << broken.err;
}

} // namespace
