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
#include <cstdlib>

#include "font.h"
#include "gfx.h"
#include "quill_aux.h"
#include "lib_file.h"
#include "lib_pixelmap.h"
#include "host.h"
#include "shapes.h"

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
// "wiidata". A missing picture, or a name that navigates, ends the program.
static int pbm_load(lua_State *L) {
  size_t length;
  const char *name = luaL_checklstring(L, 1, &length);
  if (path_navigates(name, length)) fatal_error("Could not load image '%s': %s\n", name, NAVIGATION_ERROR);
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

// pbm.create(width = 8, height = 8, transparent): an 8-bit surface of that many
// screen units, every pixel index 0; with a true third argument black is its colour
// key, as in loaded pictures.
static int pbm_create(lua_State *L) {
  int32_t width = units_to_pixels(luaL_optnumber(L, 1, 8));
  int32_t height = units_to_pixels(luaL_optnumber(L, 2, 8));
  luaL_argcheck(L, width >= 0 && width <= MAX_SURFACE_SIDE, 1, "width out of range");
  luaL_argcheck(L, height >= 0 && height <= MAX_SURFACE_SIDE, 2, "height out of range");
  bool transparent = lua_toboolean(L, 3);

  SurfaceObject *s = push_surface_object(L, 1.0);
  s->surf = SDL_CreateRGBSurface(0, width, height, 8, 0, 0, 0, 0);
  if (!s->surf) return luaL_error(L, "cannot create a surface: %s", SDL_GetError());
  if (transparent) SDL_SetColorKey(s->surf, SDL_SRCCOLORKEY | SDL_RLEACCEL, SDL_MapRGB(s->surf->format, 0, 0, 0));
  return 1;
}

// ---- fonts ---------------------------------------------------------------------------

#define FONT_TYPE "Font"
static const char BUILTIN_FONT_KEY[] = "Font:builtin";

static Font *push_font_object(lua_State *L) {
  Font *font = (Font *)lua_newuserdata(L, sizeof(Font));
  *font = Font{nullptr, 1, 1, 1, 0, 0, false};
  luaL_getmetatable(L, FONT_TYPE);
  lua_setmetatable(L, -2);
  return font;
}

// Pushes the state's built-in font, made on first use and kept in the registry.
static Font *push_builtin_font(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, BUILTIN_FONT_KEY);
  if (!lua_isnil(L, -1)) return (Font *)lua_touserdata(L, -1);
  lua_pop(L, 1);
  Font *font = push_font_object(L);
  if (!make_builtin_font(font)) luaL_error(L, "cannot create the built-in font: %s", SDL_GetError());
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, BUILTIN_FONT_KEY);
  return font;
}

// The font at index: none or nil is the built-in font (pushed on the stack).
static Font *check_font(lua_State *L, int index) {
  if (lua_isnoneornil(L, index)) return push_builtin_font(L);
  Font *font = (Font *)luaL_checkudata(L, index, FONT_TYPE);
  if (!font->sheet) luaL_argerror(L, index, "font has been released");
  return font;
}

// pbm.font(surface, glyph_w, glyph_h, first_char = 32): a font cut from the surface,
// glyphs in rows in character order, sizes in screen units. pbm.font() is the
// built-in font.
static int pbm_font(lua_State *L) {
  if (lua_isnoneornil(L, 1)) {
    push_builtin_font(L);
    return 1;
  }
  check_surface(L, 1);
  int32_t glyph_w = units_to_pixels(luaL_checknumber(L, 2));
  int32_t glyph_h = units_to_pixels(luaL_checknumber(L, 3));
  lua_Integer first = luaL_optinteger(L, 4, 32);
  luaL_argcheck(L, glyph_w > 0, 2, "glyph width must be above 0");
  luaL_argcheck(L, glyph_h > 0, 3, "glyph height must be above 0");
  luaL_argcheck(L, first >= 0 && first <= 255, 4, "first character must be 0 to 255");
  Font *font = push_font_object(L);
  // The new userdata may have run a finaliser that released the surface.
  SDL_Surface *sheet = check_surface(L, 1)->surf;
  if (const char *why = make_sheet_font(font, sheet, glyph_w, glyph_h, (int32_t)first)) {
    return luaL_argerror(L, 1, lua_pushfstring(L, "%s: %f by %f units for glyphs of %f by %f units", why,
                                               sheet->w / 2.0, sheet->h / 2.0, glyph_w / 2.0, glyph_h / 2.0));
  }
  return 1;
}

static int font_release(lua_State *L) {
  release_font((Font *)luaL_checkudata(L, 1, FONT_TYPE));
  return 0;
}

// Pushes a text extent in screen units.
static int push_extent(lua_State *L, const TextExtent &extent) {
  lua_pushnumber(L, extent.width / 2.0);
  lua_pushnumber(L, extent.height / 2.0);
  return 2;
}

