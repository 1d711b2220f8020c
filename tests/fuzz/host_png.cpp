// host_png.cpp — fuzz target: PNG pictures (read_picture), and what the engine does
// with a picture once read: the black colour key, the two-times enlargement, mirrored
// copies and blits.
//
// Whatever the bytes, reading ends in no surface with a reason, or an 8-bit surface
// with a palette within the size limits; everything done with it must stay inside
// its pixels (the sanitizers watch).
#include <SDL.h>

#include <cstddef>
#include <cstdint>

#include "gfx.h"
#include "host_harness.h"
#include "shapes.h"

[[noreturn]] static void png_fail(const char *what) {
  fprintf(stderr, "fuzz property violated: %s\n", what);
  abort();
}

static SDL_Surface *target = nullptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!target) target = SDL_CreateRGBSurface(0, 96, 64, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  // Decoding pictures of many megapixels only measures the decoder.
  if (size >= 24) {
    uint64_t w = (uint64_t)data[16] << 24 | data[17] << 16 | data[18] << 8 | data[19];
    uint64_t h = (uint64_t)data[20] << 24 | data[21] << 16 | data[22] << 8 | data[23];
    if (w * h > (1u << 16) && w <= MAX_PNG_SIDE && h <= MAX_PNG_SIDE) return 0;
  }
  const char *why = nullptr;
  SDL_Surface *picture = read_picture(SDL_RWFromConstMem(data, (int)size), true, &why);
  if (!picture) {
    if (!why) png_fail("no picture and no reason");
    return 0;
  }
  if (why) png_fail("a picture and a reason");
  if (picture->format->BitsPerPixel != 8 || !picture->format->palette) png_fail("a picture without a palette");
  if (picture->w <= 0 || picture->h <= 0 || picture->w > MAX_PNG_SIDE || picture->h > MAX_PNG_SIDE)
    png_fail("a picture beyond the size limits");
  SDL_SetColorKey(picture, SDL_SRCCOLORKEY | SDL_RLEACCEL, SDL_MapRGB(picture->format, 0, 0, 0));
  // Large pictures only measure the allocator.
  if ((int64_t)picture->w * picture->h <= (1 << 18)) {
    SDL_Surface *enlarged = scale_surface(picture, 2);
    if (enlarged) {
      SDL_Surface *mirror = mirrored_copy(enlarged, true, data[size / 2] & 1);
      SDL_Rect at = {-3, -5, 0, 0};
      SDL_UpperBlit(enlarged, nullptr, target, &at);
      if (mirror) {
        SDL_UpperBlit(mirror, nullptr, target, nullptr);
        SDL_FreeSurface(mirror);
      }
      SDL_FreeSurface(enlarged);
    }
  }
  SDL_FreeSurface(picture);
  reset_host_settings();
  return 0;
}
