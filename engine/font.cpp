// engine/font.cpp — the built-in font's glyphs, cutting fonts from sheets, and text.
//
// The glyphs below were drawn for this engine dot by dot on a 5 by 8 grid: capitals,
// digits and most signs stand on rows 0 to 6, lower case has its x-height on rows 2
// to 6 and its descenders reach row 7. Each glyph is written as its rows from the top,
// '#' for ink and '.' for none, separated by blanks; rows left out are empty.
#include "font.h"

#include <SDL.h>

#include <algorithm>
#include <array>

namespace {

// An entry's index plus BUILTIN_FIRST_CHAR is its character code, so entries must stay in code
// order and none may be dropped. One entry too few leaves a null pointer at the end of the array,
// which parse_glyph would read during constant evaluation, and the build stops.
constexpr const char *GLYPH_ART[BUILTIN_CHAR_COUNT] = {
    /*   */ "",
    /* ! */ "..#.. ..#.. ..#.. ..#.. ..#.. ..... ..#..",
    /* " */ ".#.#. .#.#. .#.#.",
    /* # */ ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#.",
    /* $ */ "..#.. .#### #.#.. .###. ..#.# ####. ..#..",
    /* % */ "##... ##..# ...#. ..#.. .#... #..## ...##",
    /* & */ ".##.. #..#. #.#.. .#... #.#.# #..#. .##.#",
    /* ' */ "..#.. ..#.. .#...",
    /* ( */ "...#. ..#.. .#... .#... .#... ..#.. ...#.",
    /* ) */ ".#... ..#.. ...#. ...#. ...#. ..#.. .#...",
    /* * */ "..... ..#.. #.#.# .###. #.#.# ..#..",
    /* + */ "..... ..#.. ..#.. ##### ..#.. ..#..",
    /* , */ "..... ..... ..... ..... ..... ..#.. ..#.. .#...",
    /* - */ "..... ..... ..... #####",
    /* . */ "..... ..... ..... ..... ..... .##.. .##..",
    /* / */ "....# ...#. ...#. ..#.. .#... .#... #....",
    /* 0 */ ".###. #...# #..## #.#.# ##..# #...# .###.",
    /* 1 */ "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###.",
    /* 2 */ ".###. #...# ....# ...#. ..#.. .#... #####",
    /* 3 */ "##### ...#. ..#.. ...#. ....# #...# .###.",
    /* 4 */ "...#. ..##. .#.#. #..#. ##### ...#. ...#.",
    /* 5 */ "##### #.... ####. ....# ....# #...# .###.",
    /* 6 */ "..##. .#... #.... ####. #...# #...# .###.",
    /* 7 */ "##### ....# ...#. ..#.. .#... .#... .#...",
    /* 8 */ ".###. #...# #...# .###. #...# #...# .###.",
    /* 9 */ ".###. #...# #...# .#### ....# ...#. .##..",
    /* : */ "..... .##.. .##.. ..... .##.. .##..",
    /* ; */ "..... .##.. .##.. ..... .##.. ..#.. .#...",
    /* < */ "...#. ..#.. .#... #.... .#... ..#.. ...#.",
    /* = */ "..... ..... ##### ..... #####",
    /* > */ ".#... ..#.. ...#. ....# ...#. ..#.. .#...",
    /* ? */ ".###. #...# ....# ...#. ..#.. ..... ..#..",
    /* @ */ ".###. #...# #.### #.#.# #.### #.... .####",
    /* A */ ".###. #...# #...# ##### #...# #...# #...#",
    /* B */ "####. #...# #...# ####. #...# #...# ####.",
    /* C */ ".###. #...# #.... #.... #.... #...# .###.",
    /* D */ "###.. #..#. #...# #...# #...# #..#. ###..",
    /* E */ "##### #.... #.... ####. #.... #.... #####",
    /* F */ "##### #.... #.... ####. #.... #.... #....",
    /* G */ ".###. #...# #.... #.### #...# #...# .####",
    /* H */ "#...# #...# #...# ##### #...# #...# #...#",
    /* I */ ".###. ..#.. ..#.. ..#.. ..#.. ..#.. .###.",
    /* J */ "..### ...#. ...#. ...#. ...#. #..#. .##..",
    /* K */ "#...# #..#. #.#.. ##... #.#.. #..#. #...#",
    /* L */ "#.... #.... #.... #.... #.... #.... #####",
    /* M */ "#...# ##.## #.#.# #.#.# #...# #...# #...#",
    /* N */ "#...# #...# ##..# #.#.# #..## #...# #...#",
    /* O */ ".###. #...# #...# #...# #...# #...# .###.",
    /* P */ "####. #...# #...# ####. #.... #.... #....",
    /* Q */ ".###. #...# #...# #...# #.#.# #..#. .##.#",
    /* R */ "####. #...# #...# ####. #.#.. #..#. #...#",
    /* S */ ".#### #.... #.... .###. ....# ....# ####.",
    /* T */ "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#..",
    /* U */ "#...# #...# #...# #...# #...# #...# .###.",
    /* V */ "#...# #...# #...# #...# #...# .#.#. ..#..",
    /* W */ "#...# #...# #...# #.#.# #.#.# #.#.# .#.#.",
    /* X */ "#...# #...# .#.#. ..#.. .#.#. #...# #...#",
    /* Y */ "#...# #...# .#.#. ..#.. ..#.. ..#.. ..#..",
    /* Z */ "##### ....# ...#. ..#.. .#... #.... #####",
    /* [ */ ".###. .#... .#... .#... .#... .#... .###.",
    /* \ */ "#.... .#... .#... ..#.. ...#. ...#. ....#",
    /* ] */ ".###. ...#. ...#. ...#. ...#. ...#. .###.",
    /* ^ */ "..#.. .#.#. #...#",
    /* _ */ "..... ..... ..... ..... ..... ..... ..... #####",
    /* ` */ ".#... ..#.. ...#.",
    /* a */ "..... ..... .###. ....# .#### #...# .####",
    /* b */ "#.... #.... #.##. ##..# #...# #...# ####.",
    /* c */ "..... ..... .###. #.... #.... #...# .###.",
    /* d */ "....# ....# .##.# #..## #...# #...# .####",
    /* e */ "..... ..... .###. #...# ##### #.... .###.",
    /* f */ "..##. .#..# .#... ###.. .#... .#... .#...",
    /* g */ "..... ..... .#### #...# #...# .#### ....# .###.",
    /* h */ "#.... #.... #.##. ##..# #...# #...# #...#",
    /* i */ "..#.. ..... .##.. ..#.. ..#.. ..#.. .###.",
    /* j */ "...#. ..... ..##. ...#. ...#. ...#. #..#. .##..",
    /* k */ "#.... #.... #..#. #.#.. ##... #.#.. #..#.",
    /* l */ ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. .###.",
    /* m */ "..... ..... ##.#. #.#.# #.#.# #...# #...#",
    /* n */ "..... ..... #.##. ##..# #...# #...# #...#",
    /* o */ "..... ..... .###. #...# #...# #...# .###.",
    /* p */ "..... ..... ####. #...# #...# ####. #.... #....",
    /* q */ "..... ..... .#### #...# #...# .#### ....# ....#",
    /* r */ "..... ..... #.##. ##..# #.... #.... #....",
    /* s */ "..... ..... .###. #.... .###. ....# ####.",
    /* t */ ".#... .#... ###.. .#... .#... .#..# ..##.",
    /* u */ "..... ..... #...# #...# #...# #..## .##.#",
    /* v */ "..... ..... #...# #...# #...# .#.#. ..#..",
    /* w */ "..... ..... #...# #...# #.#.# #.#.# .#.#.",
    /* x */ "..... ..... #...# .#.#. ..#.. .#.#. #...#",
    /* y */ "..... ..... #...# #...# #...# .#### ....# .###.",
    /* z */ "..... ..... ##### ...#. ..#.. .#... #####",
    /* { */ "...#. ..#.. ..#.. .#... ..#.. ..#.. ...#.",
    /* | */ "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#..",
    /* } */ ".#... ..#.. ..#.. ...#. ..#.. ..#.. .#...",
    /* ~ */ "..... ..... .#... #.#.# ...#.",
};

enum { GLYPH_DOTS_W = 5, GLYPH_ROWS = 8 };

using GlyphRows = std::array<uint8_t, GLYPH_ROWS>;

// The rows of one glyph's art as bit patterns, bit 4 the leftmost dot.
constexpr GlyphRows parse_glyph(const char *art) {
  // Rows start as zero, so art that ends early, such as the three rows of the double quote, leaves
  // the rest of the glyph empty.
  GlyphRows rows{};
  int row = 0, column = 0;
  // The row bound ends the loop after the eighth row, so surplus art cannot write outside the
  // array.
  for (const char *c = art; *c && row < GLYPH_ROWS; c++) {
    // Each blank ends a row, so two blanks in succession would leave an empty row between them.
    if (*c == ' ') {
      row++;
      column = 0;
      continue;
    }
    // The leftmost dot goes to bit 4 and the rightmost to bit 0: ".#.#." sets 0x08 and 0x02,
    // giving 0x0A. The readers of these rows, make_builtin_font here and draw_glyph of the error
    // screen, test the bits in the same order.
    if (*c == '#' && column < GLYPH_DOTS_W) rows[row] |= (uint8_t)(1u << (GLYPH_DOTS_W - 1 - column));
    column++;
  }
  return rows;
}

constexpr std::array<GlyphRows, BUILTIN_CHAR_COUNT> parse_all_glyphs() {
  std::array<GlyphRows, BUILTIN_CHAR_COUNT> glyphs{};
  for (int i = 0; i < BUILTIN_CHAR_COUNT; i++) glyphs[i] = parse_glyph(GLYPH_ART[i]);
  return glyphs;
}

// The art is parsed at compile time, so the glyphs need no set-up call and can be read at any
// moment, including while an error is being shown.
constexpr std::array<GlyphRows, BUILTIN_CHAR_COUNT> GLYPHS = parse_all_glyphs();

// Pixels per glyph dot: the back buffer has two pixels to a screen unit.
constexpr int DOT_PIXELS = 2;

} // namespace

