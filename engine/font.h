// engine/font.h — fonts for text on surfaces: the built-in bitmap font (the printable
// characters 32 to 126, monospaced, drawn for this engine glyph by glyph) and fonts cut
// from a glyph sheet, with the measuring and drawing of text in either.
//
// A font is a sheet surface of equal cells in character order, row after row. Text is
// drawn by blitting cells, so a sheet's colour key (black for loaded pictures) is its
// transparency. The built-in sheet has two palette entries: 0, the transparent
// background, and 1, the ink, set to each call's colour just before its blits.
#pragma once

#include <cstddef>
#include <cstdint>

struct SDL_Surface;

// Built-in font: cells of 6 by 8 screen units; glyphs are 5 units wide, capitals 7
// high, descenders use the eighth row.
enum { BUILTIN_GLYPH_UNITS_W = 6, BUILTIN_GLYPH_UNITS_H = 8, BUILTIN_FIRST_CHAR = 32, BUILTIN_CHAR_COUNT = 95 };

struct Font {
  SDL_Surface *sheet;       // the cells; the font holds a reference of its own (refcount)
  int32_t glyph_w, glyph_h; // cell size in pixels, both above 0
  int32_t columns;          // cells per sheet row
  int32_t first, count;     // characters first .. first + count - 1 have cells
  bool tinted;              // built-in: the ink takes each call's colour
};

// The pixels a text covers: its longest line times the cell width, and its number of
// lines (one more than its newlines) times the cell height.
struct TextExtent {
  int64_t width, height;
};

// The 8 rows of the built-in glyph of code (bit 4 is the leftmost of its 5 columns), or
// null for a code outside 32 to 126.
const uint8_t *builtin_glyph_rows(int code);

// Makes the built-in font, its sheet at the back buffer's resolution (each glyph dot a
// 2 by 2 pixel block). False when the media library cannot make the sheet.
bool make_builtin_font(Font *font);

// Cuts a font from sheet in cells of glyph_w by glyph_h pixels, the first cell being
// character first (0 to 255; characters past 255 are dropped). Returns null and takes
// a reference to the sheet, or the reason the sheet cannot be cut (not a whole number
// of cells, a cell size of 0 or less, first out of range) and takes nothing.
const char *make_sheet_font(Font *font, SDL_Surface *sheet, int32_t glyph_w, int32_t glyph_h, int32_t first);

// Gives back the font's reference to its sheet; the font is empty afterwards.
void release_font(Font *font);

// The extent of text (length bytes; newline starts a line).
TextExtent measure_text(const Font &font, const char *text, size_t length);

// Draws text with its top-left corner at pixel (x, y) of target, clipped to the
// target's clip rectangle; colour 0xRRGGBB is the ink of a tinted font and is ignored
// by a sheet font. Characters without a cell leave their cell empty. Returns the
// extent, as measure_text.
TextExtent draw_text(SDL_Surface *target, const Font &font, const char *text, size_t length, int32_t x, int32_t y,
                     uint32_t colour);
