// engine/shapes.h — drawing beside blits: filled and outlined rectangles, lines, and
// mirrored copies of a surface for flipped draws.
//
// Positions and sizes are pixels of the target and may be anything: every shape is
// clipped to the target's clip rectangle before the media library sees it, so no
// value overflows its 16-bit rectangles. Colours are 0xRRGGBB, mapped to the target's
// format (the nearest palette entry on an 8-bit surface).
#pragma once

#include <cstdint>

struct SDL_Surface;

// Fills the w by h rectangle at (x, y); nothing for a width or height of 0 or less.
void fill_pixels(SDL_Surface *target, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour);

// The border of that rectangle, thickness pixels wide (inside it).
void outline_pixels(SDL_Surface *target, int64_t x, int64_t y, int64_t w, int64_t h, int32_t thickness,
                    uint32_t colour);

// A line from (x1, y1) to (x2, y2), each point a thickness by thickness square whose
// top-left corner is on the line. Non-finite coordinates draw nothing.
void line_pixels(SDL_Surface *target, double x1, double y1, double x2, double y2, int32_t thickness,
                 uint32_t colour);

// A new surface like source (format, palette, colour key) mirrored left to right
// and/or top to bottom; null when the media library cannot make it. The source is
// left as it is.
SDL_Surface *mirrored_copy(SDL_Surface *source, bool flip_x, bool flip_y);
