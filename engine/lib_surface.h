// engine/lib_surface.h — the client's pictures: the library pbm, surface objects
// ("SDL_Surface") and the screen object ("screen") that Draw receives.
#pragma once

#include <cstdint>

#include "quill.h"

struct SDL_Surface;

#define SURFACE_TYPE "SDL_Surface"

// A script's surface: userdata with the metatable "SDL_Surface".
struct SurfaceObject {
  SDL_Surface *surf; // owned; null once released
  double detail;     // picture-file pixels per screen unit: 1, or 2 for "wiidata"
};

// trunc(value) as a 32-bit integer, saturated at both ends; NaN gives 0. Script
// numbers become pixel positions through this, so no value can overflow.
static inline int32_t truncate_to_int32(double value) {
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return (int32_t)value;
}

// The pixels of a screen-unit value: trunc(2 × units).
static inline int32_t units_to_pixels(double units) { return truncate_to_int32(2.0 * units); }

// The global pbm (load, create).
void open_surface_library(lua_State *L, bool is_client);
// The "SDL_Surface" metatable with the surface methods.
void open_surface_metatable(lua_State *L, bool is_client);
// The registry table "screen" with clear and draw.
void open_screen_object(lua_State *L, bool is_client);