// font:measure(text): the width and height text would cover, in screen units.
static int font_measure(lua_State *L) {
  Font *font = check_font(L, 1);
  size_t length = 0;
  const char *text = luaL_checklstring(L, 2, &length);
  return push_extent(L, measure_text(*font, text, length));
}

static const luaL_Reg font_methods[] = {
    {"__gc", font_release},
    {"measure", font_measure},
    {nullptr, nullptr},
};

// text(str, x, y, colour = 0xFFFFFF, font) with str at index first: draws onto the
// surface object at index 1 (on_surface) or the back buffer, and returns the width
// and height covered in screen units.
static int draw_text_call(lua_State *L, int first, bool on_surface) {
  if (on_surface) check_surface(L, 1);
  size_t length = 0;
  const char *text = luaL_checklstring(L, first, &length);
  int32_t x = units_to_pixels(luaL_checknumber(L, first + 1));
  int32_t y = units_to_pixels(luaL_checknumber(L, first + 2));
  uint32_t colour = (uint32_t)luaL_optinteger(L, first + 3, 0xFFFFFF);
  Font *font = check_font(L, first + 4);
  // Converting arguments may allocate, and a finaliser run by that may have released
  // the surface.
  SDL_Surface *target = on_surface ? check_surface(L, 1)->surf : back_buffer();
  if (!target) return push_extent(L, measure_text(*font, text, length));
  return push_extent(L, draw_text(target, *font, text, length, x, y, colour));
}

static int surface_text(lua_State *L) { return draw_text_call(L, 2, true); }

static const luaL_Reg pbm_functions[] = {
    {"load", pbm_load},
    {"create", pbm_create},
    {"font", pbm_font},
    {nullptr, nullptr},
};

static void open_self_indexed(lua_State *L, const char *name, const luaL_Reg *functions);

