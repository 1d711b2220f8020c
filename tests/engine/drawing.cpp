// Text, shapes and flips, checked pixel by pixel in the back buffer and in script
// surfaces: the built-in font's glyphs and newlines, text extents, sheet fonts, fill,
// rect, line and pixel clipped at the screen's edges, mirrored draws, transparent
// created surfaces, and the argument errors of every new function.
#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "font.h"
#include "surface_fixture.h"

namespace {

// The three channels of BACK differ, so a swapped channel shows up as a mismatch. Neither colour
// fits the coded palette, so drawn() gives -1 for both.
const uint32_t RED = 0xFF0000, BACK = 0x010203;

// The tests run Lua through eval and then read single pixels. Scripts count in units of 2 by 2
// pixels while the C++ checks count in pixels, so unit (10, 20) starts at pixel (20, 40). eval
// gives a script's return values joined by commas, an empty string when it returns nothing, or
// text starting with "error: ".
class Drawing : public SurfaceTest {
protected:
  // The code must neither fail nor return a value. A failed ASSERT leaves only this helper, so the
  // calling test still goes on to its next line.
  void run(const std::string &code) { ASSERT_EQ(eval(code), "") << code; }
  static bool is(int x, int y, uint32_t rgb) {
    SDL_Color c = screen_color(x, y);
    return ((uint32_t)c.r << 16 | c.g << 8 | c.b) == rgb;
  }
  // Creates the global name as a width by height pixel surface whose pixel (x, y)
  // holds index(x, y), palette entry i being (i, 255 - i, 77).
  SDL_Surface *coded_surface(const char *name, int width, int height, const std::function<int(int, int)> &index,
                             bool transparent = false) {
    // pbm.create takes units, so the pixel sizes are halved as doubles: 2 pixels become 1.000000
    // and an odd width keeps its half. The global must exist before surface(name) can look it up.
    EXPECT_EQ(eval(std::string(name) + " = pbm.create(" + std::to_string(width / 2.0) + ", " +
                   std::to_string(height / 2.0) + (transparent ? ", true)" : ")")),
              "");
    SDL_Surface *s = surface(name);
    SDL_Color colors[256];
    // Red carries the index, green its complement, and the fixed blue marks the pixel as coded.
    // Entry 3 is (3, 252, 77), which drawn() turns back into 3.
    for (int i = 0; i < 256; i++) colors[i] = {(Uint8)i, (Uint8)(255 - i), 77, 0};
    SDL_SetColors(s, colors, 0, 256);
    SDL_LockSurface(s);
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) index_at(s, x, y) = (Uint8)index(x, y);
    // The lock must end before a script draws the surface, because a locked surface is not drawn.
    SDL_UnlockSurface(s);
    return s;
  }
  // The coded index drawn at (x, y), or -1 for anything else.
  static int drawn(int x, int y) {
    SDL_Color c = screen_color(x, y);
    // Both conditions must hold for the colour to count as coded: BACK is (1, 2, 3) and fails
    // because 2 is not 254, and black fails because 0 is not 255.
    return c.g == 255 - c.r && c.b == 77 ? c.r : -1;
  }
  // Checks that the cell at unit (ux, uy) shows art (rows of '#' and '.', 5 dots a row,
  // each dot 2 by 2 pixels) in rgb on the background.
  static void expect_glyph(int ux, int uy, const std::vector<std::string> &art, uint32_t rgb) {
    // The whole 6 by 8 cell is checked, including the gap column and the rows below a short art,
    // so stray ink in either is caught. An empty art therefore demands a blank cell.
    for (int row = 0; row < 8; row++)
      for (int dot = 0; dot < 6; dot++) {
        // The row test comes first because art may have fewer than 8 rows, and dot 5 is ruled out
        // before indexing because each row holds 5 characters.
        bool ink = row < (int)art.size() && dot < 5 && art[row][dot] == '#';
        // p walks the four pixels of one dot, p % 2 across and p / 2 down. For unit (10, 20), dot
        // 1 of row 0 covers x 22 to 23 and y 40 to 41.
        for (int p = 0; p < 4; p++) {
          int x = 2 * (ux + dot) + p % 2, y = 2 * (uy + row) + p / 2;
          ASSERT_TRUE(is(x, y, ink ? rgb : BACK)) << "row " << row << " dot " << dot << " pixel " << x << "," << y;
        }
      }
  }
};

