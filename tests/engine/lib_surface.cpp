// The surface library and the screen: draw checked pixel by pixel in the back buffer
// (whole surfaces, wrapped and tiled regions, clipped destinations, half units),
// loading with detail and "wiidata", create, palettes, save, and refusals.
#include "lib_surface.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>

#include "surface_fixture.h"

namespace {

const Uint8 CODE_BLUE = 77;

class Surfaces : public SurfaceTest {
protected:
  // Creates the global name as a width by height pixel surface whose pixel (x, y)
  // holds index(x, y), palette entry i being (i, 255 - i, 77): a drawn pixel tells
  // which index reached the screen.
  SDL_Surface *coded_surface(const char *name, int width, int height, const std::function<int(int, int)> &index) {
    EXPECT_EQ(eval(std::string(name) + " = pbm.create(" + std::to_string(width / 2.0) + ", " +
                   std::to_string(height / 2.0) + ")"),
              "");
    SDL_Surface *s = surface(name);
    EXPECT_EQ(s->w, width);
    EXPECT_EQ(s->h, height);
    SDL_Color colors[256];
    for (int i = 0; i < 256; i++) colors[i] = {(Uint8)i, (Uint8)(255 - i), CODE_BLUE, 0};
    SDL_SetColors(s, colors, 0, 256);
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) index_at(s, x, y) = (Uint8)index(x, y);
    return s;
  }
  // The index drawn at screen pixel (x, y), or -1 for the cleared background.
  static int drawn(int x, int y) {
    SDL_Color c = screen_color(x, y);
    return c.g == 255 - c.r && c.b == CODE_BLUE ? c.r : -1;
  }
  // Column and row of the 16 by 16 surface whose pixel reached the screen at (x, y).
  static std::pair<int, int> drawn16(int x, int y) {
    int i = drawn(x, y);
    return i < 0 ? std::make_pair(-1, -1) : std::make_pair(i % 16, i / 16);
  }
  void draw(const std::string &args) { ASSERT_EQ(eval("screen.clear(0x010203); screen.draw(" + args + ")"), ""); }
};

using Cell = std::pair<int, int>;
const Cell BACKGROUND = {-1, -1};

TEST_F(Surfaces, WholeSurfaceWithoutTablesOrWithOriginOnly) {
  coded_surface("s", 16, 16, [](int x, int y) { return y * 16 + x; });
  for (const char *args : {"s", "s, {0, 0}", "s, 5, 'x'", "s, {}, {}"}) {
    draw(args);
    for (int y = 0; y < 17; y++)
      for (int x = 0; x < 17; x++)
        ASSERT_EQ(drawn16(x, y), x < 16 && y < 16 ? Cell(x, y) : BACKGROUND) << args << " at " << x << "," << y;
  }
}

TEST_F(Surfaces, SourceStartWrapsByTrueModulo) {
  coded_surface("s", 20, 2, [](int x, int) { return x; });
  const struct {
    const char *source;
    int first; // surface column drawn at screen column 0
  } cases[] = {{"{-1, 0}", 18}, {"{12, 0}", 4}, {"{10, 0}", 0}, {"{-10.5, 0}", 19}, {"{0.5, 0}", 1}};
  for (const auto &c : cases) {
    draw(std::string("s, ") + c.source);
    for (int x = 0; x < 20; x++) ASSERT_EQ(drawn(x, 0), (c.first + x) % 20) << c.source << " column " << x;
    EXPECT_EQ(drawn(20, 0), -1) << c.source;
  }
}

TEST_F(Surfaces, WideSourceTilesColumnByColumn) {
  coded_surface("s", 16, 16, [](int x, int y) { return y * 16 + x; });
  draw("s, {4, 0, 16, 8}");
  for (int y = 0; y < 17; y++)
    for (int x = 0; x < 33; x++) {
      Cell want = BACKGROUND;
      if (y < 16 && x < 8) want = {8 + x, y};
      else if (y < 16 && x < 24) want = {x - 8, y};
      else if (y < 16 && x < 32) want = {x - 24, y};
      ASSERT_EQ(drawn16(x, y), want) << x << "," << y;
    }
  // Downward as well: rows start at 12, then the whole surface, then what remains.
  draw("s, {0, 6, 2, 20}");
  for (int y = 0; y < 41; y++) ASSERT_EQ(drawn16(0, y), y < 40 ? Cell(0, (12 + y) % 16) : BACKGROUND) << y;
}

