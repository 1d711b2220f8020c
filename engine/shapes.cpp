// engine/shapes.cpp — rectangles, lines and mirrored copies.
#include "shapes.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

static Uint32 map_colour(SDL_Surface *target, uint32_t colour) {
  return SDL_MapRGB(target->format, (Uint8)(colour >> 16), (Uint8)(colour >> 8), (Uint8)colour);
}

// The part of the rectangle inside the clip rectangle, in the media library's form;
// false when nothing is left.
static bool clip_to_target(SDL_Surface *target, int64_t x, int64_t y, int64_t w, int64_t h, SDL_Rect *out) {
  if (w <= 0 || h <= 0) return false;
  const SDL_Rect &clip = target->clip_rect;
  int64_t left = std::max<int64_t>(x, clip.x), top = std::max<int64_t>(y, clip.y);
  // x + w cannot overflow: callers pass values from 32-bit pixels and sizes.
  int64_t right = std::min<int64_t>(x + w, (int64_t)clip.x + clip.w);
  int64_t bottom = std::min<int64_t>(y + h, (int64_t)clip.y + clip.h);
  if (left >= right || top >= bottom) return false;
  *out = SDL_Rect{(Sint16)left, (Sint16)top, (Uint16)(right - left), (Uint16)(bottom - top)};
  return true;
}

static void fill_mapped(SDL_Surface *target, int64_t x, int64_t y, int64_t w, int64_t h, Uint32 value) {
  SDL_Rect r;
  if (clip_to_target(target, x, y, w, h, &r)) SDL_FillRect(target, &r, value);
}

void fill_pixels(SDL_Surface *target, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour) {
  fill_mapped(target, x, y, w, h, map_colour(target, colour));
}

void outline_pixels(SDL_Surface *target, int64_t x, int64_t y, int64_t w, int64_t h, int32_t thickness,
                    uint32_t colour) {
  if (w <= 0 || h <= 0 || thickness <= 0) return;
  Uint32 value = map_colour(target, colour);
  if (w <= 2 * (int64_t)thickness || h <= 2 * (int64_t)thickness) {
    fill_mapped(target, x, y, w, h, value);
    return;
  }
  fill_mapped(target, x, y, w, thickness, value);
  fill_mapped(target, x, y + h - thickness, w, thickness, value);
  fill_mapped(target, x, y + thickness, thickness, h - 2 * thickness, value);
  fill_mapped(target, x + w - thickness, y + thickness, thickness, h - 2 * thickness, value);
}

// Cuts the segment to the box [low_x, high_x] by [low_y, high_y] (Liang and Barsky's
// parametric clip); false when no part of it is inside.
static bool clip_segment(double &x1, double &y1, double &x2, double &y2, double low_x, double low_y, double high_x,
                         double high_y) {
  double t0 = 0.0, t1 = 1.0;
  const double dx = x2 - x1, dy = y2 - y1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x1 - low_x, high_x - x1, y1 - low_y, high_y - y1};
  for (int i = 0; i < 4; i++) {
    if (p[i] == 0.0) {
      if (q[i] < 0.0) return false;
      continue;
    }
    double t = q[i] / p[i];
    if (p[i] < 0.0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
    if (t0 > t1) return false;
  }
  double sx = x1, sy = y1;
  x1 = sx + t0 * dx, y1 = sy + t0 * dy;
  x2 = sx + t1 * dx, y2 = sy + t1 * dy;
  return true;
}

void line_pixels(SDL_Surface *target, double x1, double y1, double x2, double y2, int32_t thickness,
                 uint32_t colour) {
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2) || thickness <= 0) return;
  const SDL_Rect &clip = target->clip_rect;
  // The clip box leaves a margin of a point's size, so squares that poke into the
  // target from outside are still drawn, and bounds the walk below to the target.
  const double margin = thickness + 1.0;
  if (!clip_segment(x1, y1, x2, y2, clip.x - margin, clip.y - margin, clip.x + clip.w + margin,
                    clip.y + clip.h + margin))
    return;

  // Ends far beyond any screen lose their precision in the clip (a difference of two
  // such values may even overflow), so the clipped ends are held inside the box.
  const double box[4] = {clip.x - margin, clip.y - margin, clip.x + clip.w + margin, clip.y + clip.h + margin};
  for (double *v : {&x1, &x2}) *v = std::isfinite(*v) ? std::clamp(*v, box[0], box[2]) : box[0];
  for (double *v : {&y1, &y2}) *v = std::isfinite(*v) ? std::clamp(*v, box[1], box[3]) : box[1];
  Uint32 value = map_colour(target, colour);
  int64_t x = (int64_t)std::floor(x1), y = (int64_t)std::floor(y1);
  const int64_t end_x = (int64_t)std::floor(x2), end_y = (int64_t)std::floor(y2);
  const int64_t dx = std::llabs(end_x - x), dy = -std::llabs(end_y - y);
  const int step_x = x < end_x ? 1 : -1, step_y = y < end_y ? 1 : -1;
  int64_t error = dx + dy;
  for (;;) {
    fill_mapped(target, x, y, thickness, thickness, value);
    if (x == end_x && y == end_y) break;
    int64_t twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      x += step_x;
    }
    if (twice <= dx) {
      error += dx;
      y += step_y;
    }
  }
}

SDL_Surface *mirrored_copy(SDL_Surface *source, bool flip_x, bool flip_y) {
  SDL_PixelFormat *format = source->format;
  SDL_Surface *copy = SDL_CreateRGBSurface(0, source->w, source->h, format->BitsPerPixel, format->Rmask,
                                           format->Gmask, format->Bmask, format->Amask);
  if (!copy) return nullptr;
  if (format->palette) SDL_SetColors(copy, format->palette->colors, 0, format->palette->ncolors);
  if (source->flags & SDL_SRCCOLORKEY) SDL_SetColorKey(copy, SDL_SRCCOLORKEY | SDL_RLEACCEL, format->colorkey);
  // Locking decodes a surface that the blitter keeps run-length encoded.
  SDL_LockSurface(source);
  SDL_LockSurface(copy);
  const int bytes = format->BytesPerPixel;
  for (int y = 0; y < source->h; y++) {
    const Uint8 *from = (const Uint8 *)source->pixels + (size_t)y * source->pitch;
    Uint8 *to = (Uint8 *)copy->pixels + (size_t)(flip_y ? source->h - 1 - y : y) * copy->pitch;
    if (!flip_x) {
      memcpy(to, from, (size_t)source->w * bytes);
      continue;
    }
    for (int x = 0; x < source->w; x++) memcpy(to + (size_t)(source->w - 1 - x) * bytes, from + (size_t)x * bytes, bytes);
  }
  SDL_UnlockSurface(copy);
  SDL_UnlockSurface(source);
  return copy;
}
