// engine/lib_pixelmap.cpp — finish, getColorIndex, getRGB and setColorIndex.
//
// A position (x, y) of a map is the pixel trunc(x × f + origin x), trunc(y × f +
// origin y), where f = 2 ÷ detail is the surface pixels per position: 2 on created
// surfaces and pictures enlarged on loading, 1 on "wiidata" pictures. Every access is
// checked against the surface's size, so no script can reach outside its pixels.
#include "lib_pixelmap.h"

#include <SDL.h>

#include <cmath>

#include "quill_aux.h"
#include "lib_surface.h"

void push_pixel_map(lua_State *L, int surface_index, int32_t origin_x, int32_t origin_y) {
  SurfaceObject *s = (SurfaceObject *)lua_touserdata(L, surface_index);
  PixelMap *p = (PixelMap *)lua_newuserdata(L, sizeof(PixelMap));
  p->surf = nullptr;
  p->step = 2.0 / s->detail;
  p->origin_x = origin_x;
  p->origin_y = origin_y;
  luaL_getmetatable(L, PIXELMAP_TYPE);
  lua_setmetatable(L, -2);
  // The map's environment holds the surface object, keeping it alive.
  lua_createtable(L, 1, 0);
  lua_pushvalue(L, surface_index);
  lua_rawseti(L, -2, 1);
  lua_setfenv(L, -2);
  // Nothing below raises, so the lock and the reference are never lost.
  if (s->surf && SDL_LockSurface(s->surf) == 0) {
    s->surf->refcount++;
    p->surf = s->surf;
  }
}

// The pixel map at index 1, or null when it is finished.
static PixelMap *open_map_at(lua_State *L) {
  PixelMap *p = (PixelMap *)luaL_checkudata(L, 1, PIXELMAP_TYPE);
  return p->surf ? p : nullptr;
}

// The refusals name the guarded condition as the pixel map's record sees it.
static void check_byte_pixels(lua_State *L, const PixelMap *p) {
  if (p->surf->format->BytesPerPixel != 1)
    luaL_argerror(L, 1,
                  "surface is not one byte per pixel; lib_pixelmap check failed: "
                  "p->surf->surf->format->BytesPerPixel == 1");
}

// The pixel of the position given at arguments 2 and 3; false when it lies outside
// the surface.
static bool pixel_of(lua_State *L, const PixelMap *p, int *px, int *py) {
  lua_Integer x = luaL_optinteger(L, 2, 0), y = luaL_optinteger(L, 3, 0);
  double column = std::trunc(x * p->step + p->origin_x);
  double row = std::trunc(y * p->step + p->origin_y);
  // Written so that NaN (a step from a detail of 0) falls outside as well.
  if (!(column >= 0 && column < p->surf->w && row >= 0 && row < p->surf->h)) return false;
  *px = (int)column;
  *py = (int)row;
  return true;
}

static Uint8 *pixel_address(SDL_Surface *surf, int px, int py) {
  return (Uint8 *)surf->pixels + (size_t)py * surf->pitch + px;
}

// finish / __gc: unlocks the surface and drops the map's reference to it.
static int pixel_map_finish(lua_State *L) {
  PixelMap *p = (PixelMap *)luaL_checkudata(L, 1, PIXELMAP_TYPE);
  if (p->surf) {
    SDL_Surface *surf = p->surf;
    p->surf = nullptr;
    SDL_UnlockSurface(surf);
    SDL_FreeSurface(surf); // frees it only if the surface object has released it
  }
  return 0;
}

static int pixel_map_get_color_index(lua_State *L) {
  PixelMap *p = open_map_at(L);
  if (!p) return 0;
  check_byte_pixels(L, p);
  int px, py;
  if (!pixel_of(L, p, &px, &py)) return 0;
  lua_pushinteger(L, *pixel_address(p->surf, px, py));
  return 1;
}

static int pixel_map_get_rgb(lua_State *L) {
  PixelMap *p = open_map_at(L);
  if (!p) return 0;
  SDL_Palette *palette = p->surf->format->palette;
  if (!palette)
    luaL_argerror(L, 1, "surface has no palette; lib_pixelmap check failed: p->surf->surf->format->palette != NULL");
  lua_Integer index = luaL_checkinteger(L, 2);
  if (index < 0 || index >= palette->ncolors) return 0;
  const SDL_Color &c = palette->colors[index];
  lua_pushinteger(L, (lua_Integer)c.r << 16 | c.g << 8 | c.b);
  return 1;
}

// setColorIndex(x, y, index): paints the f × f block of the position, clipped to
// the surface.
static int pixel_map_set_color_index(lua_State *L) {
  PixelMap *p = open_map_at(L);
  if (!p) return 0;
  check_byte_pixels(L, p);
  int px, py;
  bool inside = pixel_of(L, p, &px, &py);
  Uint8 index = (Uint8)luaL_optinteger(L, 4, 0);
  if (!inside || !(p->step > 0)) return 0;
  SDL_Surface *surf = p->surf;
  for (int j = 0; j < p->step && py + j < surf->h; j++)
    for (int i = 0; i < p->step && px + i < surf->w; i++) *pixel_address(surf, px + i, py + j) = index;
  return 0;
}

static const luaL_Reg pixel_map_methods[] = {
    {"__gc", pixel_map_finish},
    {"getColorIndex", pixel_map_get_color_index},
    {"getRGB", pixel_map_get_rgb},
    {"setColorIndex", pixel_map_set_color_index},
    {nullptr, nullptr},
};

void open_pixelmap_metatable(lua_State *L, bool is_client) {
  (void)is_client;
  luaL_newmetatable(L, PIXELMAP_TYPE);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, pixel_map_methods);
  // finish is the very function value __gc holds, so scripts see one release method.
  lua_getfield(L, -1, "__gc");
  lua_setfield(L, -2, "finish");
  lua_pop(L, 1);
}
