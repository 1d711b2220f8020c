// engine/lib_surface.cpp — pbm.load and pbm.create, the surface methods, and the
// screen's clear and draw.
//
// Scripts measure in screen units of two pixels: every position and size they pass
// is doubled and cut toward zero, so half units address single pixels. Every surface
// has the back buffer's resolution; pictures authored in screen units are enlarged
// twice on loading, while "wiidata" pictures are authored in pixels and kept as
// they are. A surface with an open pixel map is locked, and the media library
// refuses to blit a locked surface, so it simply does not draw.
#include "lib_surface.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "gfx.h"
#include "quill_aux.h"
#include "lib_file.h"
#include "lib_pixelmap.h"

// Largest side of a created surface, in pixels: the blit rectangles are 16-bit.
static const int32_t MAX_SURFACE_SIDE = 32767;

// The surface object at index; a released one is refused with an argument error.
static SurfaceObject *check_surface(lua_State *L, int index) {
  SurfaceObject *s = (SurfaceObject *)luaL_checkudata(L, index, SURFACE_TYPE);
  if (!s->surf) luaL_argerror(L, index, "surface has been released");
  return s;
}

// A new surface object without a surface yet, its metatable already set so that a
// surface stored into it later is always released by the collector.
static SurfaceObject *push_surface_object(lua_State *L, double detail) {
  SurfaceObject *s = (SurfaceObject *)lua_newuserdata(L, sizeof(SurfaceObject));
  s->surf = nullptr;
  s->detail = detail;
  luaL_getmetatable(L, SURFACE_TYPE);
  lua_setmetatable(L, -2);
  return s;
}

static lua_Integer color_value(const SDL_Color &c) { return (lua_Integer)c.r << 16 | c.g << 8 | c.b; }

// ---- pbm -------------------------------------------------------------------------

// pbm.load(name, detail, allow_wiidata): the surface and whether it came from
// "wiidata". A missing picture ends the program.
static int pbm_load(lua_State *L) {
  const char *name = luaL_checklstring(L, 1, nullptr);
  double detail = luaL_optnumber(L, 2, 1.0);
  bool allow_wiidata = lua_gettop(L) < 3 || lua_toboolean(L, 3);

  SurfaceObject *s = push_surface_object(L, detail);
  uint8_t from_wiidata = 0;
  SDL_Surface *picture = load_image(name, &from_wiidata, allow_wiidata);
  if (from_wiidata) s->detail = 2.0;
  s->surf = picture;

  double enlargement = 2.0 / s->detail;
  if (enlargement > 1.0 && std::isfinite(enlargement)) {
    uint8_t factor = (uint8_t)std::fmod(std::trunc(enlargement), 256.0);
    SDL_Surface *enlarged = scale_surface(picture, factor);
    if (enlarged) {
      s->surf = enlarged;
      SDL_FreeSurface(picture);
    }
  }
  lua_pushboolean(L, from_wiidata != 0);
  return 2;
}

// pbm.create(width = 8, height = 8): an 8-bit surface of that many screen units,
// every pixel index 0.
static int pbm_create(lua_State *L) {
  int32_t width = units_to_pixels(luaL_optnumber(L, 1, 8));
  int32_t height = units_to_pixels(luaL_optnumber(L, 2, 8));
  luaL_argcheck(L, width >= 0 && width <= MAX_SURFACE_SIDE, 1, "width out of range");
  luaL_argcheck(L, height >= 0 && height <= MAX_SURFACE_SIDE, 2, "height out of range");

  SurfaceObject *s = push_surface_object(L, 1.0);
  s->surf = SDL_CreateRGBSurface(0, width, height, 8, 0, 0, 0, 0);
  if (!s->surf) return luaL_error(L, "cannot create a surface: %s", SDL_GetError());
  return 1;
}

static const luaL_Reg pbm_functions[] = {
    {"load", pbm_load},
    {"create", pbm_create},
    {nullptr, nullptr},
};

void open_surface_library(lua_State *L, bool is_client) {
  (void)is_client;
  luaL_register(L, "pbm", pbm_functions);
  lua_pop(L, 1);
}

// ---- surface methods ----------------------------------------------------------------

// A pixel size in screen units: size ÷ (2 ÷ detail) ÷ detail, cut toward zero.
static int surface_units(lua_State *L, int pixels) {
  SurfaceObject *s = check_surface(L, 1);
  lua_pushinteger(L, truncate_to_int32(pixels / (2.0 / s->detail) / s->detail));
  return 1;
}

