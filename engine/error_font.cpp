// engine/error_font.cpp — the error screen's text: the built-in font's glyphs
// (engine/font.cpp) drawn dot by dot straight onto the window's surface, which may be
// any format and any size, so that the screen needs no sheet of its own.
#include "error_font.h"

#include <SDL.h>

#include "font.h"

enum { GLYPH_COLUMNS = 5 };

// Sets one dot of dot_size by dot_size pixels; SDL_FillRect clips to the target.
static void put_dot(SDL_Surface *target, int x, int y, int dot_size, Uint32 pixel) {
  SDL_Rect rect = {(Sint16)x, (Sint16)y, (Uint16)dot_size, (Uint16)dot_size};
  SDL_FillRect(target, &rect, pixel);
}

static void draw_glyph(SDL_Surface *target, unsigned char c, int x, int y, int dot_size, Uint32 pixel) {
  const uint8_t *rows = builtin_glyph_rows(c);
  if (!rows) rows = builtin_glyph_rows('?');
  for (int row = 0; row < BUILTIN_GLYPH_UNITS_H; row++)
    for (int column = 0; column < GLYPH_COLUMNS; column++)
      if (rows[row] & (0x10 >> column)) put_dot(target, x + column * dot_size, y + row * dot_size, dot_size, pixel);
}

int error_font_draw(SDL_Surface *target, const char *text, int x, int y, int dot_size, uint32_t rgb) {
  Uint32 pixel = SDL_MapRGB(target->format, (Uint8)(rgb >> 16), (Uint8)(rgb >> 8), (Uint8)rgb);
  int count = 0;
  for (; text[count] != '\0' && text[count] != '\n'; count++)
    draw_glyph(target, (unsigned char)text[count], x + count * ERROR_FONT_CELL_W * dot_size, y, dot_size, pixel);
  return count;
}
