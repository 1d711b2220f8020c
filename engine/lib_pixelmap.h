// engine/lib_pixelmap.h — pixel maps ("PixelMap"): direct access to the palette
// indices of an 8-bit surface, measured from an origin in whole screen units.
#pragma once

#include <cstdint>

#include "quill.h"

#define PIXELMAP_TYPE "PixelMap"

struct SDL_Surface;

// An open pixel map holds one lock and one reference on the media library surface,
// so the pixels stay valid (and the surface undrawable) until it is finished, even
// if the surface object releases its own reference first.
struct PixelMap {
  SDL_Surface *surf; // the locked surface, or null once finished
  double step;       // surface pixels per position: 2 ÷ detail
  int32_t origin_x;  // pixel column of position 0
  int32_t origin_y;  // pixel row of position 0
};

// Pushes a new pixel map on the surface object at surface_index (an absolute index)
// with the origin in pixels, locking the surface. The map keeps the object alive.
void push_pixel_map(lua_State *L, int surface_index, int32_t origin_x, int32_t origin_y);

// The "PixelMap" metatable with the pixel map methods.
void open_pixelmap_metatable(lua_State *L, bool is_client);