TEST_F(Surfaces, ClippedDestinationsShowTheVisibleParts) {
  coded_surface("s", 16, 16, [](int x, int y) { return y * 16 + x; });
  draw("s, nil, {-2, -3}");
  EXPECT_EQ(drawn16(0, 0), Cell(4, 6));
  EXPECT_EQ(drawn16(11, 9), Cell(15, 15));
  EXPECT_EQ(drawn16(12, 0), BACKGROUND);
  EXPECT_EQ(drawn16(0, 10), BACKGROUND);

  // A tiled region starting left of the screen: its pieces keep their places.
  draw("s, {4, 0, 16, 8}, {-6, 0}");
  for (int x = 0; x < 21; x++) ASSERT_EQ(drawn16(x, 0), x < 20 ? Cell((x + 12 + 8) % 16, 0) : BACKGROUND) << x;

  draw("s, nil, {316, 236}");
  EXPECT_EQ(drawn16(632, 472), Cell(0, 0));
  EXPECT_EQ(drawn16(639, 479), Cell(7, 7));
  EXPECT_EQ(drawn16(631, 479), BACKGROUND);

  // Half a unit is one pixel; destination entries past the second are not read.
  draw("s, nil, {0.5, 0, 100, 100}");
  EXPECT_EQ(drawn16(0, 0), BACKGROUND);
  EXPECT_EQ(drawn16(1, 0), Cell(0, 0));
  EXPECT_EQ(drawn16(16, 15), Cell(15, 15));
}

TEST_F(Surfaces, HugeAndOddRegionsStayWithinTheScreen) {
  coded_surface("tiny", 2, 2, [](int x, int y) { return y * 2 + x; });
  draw("tiny, {0, 0, 40000, 40000}, {-20000, -20000}");
  EXPECT_EQ(drawn(0, 0), 0);
  EXPECT_EQ(drawn(639, 479), 3);
  for (const char *args : {"tiny, {1e300, -1e300, -5, 0/0}", "tiny, {0, 0}, {1e300, -1e300}", "pbm.create(0, 0)",
                           "pbm.create(0, 3), {1, 1}"})
    draw(args);
}

TEST_F(Surfaces, LockedSurfaceDoesNotDraw) {
  coded_surface("s", 4, 4, [](int, int) { return 9; });
  draw("s");
  EXPECT_EQ(drawn(0, 0), 9);
  EXPECT_EQ(eval("p1, p2 = s:getPixels(), s:getPixels()"), "");
  draw("s");
  EXPECT_EQ(drawn(0, 0), -1);
  EXPECT_EQ(eval("p1:finish()"), "");
  draw("s"); // one map is still open
  EXPECT_EQ(drawn(0, 0), -1);
  EXPECT_EQ(eval("p2:finish(); p2:finish()"), "");
  draw("s");
  EXPECT_EQ(drawn(0, 0), 9);
}

TEST_F(Surfaces, DrawArgumentErrors) {
  coded_surface("s", 4, 4, [](int, int) { return 1; });
  const struct {
    const char *code;
    const char *error;
  } cases[] = {
      {"screen:draw(s)", "(SDL_Surface expected, got table)"},
      {"screen.draw(s, {'x'})", "bad argument #-1 to 'draw' (number expected, got string)"},
      {"screen.draw(s, nil, {0, {}})", "bad argument #-1 to 'draw' (number expected, got table)"},
      {"screen.draw()", "SDL_Surface expected, got no value"},
      {"screen.clear('red')", "number expected, got string"},
  };
  for (const auto &c : cases) {
    std::string got = eval(c.code);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.code << ": " << got;
  }
}

