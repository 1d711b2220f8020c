// host_draw.cpp — fuzz target: the drawing paths beside plain blits: filled and
// outlined rectangles, lines, text in the built-in font and in fonts cut from fuzzed
// sheets, and mirrored copies, on a 32-bit and an 8-bit target.
//
// The input is a list of commands, one byte choosing the command and the bytes after
// it its arguments (positions and sizes as 32-bit values, line ends as doubles, any
// bits at all). Every target's clip rectangle is a part of it: whatever the commands,
// no pixel outside the clip rectangle may change, and nothing may be touched outside
// the pixels (the sanitizers watch).
#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "font.h"
#include "host_harness.h"
#include "shapes.h"

[[noreturn]] static void draw_fail(const char *what) {
  fprintf(stderr, "fuzz property violated: %s\n", what);
  abort();
}

// Reads the next n bytes as the bits of a value (zero past the end).
struct Reader {
  const uint8_t *data;
  size_t size, at;
  template <typename T> T next() {
    T value{};
    uint8_t bytes[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T) && at < size; i++) bytes[i] = data[at++];
    memcpy(&value, bytes, sizeof(T));
    return value;
  }
  bool done() const { return at >= size; }
};

static const SDL_Rect CLIP = {5, 4, 50, 30};
static const Uint8 SENTINEL = 0xA5;

static SDL_Surface *make_target(int bits) {
  SDL_Surface *s = bits == 8 ? SDL_CreateRGBSurface(0, 61, 41, 8, 0, 0, 0, 0)
                             : SDL_CreateRGBSurface(0, 61, 41, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  if (!s) draw_fail("no target");
  if (bits == 8) {
    SDL_Color colors[256];
    for (int i = 0; i < 256; i++) colors[i] = {(Uint8)i, (Uint8)(i * 7), (Uint8)(255 - i), 0};
    SDL_SetColors(s, colors, 0, 256);
  }
  memset(s->pixels, SENTINEL, (size_t)s->pitch * s->h);
  SDL_SetClipRect(s, &CLIP);
  return s;
}

static void check_outside_clip(SDL_Surface *s) {
  int bytes = s->format->BytesPerPixel;
  for (int y = 0; y < s->h; y++)
    for (int x = 0; x < s->w; x++) {
      if (x >= CLIP.x && x < CLIP.x + CLIP.w && y >= CLIP.y && y < CLIP.y + CLIP.h) continue;
      const Uint8 *p = (const Uint8 *)s->pixels + (size_t)y * s->pitch + (size_t)x * bytes;
      for (int b = 0; b < bytes; b++)
        if (p[b] != SENTINEL) draw_fail("a pixel outside the clip rectangle changed");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SDL_Surface *targets[2] = {make_target(32), make_target(8)};
  Font builtin;
  if (!make_builtin_font(&builtin)) draw_fail("no built-in font");
  Reader in{data, size, 0};
  for (int steps = 0; !in.done() && steps < 64; steps++) {
    uint8_t command = in.next<uint8_t>();
    SDL_Surface *t = targets[command & 1];
    uint32_t colour = in.next<uint32_t>();
    switch ((command >> 1) % 5) {
    case 0: {
      int32_t x = in.next<int32_t>(), y = in.next<int32_t>(), w = in.next<int32_t>(), h = in.next<int32_t>();
      fill_pixels(t, x, y, w, h, colour);
      break;
    }
    case 1: {
      int32_t x = in.next<int32_t>(), y = in.next<int32_t>(), w = in.next<int32_t>(), h = in.next<int32_t>();
      outline_pixels(t, x, y, w, h, 1 + (command >> 4), colour);
      break;
    }
    case 2: {
      double x1 = in.next<double>(), y1 = in.next<double>(), x2 = in.next<double>(), y2 = in.next<double>();
      line_pixels(t, x1, y1, x2, y2, 1 + (command >> 4), colour);
      break;
    }
    case 3: {
      int32_t x = in.next<int32_t>(), y = in.next<int32_t>();
      uint8_t length = in.next<uint8_t>();
      char text[256];
      size_t n = 0;
      while (n < length && !in.done()) text[n++] = (char)in.next<uint8_t>();
      TextExtent drawn = draw_text(t, builtin, text, n, x, y, colour);
      TextExtent measured = measure_text(builtin, text, n);
      if (drawn.width != measured.width || drawn.height != measured.height) draw_fail("drawing and measuring differ");
      break;
    }
    case 4: {
      // A sheet of fuzzed size and cells, drawn as a font and as a mirrored copy.
      uint8_t w = in.next<uint8_t>() % 40 + 1, h = in.next<uint8_t>() % 40 + 1;
      int32_t glyph_w = in.next<int8_t>(), glyph_h = in.next<int8_t>(), first = in.next<int16_t>();
      SDL_Surface *sheet = SDL_CreateRGBSurface(0, w, h, 8, 0, 0, 0, 0);
      if (!sheet) draw_fail("no sheet");
      for (int i = 0; i < (int)w * h && !in.done(); i++) ((Uint8 *)sheet->pixels)[i / w * sheet->pitch + i % w] = in.next<uint8_t>();
      SDL_SetColorKey(sheet, SDL_SRCCOLORKEY | SDL_RLEACCEL, 0);
      Font font;
      if (make_sheet_font(&font, sheet, glyph_w, glyph_h, first) == nullptr) {
        if (font.count <= 0 || font.first + font.count > 256) draw_fail("a font beyond its sheet");
        const char text[] = "A\nbc\x01\xff~ ";
        draw_text(t, font, text, sizeof text - 1, in.next<int16_t>(), in.next<int16_t>(), colour);
        release_font(&font);
      }
      SDL_Surface *mirror = mirrored_copy(sheet, command & 2, command & 4);
      if (mirror) {
        SDL_Rect at = {(Sint16)in.next<int8_t>(), (Sint16)in.next<int8_t>(), 0, 0};
        SDL_UpperBlit(mirror, nullptr, t, &at);
        SDL_FreeSurface(mirror);
      }
      SDL_FreeSurface(sheet);
      break;
    }
    }
  }
  for (SDL_Surface *t : targets) {
    check_outside_clip(t);
    SDL_FreeSurface(t);
  }
  release_font(&builtin);
  reset_host_settings();
  return 0;
}
