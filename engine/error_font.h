// engine/error_font.h — the error screen's text, in the glyphs of the built-in font
// (engine/font.h) drawn at any dot size.
#pragma once

#include <cstdint>

struct SDL_Surface;

// Cell size in font dots: the built-in glyph's 5 columns and one of space; its 8 rows
// (the eighth for descenders) and two rows between lines.
enum { ERROR_FONT_CELL_W = 6, ERROR_FONT_CELL_H = 10 };

// Draws one line of text (it stops at a newline or the end) with its top-left corner
// at (x, y), each dot dot_size pixels square, in the colour 0xRRGGBB. Characters
// outside 32 to 126 show as '?'. Returns the number of characters drawn.
int error_font_draw(SDL_Surface *target, const char *text, int x, int y, int dot_size, uint32_t rgb);