TEST_F(Surfaces, ClearFillsTheWholeBackBuffer) {
  ASSERT_EQ(eval("screen.clear(0x3366CC)"), "");
  for (auto [x, y] : {Cell(0, 0), Cell(639, 479), Cell(320, 200)}) {
    SDL_Color c = screen_color(x, y);
    EXPECT_EQ((c.r << 16) | (c.g << 8) | c.b, 0x3366CC);
  }
  ASSERT_EQ(eval("screen.clear()"), "");
  EXPECT_EQ(screen_pixel(5, 5), SDL_MapRGB(back_buffer()->format, 0, 0, 0));
}

TEST_F(Surfaces, CreateSizesAndUnits) {
  EXPECT_EQ(eval("local s = pbm.create(); return s:w(), s:h(), s:detail()"), "8,8,1");
  EXPECT_EQ(eval("c = pbm.create(2.75, 1.25); return c:w(), c:h()"), "2,1");
  SDL_Surface *c = surface("c");
  EXPECT_EQ(c->w, 5);
  EXPECT_EQ(c->h, 2);
  EXPECT_EQ(c->format->BitsPerPixel, 8);
  EXPECT_FALSE(c->flags & SDL_SRCCOLORKEY);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 5; x++) EXPECT_EQ(index_at(c, x, y), 0);
  EXPECT_NE(eval("pbm.create(-1)").find("bad argument #1 to 'create'"), std::string::npos);
  EXPECT_NE(eval("pbm.create(4, 1e9)").find("bad argument #2 to 'create'"), std::string::npos);
}

TEST_F(Surfaces, LoadEnlargesByDetailAndKeepsWiidataPictures) {
  std::string pixels = "\1\2\3\4\5\6";
  tree.write("data/pic.bmp", make_bmp8(3, 2, pixels, {{0, 0, 0}, {9, 9, 9}, {1, 2, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6}, {7, 7, 7}}));
  tree.write("wiidata/wii.bmp", make_bmp8(6, 4, std::string(24, '\1'), {{0, 0, 0}, {200, 0, 0}}));
  tree.write("data/wii.bmp", make_bmp8(2, 2, std::string(4, '\1'), {{0, 0, 0}, {0, 200, 0}}));

  const struct {
    const char *call;
    int width, height; // pixels of the loaded surface
    const char *results;
  } cases[] = {
      {"pbm.load('pic')", 6, 4, "false,3,2,1"},
      {"pbm.load('pic', 0.5)", 12, 8, "false,6,4,0"},
      {"pbm.load('pic', 1.5)", 3, 2, "false,1,1,1"},
      {"pbm.load('pic', 2)", 3, 2, "false,1,1,2"},
      {"pbm.load('pic', 4)", 3, 2, "false,1,1,4"},
      {"pbm.load('wii')", 4, 4, "false,2,2,1"}, // wii_graphics is clear
  };
  for (const auto &c : cases) {
    ASSERT_EQ(eval(std::string("local wii; s, wii = ") + c.call + "; return wii, s:w(), s:h(), s:detail()"), c.results)
        << c.call;
    EXPECT_EQ(surface("s")->w, c.width) << c.call;
    EXPECT_EQ(surface("s")->h, c.height) << c.call;
  }
  // Enlarged pixels are blocks of the picture's pixels.
  ASSERT_EQ(eval("s = pbm.load('pic')"), "");
  EXPECT_EQ(index_at(surface("s"), 5, 0), 3);
  EXPECT_EQ(index_at(surface("s"), 4, 3), 6);

  host.flags |= HOST_WII_GRAPHICS;
  for (const char *call : {"pbm.load('wii')", "pbm.load('wii', 0.5)", "pbm.load('wii', 1, true)"}) {
    ASSERT_EQ(eval(std::string("local wii; s, wii = ") + call + "; return wii, s:w(), s:h(), s:detail()"), "true,3,2,2")
        << call;
    EXPECT_EQ(surface("s")->w, 6) << call;
  }
  for (const char *call : {"pbm.load('wii', 1, nil)", "pbm.load('wii', 1, false)"})
    EXPECT_EQ(eval(std::string("local wii; s, wii = ") + call + "; return wii, s:w()"), "false,2") << call;
}