static int surface_w(lua_State *L) { return surface_units(L, check_surface(L, 1)->surf->w); }
static int surface_h(lua_State *L) { return surface_units(L, check_surface(L, 1)->surf->h); }

static int surface_detail(lua_State *L) {
  lua_pushinteger(L, truncate_to_int32(check_surface(L, 1)->detail));
  return 1;
}

static int surface_get_pixels(lua_State *L) {
  check_surface(L, 1);
  int32_t x = truncate_to_int32(luaL_optnumber(L, 2, 0));
  int32_t y = truncate_to_int32(luaL_optnumber(L, 3, 0));
  push_pixel_map(L, 1, (int32_t)((int64_t)x * 2), (int32_t)((int64_t)y * 2));
  return 1;
}

// The palette of the surface at index 1; a surface without one is refused with an
// argument error that names the guarded condition.
static SDL_Palette *check_palette(lua_State *L, SurfaceObject *s) {
  SDL_Palette *palette = s->surf->format->palette;
  if (!palette)
    luaL_argerror(L, 1, "surface has no palette; lib_surface check failed: s->surf->format->palette != NULL");
  return palette;
}

static int surface_get_color_index(lua_State *L) {
  SDL_Palette *palette = check_palette(L, check_surface(L, 1));
  lua_Integer index = luaL_checkinteger(L, 2);
  if (index < 0 || index >= palette->ncolors) return 0;
  lua_pushinteger(L, color_value(palette->colors[index]));
  return 1;
}

static int surface_set_color_index(lua_State *L) {
  SurfaceObject *s = check_surface(L, 1);
  SDL_Palette *palette = check_palette(L, s);
  lua_Integer index = luaL_optinteger(L, 2, 1);
  uint32_t color = (uint32_t)luaL_optinteger(L, 3, 0);
  if (index < 0 || index >= palette->ncolors) return 0;
  SDL_Color entry = {(Uint8)(color >> 16), (Uint8)(color >> 8), (Uint8)color, 0};
  SDL_SetColors(s->surf, &entry, (int)index, 1);
  return 0;
}

// save(path): a Windows bitmap at path (relative to the working directory). The path
// obeys the file library's rule, so a script cannot write outside the game's folder.
static int surface_save(lua_State *L) {
  SurfaceObject *s = check_surface(L, 1);
  const char *path = luaL_checklstring(L, 2, nullptr);
  if (path_navigates(path)) return luaL_error(L, "%s", NAVIGATION_ERROR);
  // Turning a number path into text allocates, and a finaliser run by that may have
  // released the surface.
  s = check_surface(L, 1);
  SDL_RWops *stream = SDL_RWFromFile(path, "wb");
  if (stream) SDL_SaveBMP_RW(s->surf, stream, 1);
  return 0;
}

static int surface_release(lua_State *L) {
  SurfaceObject *s = (SurfaceObject *)luaL_checkudata(L, 1, SURFACE_TYPE);
  if (s->surf) {
    SDL_Surface *surf = s->surf;
    s->surf = nullptr;
    SDL_FreeSurface(surf); // an open pixel map still holds a reference of its own
  }
  return 0;
}

static const luaL_Reg surface_methods[] = {
    {"__gc", surface_release},
    {"w", surface_w},
    {"h", surface_h},
    {"detail", surface_detail},
    {"getPixels", surface_get_pixels},
    {"getColorIndex", surface_get_color_index},
    {"setColorIndex", surface_set_color_index},
    {"save", surface_save},
    {nullptr, nullptr},
};

// A registry table named name whose __index is itself, holding functions.
static void open_self_indexed(lua_State *L, const char *name, const luaL_Reg *functions) {
  luaL_newmetatable(L, name);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, functions);
  lua_pop(L, 1);
}

void open_surface_metatable(lua_State *L, bool is_client) {
  (void)is_client;
  open_self_indexed(L, SURFACE_TYPE, surface_methods);
}

// ---- the screen ------------------------------------------------------------------------

static int screen_clear(lua_State *L) {
  uint32_t color = (uint32_t)luaL_optinteger(L, 1, 0);
  SDL_Surface *screen = back_buffer();
  if (screen)
    SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, (Uint8)(color >> 16), (Uint8)(color >> 8), (Uint8)color));
  return 0;
}