// Hands out a pointer into the constant table, valid for the whole run and not to be freed. The
// first byte for 'A' is 0x0E, from ".###.". A code outside the table gives null, which the caller
// must check before reading rows.
const uint8_t *builtin_glyph_rows(int code) {
  if (code < BUILTIN_FIRST_CHAR || code >= BUILTIN_FIRST_CHAR + BUILTIN_CHAR_COUNT) return nullptr;
  return GLYPHS[code - BUILTIN_FIRST_CHAR].data();
}

// Builds a one-row sheet of 8-bit pixels holding palette indices: 0 for background, 1 for ink. The
// font is marked as tinted, so draw_text can recolour all the ink by changing one palette entry.
// On failure *font is left untouched; on success it holds the sheet until release_font.
bool make_builtin_font(Font *font) {
  const int cell_w = BUILTIN_GLYPH_UNITS_W * DOT_PIXELS, cell_h = BUILTIN_GLYPH_UNITS_H * DOT_PIXELS;
  SDL_Surface *sheet = SDL_CreateRGBSurface(0, cell_w * BUILTIN_CHAR_COUNT, cell_h, 8, 0, 0, 0, 0);
  if (!sheet) return false;
  SDL_Color colors[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  SDL_SetColors(sheet, colors, 0, 2);
  SDL_LockSurface(sheet);
  for (int i = 0; i < BUILTIN_CHAR_COUNT; i++)
    for (int row = 0; row < GLYPH_ROWS; row++)
      for (int dot = 0; dot < GLYPH_DOTS_W; dot++) {
        if (!(GLYPHS[i][row] & (1u << (GLYPH_DOTS_W - 1 - dot)))) continue;
        for (int py = 0; py < DOT_PIXELS; py++) {
          Uint8 *line = (Uint8 *)sheet->pixels + (size_t)(row * DOT_PIXELS + py) * sheet->pitch;
          for (int px = 0; px < DOT_PIXELS; px++) line[i * cell_w + dot * DOT_PIXELS + px] = 1;
        }
      }
  SDL_UnlockSurface(sheet);
  // Index 0 becomes transparent, so a blit writes just the ink and keeps the target's pixels
  // around it.
  SDL_SetColorKey(sheet, SDL_SRCCOLORKEY | SDL_RLEACCEL, 0);
  *font = Font{sheet, cell_w, cell_h, BUILTIN_CHAR_COUNT, BUILTIN_FIRST_CHAR, BUILTIN_CHAR_COUNT, true};
  return true;
}

// Returns null on success, otherwise the reason as constant text, with *font unchanged. The font
// is not tinted, so its glyphs keep the sheet's own colours.
const char *make_sheet_font(Font *font, SDL_Surface *sheet, int32_t glyph_w, int32_t glyph_h, int32_t first) {
  if (glyph_w <= 0 || glyph_h <= 0) return "glyph size must be above 0";
  if (first < 0 || first > 255) return "first character must be 0 to 255";
  // Cells are cut with 16-bit blit positions.
  if (sheet->w > 32767 || sheet->h > 32767) return "sheet is too large (at most 32767 pixels a side)";
  if (sheet->w % glyph_w != 0 || sheet->h % glyph_h != 0) return "sheet is not a whole number of glyphs";
  int32_t columns = sheet->w / glyph_w;
  int64_t cells = (int64_t)columns * (sheet->h / glyph_h);
  // A sheet with a side of 0 passes the remainder test above and is caught here; draw_text divides
  // by the column count, which must not be 0.
  if (cells == 0) return "sheet is not a whole number of glyphs";
  // The font takes its own reference, so the caller's release of the sheet does not free it under
  // the font. The glyph count stops at character 255: 256 cells starting at character 32 give 224
  // usable glyphs.
  sheet->refcount++;
  *font = Font{sheet, glyph_w, glyph_h, columns, first, (int32_t)std::min<int64_t>(cells, 256 - first), false};
  return nullptr;
}

// Gives up the font's one reference; a sheet shared with others lives on until the last is gone.
// Clearing the pointer makes a second call do nothing.
void release_font(Font *font) {
  if (font->sheet) SDL_FreeSurface(font->sheet);
  font->sheet = nullptr;
}

// The width is that of the longest line. With 12 by 20 cells, "ab\ncde" measures 36 by 40. Empty
// text is 0 wide but one line high, and a newline at the end adds a line.
TextExtent measure_text(const Font &font, const char *text, size_t length) {
  int64_t lines = 1, longest = 0, current = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '\n') {
      lines++;
      current = 0;
    } else {
      longest = std::max(longest, ++current);
    }
  }
  return TextExtent{longest * font.glyph_w, lines * font.glyph_h};
}

