// host_icon.cpp — fuzz target: the icon text format (parse_icon_image) and
// parse_hex_byte on fuzzed text.
//
// The input's lines (split at line feeds) are the icon's lines. Whatever they say,
// parsing ends in no image, a surface of the header's size whose pixels are palette
// indices below the colour count, or the named check of a colour count above 255.
#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gfx.h"
#include "host_harness.h"

[[noreturn]] static void icon_fail(const char *what) {
  fprintf(stderr, "fuzz property violated: %s\n", what);
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  parse_hex_byte(text.c_str());

  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start).c_str());  // up to a zero byte
    start = end + 1;
  }
  std::vector<const char *> array;
  for (const std::string &line : lines) array.push_back(line.c_str());
  array.push_back(nullptr);

  unsigned width = 0, height = 0, colors = 0, per_pixel = 0;
  bool header = sscanf(array[0], "%u %u %u %u", &width, &height, &colors, &per_pixel) == 4;
  // Pictures of many megapixels only measure the allocator.
  if (header && width <= 0x7FFFFFFF && height <= 0x7FFFFFFF &&
      static_cast<uint64_t>(width) * height > (1u << 22))
    return 0;

  SDL_Surface *icon = nullptr;
  try {
    icon = parse_icon_image(array.data());
  } catch (const HostAbort &a) {
    if (!header || colors <= 0xFF || strstr(a.message, "color_count <= 0xFF") == nullptr)
      icon_fail("an unexpected fatal error");
    reset_host_settings();
    return 0;
  }
  if (!header && icon != nullptr) icon_fail("an image without a header");
  if (icon != nullptr) {
    if (static_cast<unsigned>(icon->w) != width || static_cast<unsigned>(icon->h) != height)
      icon_fail("the image has another size than its header");
    const Uint8 *pixels = static_cast<const Uint8 *>(icon->pixels);
    for (unsigned y = 0; y < height; y++)
      for (unsigned x = 0; x < width; x++)
        if (pixels[static_cast<size_t>(y) * icon->pitch + x] >= (colors > 0 ? colors : 1))
          icon_fail("a pixel beyond the palette");
    SDL_FreeSurface(icon);
  }
  reset_host_settings();
  return 0;
}