TEST_F(Surfaces, MissingPictureEndsTheProgram) {
  ChildResult r = run_in_child(tree.root, [&] { state.eval("pbm.load('nowhere')"); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Could not find image 'nowhere'\n");
}

TEST_F(Surfaces, PaletteEntries) {
  EXPECT_EQ(eval(R"(
    s = pbm.create(2, 2)
    s:setColorIndex(3, 0x123456)
    s:setColorIndex(255, 0xFFFFFF)
    s:setColorIndex()                 -- entry 1 becomes black
    s:setColorIndex(256, 0xABCDEF)    -- outside: nothing
    s:setColorIndex(-1, 0xABCDEF)
    return s:getColorIndex(3), s:getColorIndex(255), s:getColorIndex(1),
           select('#', s:getColorIndex(256)), select('#', s:getColorIndex(-1)))"),
            "1193046,16777215,0,0,0");
  SDL_Palette *palette = surface("s")->format->palette;
  ASSERT_EQ(palette->ncolors, 256);
  EXPECT_EQ(palette->colors[3].r, 0x12);
  EXPECT_EQ(palette->colors[3].b, 0x56);
  EXPECT_NE(eval("s:getColorIndex()").find("bad argument #1 to 'getColorIndex' (number expected, got no value)"),
            std::string::npos);
}

TEST_F(Surfaces, SurfacesWithoutPaletteAreRefused) {
  std::filesystem::create_directories(tree.root / "data");
  SDL_Surface *rgb = SDL_CreateRGBSurface(0, 2, 2, 24, 0xFF0000, 0xFF00, 0xFF, 0);
  ASSERT_EQ(SDL_SaveBMP(rgb, tree.path("data/rgb.bmp").c_str()), 0);
  SDL_FreeSurface(rgb);
  ASSERT_EQ(eval("t = pbm.load('rgb'); return t:w()"), "2");
  ASSERT_EQ(surface("t")->format->palette, nullptr);
  for (const char *call : {"t:getColorIndex(0)", "t:setColorIndex(0, 1)"}) {
    std::string got = eval(call);
    EXPECT_NE(got.find("surface has no palette"), std::string::npos) << call;
    // The refusal names the guarded condition and where it is checked.
    EXPECT_NE(got.find("lib_surface check failed: s->surf->format->palette != NULL"), std::string::npos) << got;
  }
}

// save writes where the file library writes: into "base" (or the mod folder), so
// the game's own files cannot be overwritten.
TEST_F(Surfaces, SaveRoundTripAndConfinedPaths) {
  coded_surface("s", 6, 4, [](int x, int y) { return 10 * y + x; });
  std::filesystem::create_directories(tree.root / "base/shots");
  ASSERT_EQ(eval("s:setColorIndex(21, 0x102030); s:save('shots/out.bmp')"), "");
  EXPECT_FALSE(std::filesystem::exists(tree.root / "shots"));
  SDL_Surface *back = SDL_LoadBMP("base/shots/out.bmp");
  ASSERT_NE(back, nullptr) << SDL_GetError();
  EXPECT_EQ(back->w, 6);
  EXPECT_EQ(back->h, 4);
  ASSERT_EQ(back->format->BitsPerPixel, 8);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 6; x++) EXPECT_EQ(index_at(back, x, y), 10 * y + x);
  SDL_Color c = back->format->palette->colors[21];
  EXPECT_EQ((c.r << 16) | (c.g << 8) | c.b, 0x102030);
  SDL_FreeSurface(back);

  for (const char *path : {"/tmp/x.bmp", "\\x.bmp", "../x.bmp", "shots/../../x.bmp", "c:x.bmp", "%s.bmp"}) {
    std::string got = eval(std::string("s:save([[") + path + "]])");
    EXPECT_NE(got.find("No reverse or absolute folder navigation please."), std::string::npos) << path << ": " << got;
  }
  // A name that already starts at the write folder, as games wrote it before, lands
  // in the same place.
  ASSERT_EQ(eval("s:save('base/shots/again.bmp')"), "");
  EXPECT_TRUE(std::filesystem::exists(tree.root / "base/shots/again.bmp"));
  EXPECT_FALSE(std::filesystem::exists(tree.root / "base/base"));
  EXPECT_EQ(eval("s:save('nosuchfolder/x.bmp')"), ""); // silent
  EXPECT_FALSE(std::filesystem::exists(tree.root / "base/nosuchfolder"));

  tree.write("Config.lua", "ModPath = 'mod'");
  std::filesystem::create_directories(tree.root / "mod");
  host.mod_path = strdup("mod");
  EXPECT_EQ(eval("s:save('Config.lua')"), "");
  free(host.mod_path);
  host.mod_path = nullptr;
  EXPECT_EQ(read_whole_file(tree.path("Config.lua")), "ModPath = 'mod'");
  EXPECT_EQ(read_whole_file(tree.path("mod/Config.lua")).substr(0, 2), "BM");
}

TEST_F(Surfaces, ReleasedSurfaceIsRefused) {
  ASSERT_EQ(eval("s = pbm.create(2, 2); s:__gc(); s:__gc()"), "");
  for (const char *call : {"s:w()", "s:getPixels()", "s:save('x.bmp')", "screen.draw(s)", "s:getColorIndex(0)"})
    EXPECT_NE(eval(call).find("surface has been released"), std::string::npos) << call;
  EXPECT_NE(eval("return pbm.create().w(io)").find("SDL_Surface expected"), std::string::npos);
}

} // namespace