TEST_F(Drawing, BuiltInGlyphsLandInTheirCellsAndNewlineStartsALine) {
  // The size returned is in units: the longer line has 2 characters of 6, and 2 lines of 8 make
  // 16. The second line goes back to x 10 and starts at y 20 + 8 = 28.
  EXPECT_EQ(eval("screen.clear(0x010203); return screen.text('Ig\\nT', 10, 20, 0xFF0000)"), "12,16");
  expect_glyph(10, 20, {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}, RED);
  expect_glyph(16, 20, {".....", ".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}, RED);
  expect_glyph(10, 28, {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}, RED);
  expect_glyph(16, 28, {}, RED); // nothing after T on the second line

  // Half units are single pixels; the default colour is white.
  run("screen.clear(0x010203); screen.text('.', 0.5, 0)");
  // At x 0.5 the glyph starts at pixel 1, so its dot 1 covers pixels 3 and 4. Rounding the
  // position down would light pixel 2, and rounding it up would leave pixel 3 dark.
  EXPECT_TRUE(is(2, 10, BACK));
  EXPECT_TRUE(is(3, 10, 0xFFFFFF));
}

TEST_F(Drawing, EveryPrintableCharacterHasItsOwnGlyph) {
  std::set<std::vector<uint8_t>> seen;
  // The space, code 32, is left out because its glyph must be blank; it is checked after the loop.
  for (int code = 33; code <= 126; code++) {
    const uint8_t *rows = builtin_glyph_rows(code);
    // This has to stop the test on null, since the next line copies 8 bytes from the pointer.
    ASSERT_NE(rows, nullptr) << code;
    std::vector<uint8_t> glyph(rows, rows + 8);
    EXPECT_TRUE(seen.insert(glyph).second) << "glyph of " << (char)code << " repeats another";
    bool ink = false;
    for (uint8_t r : glyph) ink = ink || r != 0;
    EXPECT_TRUE(ink) << (char)code;
  }
  // 31 and 127 lie just outside the range 32 to 126, so these two checks pin down both of its
  // ends.
  EXPECT_EQ(builtin_glyph_rows(31), nullptr);
  EXPECT_EQ(builtin_glyph_rows(127), nullptr);
  const uint8_t *space = builtin_glyph_rows(' ');
  for (int r = 0; r < 8; r++) EXPECT_EQ(space[r], 0);
}

TEST_F(Drawing, TextExtents) {
  // Width is the longest line times 6 and height the number of lines times 8. An empty string
  // still counts as one line, and a trailing newline opens another: 'ab\ncdef\n' gives 4 * 6 = 24
  // by 3 * 8 = 24. The last case shows that text far off the screen is measured in full.
  const struct {
    const char *call;
    const char *want;
  } cases[] = {
      {"screen.text('', 0, 0)", "0,8"},
      {"screen.text('abc', 0, 0)", "18,8"},
      {"screen.text('ab\\ncdef\\n', 0, 0)", "24,24"},
      {"screen.text(1234, 0, 0)", "24,8"},
      {"screen.text('\\1\\200x', 0, 0)", "18,8"}, // characters without a glyph keep their cell
      {"pbm.font():measure('ab\\nc')", "12,16"},
      {"screen.text(string.rep('w', 100000), -1e9, 1e9)", "600000,8"},
  };
  for (const auto &c : cases) EXPECT_EQ(eval("return " + std::string(c.call)), c.want) << c.call;
}

TEST_F(Drawing, TextIsClippedAtTheScreenEdge) {
  // Only 3 columns and 4 rows of the cell fit, units 317 to 319 and 236 to 239. The H has ink in
  // dots 0 and 4 of its upper rows, with dot 1 empty.
  run("screen.clear(0x010203); screen.text('H', 317, 236, 0xFF0000)");
  EXPECT_TRUE(is(634, 472, RED));  // dot 0 of row 0
  EXPECT_TRUE(is(636, 472, BACK)); // dot 1
  EXPECT_TRUE(is(634, 479, RED));  // row 3 is the last one visible
  // Unit 0 now falls on dot 4 of row 2, and pixel 2 belongs to dot 5, the empty gap column.
  run("screen.clear(0x010203); screen.text('H', -4, -2, 0xFF0000)");
  EXPECT_TRUE(is(0, 0, RED)); // dot 4 of row 2
  EXPECT_TRUE(is(2, 0, BACK));
}

TEST_F(Drawing, TextOnAPalettizedSurfaceTakesTheNearestEntry) {
  run("s = pbm.create(12, 8); s:setColorIndex(5, 0xFF0000); s:setColorIndex(6, 0x00FF00)");
  // 0xF01010 is not in the palette, so entry 5 (0xFF0000) must be picked as the closest, well
  // ahead of the green entry 6.
  EXPECT_EQ(eval("return s:text('l', 0, 0, 0xF01010)"), "6,8");
  SDL_Surface *s = surface("s");
  SDL_LockSurface(s);
  EXPECT_EQ(index_at(s, 2, 0), 5); // ".##.." row 0
  EXPECT_EQ(index_at(s, 0, 0), 0);
  SDL_UnlockSurface(s);
  // The method call does not count the surface itself, so the string is argument #1 here just as
  // it is in screen.text.
  EXPECT_EQ(eval("return s:text(nil)"), "error: test:1: bad argument #1 to 'text' (string expected, got nil)");
}

TEST_F(Drawing, SheetFontDrawsItsOwnCellsAndSharesTheSheet) {
  // Two 2 by 2 unit glyphs, 'A' all index 3 and 'B' with only its first pixel set
  // (index 4); index 0 is transparent.
  coded_surface("sheet", 8, 4, [](int x, int y) { return x < 4 ? 3 : (x == 4 && y == 0 ? 4 : 0); }, true);
  // The 8 by 4 pixel sheet is 4 by 2 units, which makes two cells of 2 by 2 units. The first one
  // belongs to character 65, 'A'.
  run("f = pbm.font(sheet, 2, 2, 65)");
  // The longest line has 3 characters of 2 units, giving 6, and '?' (63) keeps its width although
  // it lies below the first character. The white argument does not tint the glyphs, since the
  // checks find the sheet's own indices.
  EXPECT_EQ(eval("screen.clear(0x010203); return screen.text('BA?\\nA', 1, 1, 0xFFFFFF, f)"), "6,4");
  EXPECT_EQ(drawn(2, 2), 4);
  EXPECT_TRUE(is(3, 2, BACK));
  for (int p = 0; p < 16; p++) ASSERT_EQ(drawn(6 + p % 4, 2 + p / 4), 3) << p;
  for (int p = 0; p < 16; p++) ASSERT_TRUE(is(10 + p % 4, 2 + p / 4, BACK)) << p; // '?' has no cell
  // The second line starts one glyph height lower, at pixel 2 + 4 = 6.
  EXPECT_EQ(drawn(2, 6), 3);

  // The font keeps the sheet alive and sees its palette changes.
  run("sheet:setColorIndex(3, 0xFF0000); sheet = nil; collectgarbage(); collectgarbage()");
  run("screen.clear(0x010203); sheet_text = screen.text('A', 0, 0, 0, f)");
  EXPECT_TRUE(is(3, 3, RED));
  EXPECT_EQ(eval("return f:measure('AAA')"), "6,2");
}

TEST_F(Drawing, FontArgumentErrors) {
  run("s = pbm.create(8, 4)");
  // A nil colour is accepted, so the call with a surface in the font's place gets as far as
  // argument #5. Calling measure with a dot passes s as the Font, which is why that error names
  // argument #1.
  const struct {
    const char *call;
    const char *want;
  } cases[] = {
      {"pbm.font(s, 3, 2)", "bad argument #1 to 'font' (sheet is not a whole number of glyphs: 8 by 4 units for "
                            "glyphs of 3 by 2 units)"},
      {"pbm.font(s, 0, 2)", "bad argument #2 to 'font' (glyph width must be above 0)"},
      {"pbm.font(s, 2, -1)", "bad argument #3 to 'font' (glyph height must be above 0)"},
      {"pbm.font(s, 2, 2, 256)", "bad argument #4 to 'font' (first character must be 0 to 255)"},
      {"pbm.font(s, 'x', 2)", "bad argument #2 to 'font' (number expected, got string)"},
      {"pbm.font(5, 2, 2)", "bad argument #1 to 'font' (SDL_Surface expected, got number)"},
      {"screen.text()", "bad argument #1 to 'text' (string expected, got no value)"},
      {"screen.text('a', 1)", "bad argument #3 to 'text' (number expected, got no value)"},
      {"screen.text('a', 1, 2, 'red')", "bad argument #4 to 'text' (number expected, got string)"},
      {"screen.text('a', 1, 2, nil, s)", "bad argument #5 to 'text' (Font expected, got userdata)"},
      {"pbm.font().measure(s, 'a')", "bad argument #1 to 'measure' (Font expected, got userdata)"},
  };
  for (const auto &c : cases) EXPECT_EQ(eval(c.call), std::string("error: test:1: ") + c.want) << c.call;
}

TEST_F(Drawing, ShapesClipAtTheScreenEdges) {
  // The lists hold sample pixels, not whole shapes, although the code strings use units.
  struct Case {
    const char *code;
    std::vector<std::pair<int, int>> ink, background;
  };
  // Outlines and lines are one unit thick, so the rect from x -5 with width 20 has its right edge
  // at pixels 28 and 29 and background at 27. A line includes its end point: one ending at unit 10
  // still colours pixel 21. Huge coordinates must clip and a NaN must draw nothing.
  const Case cases[] = {
      {"screen.fill({-10, -10, 20, 20}, 0xFF0000)", {{0, 0}, {19, 19}}, {{20, 0}, {0, 20}}},
      {"screen.fill({310, 230, 50, 50}, 0xFF0000)", {{620, 460}, {639, 479}}, {{619, 479}}},
      {"screen.fill(nil, 0xFF0000)", {{0, 0}, {639, 479}}, {}},
      {"screen.fill({100, 100}, 0xFF0000)", {{200, 200}, {639, 479}}, {{199, 479}}}, // size defaults to the screen
      {"screen.fill({1e12, 0, 1e12, 1}, 0xFF0000); screen.fill({0, 0, -5, 9}, 0xFF0000)", {}, {{0, 0}, {639, 0}}},
      {"screen.rect({-5, 10, 20, 10}, 0xFF0000)", {{0, 20}, {29, 21}, {28, 30}, {0, 39}}, {{10, 25}, {27, 25}, {0, 40}}},
      {"screen.rect({1, 1, 1, 1}, 0xFF0000)", {{2, 2}, {3, 3}}, {{4, 2}}}, // too small for a hole
      {"screen.line(-100, 5, 500, 5, 0xFF0000)", {{0, 10}, {639, 11}}, {{0, 9}, {639, 12}}},
      {"screen.line(0, 0, 10, 10, 0xFF0000)", {{0, 0}, {7, 7}, {21, 21}}, {{4, 0}, {22, 22}}},
      {"screen.line(-1e300, -1e300, 1e300, -1e300, 0xFF0000); screen.line(0, 0, 0/0, 5, 0xFF0000)", {}, {{0, 0}}},
      {"screen.line(-1e300, 1e300, 1e300, -1e300, 0xFF0000)", {}, {{639, 479}}}, // through the corner only
      {"screen.line(5, 5, 5, 5, 0xFF0000)", {{10, 10}, {11, 11}}, {{12, 10}}},
      {"screen.pixel(319.5, 239.5, 0xFF0000); screen.pixel(320, 0, 0xFF0000)", {{639, 479}}, {{638, 479}}},
  };
  for (const Case &c : cases) {
    // Clearing before each case keeps ink of the previous one from satisfying the checks.
    run(std::string("screen.clear(0x010203); ") + c.code);
    for (auto [x, y] : c.ink) EXPECT_TRUE(is(x, y, RED)) << c.code << " at " << x << "," << y;
    for (auto [x, y] : c.background) EXPECT_TRUE(is(x, y, BACK)) << c.code << " at " << x << "," << y;
  }
}

TEST_F(Drawing, ShapeArgumentErrors) {
  // fill takes nil as the whole screen while rect insists on a table. A bad value inside the table
  // is reported by its entry number.
  const struct {
    const char *call;
    const char *want;
  } cases[] = {
      {"screen.fill(5, 0)", "bad argument #1 to 'fill' (table or nil expected, got number)"},
      {"screen.fill({1, 'a'}, 0)", "bad argument #1 to 'fill' (entry 2: number expected, got string)"},
      {"screen.fill(nil)", "bad argument #2 to 'fill' (number expected, got no value)"},
      {"screen.rect(nil, 0)", "bad argument #1 to 'rect' (table expected, got nil)"},
      {"screen.line(1, 2, 3)", "bad argument #4 to 'line' (number expected, got no value)"},
      {"screen.pixel(1, 2, {})", "bad argument #3 to 'pixel' (number expected, got table)"},
  };
  for (const auto &c : cases) EXPECT_EQ(eval(c.call), std::string("error: test:1: ") + c.want) << c.call;
}

TEST_F(Drawing, FlipsMirrorTheDrawnRegion) {
  coded_surface("s", 2, 2, [](int x, int y) { return 10 + y * 2 + x; }); // 10 11 / 12 13
  const struct {
    const char *flags;
    int cells[4]; // top-left, top-right, bottom-left, bottom-right
  } cases[] = {
      {"", {10, 11, 12, 13}},
      {"flip_x = true", {11, 10, 13, 12}},
      {"flip_y = 1", {12, 13, 10, 11}},
      {"flip_x = true, flip_y = true", {13, 12, 11, 10}},
      {"flip_x = false, flip_y = nil", {10, 11, 12, 13}},
  };
  for (const auto &c : cases) {
    // The empty flags leave a trailing comma, which Lua allows. Flags follow Lua truth, so flip_y
    // = 1 mirrors while false and nil do not.
    run(std::string("screen.clear(0x010203); screen.draw(s, nil, {1, 1, ") + c.flags + "})");
    EXPECT_EQ(drawn(2, 2), c.cells[0]) << c.flags;
    EXPECT_EQ(drawn(3, 2), c.cells[1]) << c.flags;
    EXPECT_EQ(drawn(2, 3), c.cells[2]) << c.flags;
    EXPECT_EQ(drawn(3, 3), c.cells[3]) << c.flags;
    // The pixel just right of the 2 by 2 region must stay background, which shows that a flip does
    // not shift the region.
    EXPECT_EQ(drawn(4, 2), -1) << c.flags;
  }

  // A wrapped and tiled region mirrors as a whole.
  coded_surface("wide", 16, 2, [](int x, int) { return x; });
  // The region starts at pixel 6 of a 16 pixel wide surface and is 40 pixels long, so it passes
  // the right edge more than once. This unflipped draw is the reference for the next one.
  run("screen.clear(0x010203); screen.draw(wide, {3, 0, 20, 1})");
  std::vector<int> plain;
  for (int x = 0; x < 40; x++) plain.push_back(drawn(x, 0));
  run("screen.clear(0x010203); screen.draw(wide, {3, 0, 20, 1}, {0, 0, flip_x = true})");
  // Pixel 0 must show what pixel 39 showed before. Mirroring each tile by itself would break this.
  for (int x = 0; x < 40; x++) ASSERT_EQ(drawn(x, 0), plain[39 - x]) << x;
  EXPECT_EQ(drawn(40, 0), -1);

  // A locked surface draws neither way.
  run("p = s:getPixels(); screen.clear(0x010203); screen.draw(s, nil, {0, 0, flip_x = true}); p:finish()");
  EXPECT_EQ(drawn(0, 0), -1);
}

TEST_F(Drawing, CreatedSurfaceIsTransparentWhenAsked) {
  // Index 0 fills both new surfaces. The transparent one lets the red through, while the other
  // covers it with black at unit 2, which is pixel 4.
  run("screen.clear(0xFF0000); screen.draw(pbm.create(1, 1, true)); screen.draw(pbm.create(1, 1), nil, {2, 0})");
  EXPECT_TRUE(is(0, 0, RED));
  EXPECT_TRUE(is(4, 0, 0x000000));
}

} // namespace