TextExtent draw_text(SDL_Surface *target, const Font &font, const char *text, size_t length, int32_t x, int32_t y,
                     uint32_t colour) {
  // The colour is written into the sheet's palette and stays there, so it has to be set again on
  // each call before any cell is blitted.
  if (font.tinted) {
    SDL_Color ink = {(Uint8)(colour >> 16), (Uint8)(colour >> 8), (Uint8)colour, 0};
    SDL_SetColors(font.sheet, &ink, 1, 1);
  }
  const SDL_Rect &clip = target->clip_rect;
  // Positions are kept in 64 bits: a long line runs past any 16-bit blit position,
  // and only cells that touch the clip rectangle reach the blitter.
  int64_t left = x, top = y;
  int64_t column = 0;
  for (size_t i = 0; i < length; i++) {
    // Without the unsigned type, bytes above 127 could turn negative and miss their glyphs.
    unsigned char c = (unsigned char)text[i];
    if (c == '\n') {
      top += font.glyph_h;
      column = 0;
      continue;
    }
    int64_t at_x = left + column * font.glyph_w;
    // The column advances before the tests below, so a character without a glyph leaves a blank
    // cell and the drawn line keeps the width measure_text reports.
    column++;
    int index = (int)c - font.first;
    if (index < 0 || index >= font.count) continue;
    // These tests also protect the narrowing casts below: an x of 65540 cut to 16 bits would
    // become 4 and appear at the left edge.
    if (at_x >= clip.x + clip.w || at_x + font.glyph_w <= clip.x) continue;
    if (top >= clip.y + clip.h || top + font.glyph_h <= clip.y) continue;
    // With 16 columns of 8 by 8 cells, index 20 is cut from x 32, y 8.
    SDL_Rect from = {(Sint16)(index % font.columns * font.glyph_w), (Sint16)(index / font.columns * font.glyph_h),
                     (Uint16)font.glyph_w, (Uint16)font.glyph_h};
    // The blitter writes the clipped rectangle back into its destination argument, so it is built
    // afresh for each cell.
    SDL_Rect to = {(Sint16)at_x, (Sint16)top, 0, 0};
    SDL_UpperBlit(font.sheet, &from, target, &to);
  }
  // The extent covers the whole text, including cells that were clipped or had no glyph.
  return measure_text(font, text, length);
}