namespace {

// An enlargement wider than the media library makes surfaces (its rows would not
// fit a 16-bit pitch), or whose pixels would not fit its size arithmetic, is not
// made: the picture stays at its file size instead of being written past the end of
// a cut buffer.
TEST_F(Surfaces, EnlargementsTooLargeForASurfaceKeepThePicture) {
  tree.write("data/wide.bmp", make_bmp8(300, 1, std::string(300, '\1'), {{0, 0, 0}, {9, 9, 9}}));
  tree.write("data/tall.bmp", make_bmp8(256, 130, std::string(256 * 130, '\1'), {{0, 0, 0}, {9, 9, 9}}));
  const struct {
    const char *call;
    int width, height;
  } cases[] = {
      {"pbm.load('wide', 2 / 250)", 300, 1},   // 75000 pixels a row
      {"pbm.load('tall', 2 / 255.5)", 256, 130}, // 65280 by 33150 pixels: over 2^31 bytes
  };
  for (const auto &c : cases) {
    ASSERT_EQ(eval(std::string("s = ") + c.call + "; collectgarbage()"), "") << c.call;
    EXPECT_EQ(surface("s")->w, c.width) << c.call;
    EXPECT_EQ(surface("s")->h, c.height) << c.call;
    EXPECT_EQ(index_at(surface("s"), c.width - 1, c.height - 1), 1) << c.call;
  }
}

// Reading the source and destination tables may run a script (an __index function)
// that releases the surface being drawn; so may a finaliser run by turning save's
// number path into text. Neither then touches the freed surface.
TEST_F(Surfaces, SurfaceReleasedDuringItsOwnCallIsRefused) {
  ASSERT_EQ(eval("s = pbm.create(2, 2); releasing = setmetatable({}, {__index = function() s:__gc() return 0 end})"),
            "");
  for (const char *call : {"screen.draw(s, releasing)", "s = pbm.create(2, 2); screen.draw(s, nil, releasing)"})
    EXPECT_NE(eval(call).find("bad argument #1 to 'draw' (surface has been released)"), std::string::npos) << call;

  EXPECT_NE(eval(R"(
    s = pbm.create(2, 2)
    local function call() return s:save(12345) end
    local function doomed() local p = newproxy(true); getmetatable(p).__gc = function() s:__gc() end end
    collectgarbage('setpause', 0); collectgarbage('setstepmul', 0); collectgarbage()
    doomed()
    local ok, message = pcall(call)
    collectgarbage('setpause', 200); collectgarbage('setstepmul', 200)
    return message)")
                .find("surface has been released"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tree.root / "12345"));
}

} // namespace