// Entry index of the table at table_index as a number (def when absent or nil); a
// non-number is an argument error numbered -1.
static bool read_entry(lua_State *L, int table_index, int index, double *value) {
  lua_pushinteger(L, index);
  lua_gettable(L, table_index);
  bool present = !lua_isnil(L, -1);
  *value = luaL_optnumber(L, -1, 0);
  lua_pop(L, 1);
  return present;
}

// The true modulo: the result lies in 0 .. modulus - 1 (modulus above 0).
static int32_t wrap(int32_t value, int32_t modulus) {
  int32_t r = value % modulus;
  return r < 0 ? r + modulus : r;
}

// A draw in pixels: the region of the surface repeated endlessly to the right and
// downward, starting at (x, y), and where its top-left corner lands.
struct DrawRegion {
  int32_t x, y;          // in 0 .. W - 1 and 0 .. H - 1
  int32_t width, height; // in 0 .. 65535
  int32_t to_x, to_y;    // destination, signed 16-bit
};

static int32_t clamp(int32_t value, int32_t low, int32_t high) { return value < low ? low : value > high ? high : value; }

// Blits the region piece by piece, column by column and within a column from top
// to bottom, each piece cut at the surface's right and bottom edges. Pieces that
// lie wholly outside the target's clip rectangle would be clipped away entirely, so
// they are skipped: a huge tiled region costs only its visible pieces.
static void draw_region(SDL_Surface *surface, SDL_Surface *target, const DrawRegion &r) {
  const SDL_Rect &clip = target->clip_rect;
  const int32_t clip_right = clip.x + clip.w, clip_bottom = clip.y + clip.h;
  int32_t column = 0, source_x = r.x;
  while (column < r.width) {
    int32_t piece_w = std::min(surface->w - source_x, r.width - column);
    int32_t left = r.to_x + column;
    if (left >= clip_right) break;
    if (left + piece_w > clip.x) {
      int32_t row = 0, source_y = r.y;
      while (row < r.height) {
        int32_t piece_h = std::min(surface->h - source_y, r.height - row);
        int32_t top = r.to_y + row;
        if (top >= clip_bottom) break;
        if (top + piece_h > clip.y) {
          SDL_Rect from = {(Sint16)source_x, (Sint16)source_y, (Uint16)piece_w, (Uint16)piece_h};
          SDL_Rect to = {(Sint16)left, (Sint16)top, 0, 0};
          SDL_UpperBlit(surface, &from, target, &to);
        }
        row += piece_h;
        source_y = 0;
      }
    }
    column += piece_w;
    source_x = 0;
  }
}

// screen.draw(surface, source, destination): source {x, y, width, height} and
// destination {x, y} in screen units; arguments that are not tables are ignored.
static int screen_draw(lua_State *L) {
  SurfaceObject *s = check_surface(L, 1);
  SDL_Surface *surface = s->surf;
  const int32_t W = surface->w, H = surface->h;
  DrawRegion r = {0, 0, W, H, 0, 0};
  double value;
  if (lua_istable(L, 2)) {
    read_entry(L, 2, 1, &value);
    r.x = units_to_pixels(value);
    read_entry(L, 2, 2, &value);
    r.y = units_to_pixels(value);
    if (read_entry(L, 2, 3, &value)) r.width = clamp(units_to_pixels(value), 0, 65535);
    if (read_entry(L, 2, 4, &value)) r.height = clamp(units_to_pixels(value), 0, 65535);
  }
  if (lua_istable(L, 3)) {
    read_entry(L, 3, 1, &value);
    r.to_x = clamp(units_to_pixels(value), INT16_MIN, INT16_MAX);
    read_entry(L, 3, 2, &value);
    r.to_y = clamp(units_to_pixels(value), INT16_MIN, INT16_MAX);
  }
  // An __index function of a table may have released the surface meanwhile.
  surface = check_surface(L, 1)->surf;
  SDL_Surface *target = back_buffer();
  if (!target || W <= 0 || H <= 0) return 0;
  r.x = wrap(r.x, W);
  r.y = wrap(r.y, H);
  draw_region(surface, target, r);
  return 0;
}

static const luaL_Reg screen_functions[] = {
    {"clear", screen_clear},
    {"draw", screen_draw},
    {nullptr, nullptr},
};

void open_screen_object(lua_State *L, bool is_client) {
  (void)is_client;
  open_self_indexed(L, "screen", screen_functions);
}