void open_surface_library(lua_State *L, bool is_client) {
  (void)is_client;
  luaL_register(L, "pbm", pbm_functions);
  lua_pop(L, 1);
  open_self_indexed(L, FONT_TYPE, font_methods);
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

// The part of a save path below the write folder. Games name the file from the game's
// folder ("base/shot.bmp"), as save always took its path; such a name stays where it
// pointed rather than becoming base/base/shot.bmp.
static const char *below_write_folder(const char *path) {
  const char *folder = host.mod_path ? host.mod_path : "base";
  size_t length = strlen(folder);
  if (strncmp(path, folder, length) == 0 && path[length] == '/' && path[length + 1] != 0)
    return path + length + 1;
  return path;
}

// save(path): a Windows bitmap written where the file library writes path: in the mod
// folder or "base", never through a link out of it, so a script can neither leave the
// game's folder nor overwrite its configuration or data. Failure is silent.
static int surface_save(lua_State *L) {
  SurfaceObject *s = check_surface(L, 1);
  size_t length;
  const char *path = luaL_checklstring(L, 2, &length);
  if (path_navigates(path, length)) return luaL_error(L, "%s", NAVIGATION_ERROR);
  path = below_write_folder(path);
  // Turning a number path into text allocates, and a finaliser run by that may have
  // released the surface.
  s = check_surface(L, 1);
  // Nothing below raises an error, so the name cannot leak.
  char *name = claim_write_location(path);
  SDL_RWops *stream = name ? SDL_RWFromFile(name, "wb") : nullptr;
  if (stream) SDL_SaveBMP_RW(s->surf, stream, 1);
  free(name);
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
    {"text", surface_text},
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

// A mirrored draw: the region is drawn from a mirrored copy of the surface, starting
// where the mirror image of the region's far edge lies, so destination column c shows
// what column width - 1 - c shows unflipped (rows likewise). A locked surface does
// not draw, as in an unflipped draw.
static void draw_flipped(SDL_Surface *surface, SDL_Surface *target, DrawRegion r, bool flip_x, bool flip_y) {
  if (surface->locked) return;
  SDL_Surface *mirror = mirrored_copy(surface, flip_x, flip_y);
  if (!mirror) return;
  if (flip_x) r.x = wrap((int32_t)(((int64_t)-r.x - r.width) % surface->w), surface->w);
  if (flip_y) r.y = wrap((int32_t)(((int64_t)-r.y - r.height) % surface->h), surface->h);
  draw_region(mirror, target, r);
  SDL_FreeSurface(mirror);
}

// screen.draw(surface, source, destination): source {x, y, width, height} and
// destination {x, y, flip_x = , flip_y = } in screen units; arguments that are not
// tables are ignored.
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
  bool flip_x = false, flip_y = false;
  if (lua_istable(L, 3)) {
    read_entry(L, 3, 1, &value);
    r.to_x = clamp(units_to_pixels(value), INT16_MIN, INT16_MAX);
    read_entry(L, 3, 2, &value);
    r.to_y = clamp(units_to_pixels(value), INT16_MIN, INT16_MAX);
    lua_getfield(L, 3, "flip_x");
    flip_x = lua_toboolean(L, -1);
    lua_getfield(L, 3, "flip_y");
    flip_y = lua_toboolean(L, -1);
    lua_pop(L, 2);
  }
  // An __index function of a table may have released the surface meanwhile.
  surface = check_surface(L, 1)->surf;
  SDL_Surface *target = back_buffer();
  if (!target || W <= 0 || H <= 0) return 0;
  r.x = wrap(r.x, W);
  r.y = wrap(r.y, H);
  if (!flip_x && !flip_y) {
    draw_region(surface, target, r);
    return 0;
  }
  draw_flipped(surface, target, r, flip_x, flip_y);
  return 0;
}

// A colour argument 0xRRGGBB.
static uint32_t check_colour(lua_State *L, int arg) { return (uint32_t)luaL_checkinteger(L, arg); }

// Entry i of the table at arg, or def when it is nil; anything but a number is an
// argument error naming the entry.
static double rect_entry(lua_State *L, int arg, int i, double def) {
  lua_rawgeti(L, arg, i);
  double value = def;
  if (lua_isnumber(L, -1)) value = lua_tonumber(L, -1);
  else if (!lua_isnil(L, -1))
    luaL_argerror(L, arg, lua_pushfstring(L, "entry %d: number expected, got %s", i, luaL_typename(L, -1)));
  lua_pop(L, 1);
  return value;
}

// A rectangle {x, y, w, h} in screen units at arg, in pixels; absent entries give
// the position 0 and the target's size, and with whole_if_nil no table at all is
// the whole target.
struct PixelRect {
  int64_t x, y, w, h;
};
static PixelRect check_rect(lua_State *L, int arg, SDL_Surface *target, bool whole_if_nil) {
  PixelRect r = {0, 0, target ? target->w : 0, target ? target->h : 0};
  if (whole_if_nil && lua_isnoneornil(L, arg)) return r;
  if (!lua_istable(L, arg)) luaL_typerror(L, arg, whole_if_nil ? "table or nil" : "table");
  r.x = units_to_pixels(rect_entry(L, arg, 1, 0));
  r.y = units_to_pixels(rect_entry(L, arg, 2, 0));
  r.w = units_to_pixels(rect_entry(L, arg, 3, r.w / 2.0));
  r.h = units_to_pixels(rect_entry(L, arg, 4, r.h / 2.0));
  return r;
}

// Shapes are one screen unit thick.
static const int32_t UNIT_PIXELS = 2;

// screen.fill(rect or nil, colour): a filled rectangle; nil fills the whole screen.
static int screen_fill(lua_State *L) {
  SDL_Surface *target = back_buffer();
  PixelRect r = check_rect(L, 1, target, true);
  uint32_t colour = check_colour(L, 2);
  if (target) fill_pixels(target, r.x, r.y, r.w, r.h, colour);
  return 0;
}

// screen.rect(rect, colour): the outline of a rectangle, one unit thick inside it.
static int screen_rect(lua_State *L) {
  SDL_Surface *target = back_buffer();
  PixelRect r = check_rect(L, 1, target, false);
  uint32_t colour = check_colour(L, 2);
  if (target) outline_pixels(target, r.x, r.y, r.w, r.h, UNIT_PIXELS, colour);
  return 0;
}

// screen.line(x1, y1, x2, y2, colour): a line one unit thick.
static int screen_line(lua_State *L) {
  double x1 = 2.0 * luaL_checknumber(L, 1), y1 = 2.0 * luaL_checknumber(L, 2);
  double x2 = 2.0 * luaL_checknumber(L, 3), y2 = 2.0 * luaL_checknumber(L, 4);
  uint32_t colour = check_colour(L, 5);
  SDL_Surface *target = back_buffer();
  if (target) line_pixels(target, x1, y1, x2, y2, UNIT_PIXELS, colour);
  return 0;
}

// screen.pixel(x, y, colour): one screen unit.
static int screen_pixel(lua_State *L) {
  int32_t x = units_to_pixels(luaL_checknumber(L, 1)), y = units_to_pixels(luaL_checknumber(L, 2));
  uint32_t colour = check_colour(L, 3);
  SDL_Surface *target = back_buffer();
  if (target) fill_pixels(target, x, y, UNIT_PIXELS, UNIT_PIXELS, colour);
  return 0;
}

static int screen_text(lua_State *L) { return draw_text_call(L, 1, false); }

static const luaL_Reg screen_functions[] = {
    {"clear", screen_clear},
    {"draw", screen_draw},
    {"fill", screen_fill},
    {"rect", screen_rect},
    {"line", screen_line},
    {"pixel", screen_pixel},
    {"text", screen_text},
    {nullptr, nullptr},
};

void open_screen_object(lua_State *L, bool is_client) {
  (void)is_client;
  open_self_indexed(L, "screen", screen_functions);
}
