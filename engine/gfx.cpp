// engine/gfx.cpp — video and images.
//
// The game always draws a 640 by 480 picture. At scale 1 that picture is the window
// surface itself; at a larger scale it is a back buffer of its own, and every
// presented frame is enlarged by pixel repetition into the window. The enlargement
// is done in software with a fresh copy per frame: presentation is not where this
// engine spends its effort.
#include "gfx.h"

#include <SDL.h>
#ifdef QUILL_PNG
#include <SDL_image.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"
#include "resource_lookup.h"

// The window and the drawing target.
struct VideoState {
  SDL_Surface *window;      // what SDL_SetVideoMode returned; the media library owns it
  SDL_Surface *back_buffer; // 640 by 480; owned here only when it is not the window
};
static VideoState video = {nullptr, nullptr};

static const Uint32 COLOR_KEY_FLAGS = SDL_SRCCOLORKEY | SDL_RLEACCEL;

const char *const builtin_icon[] = {
    "16 16 17 1",
    " \tc None",
    ".\tc #000000",
    "+\tc #E6EFDA",
    "@\tc #8CA5BD",
    "#\tc #001000",
    "$\tc #FF4629",
    "%\tc #9CFF1F",
    "&\tc #6BCA67",
    "*\tc #082577",
    "=\tc #000000",
    "-\tc #4E906F",
    ";\tc #315A5A",
    ">\tc #FF4E4A",
    ",\tc #6BFF00",
    "'\tc #000000",
    ")\tc #000000",
    "!\tc #000000",
    "                ",
    "    $+++++++    ",
    "   $$$$$$$$$$$$ ",
    " % $####@@@@$   ",
    " & #@*++++@*@   ",
    "  &#+*+++++*@&  ",
    "  &#+*+++++*+&  ",
    "   #++++++++#   ",
    "    ####@###    ",
    "       +#@      ",
    "      +###      ",
    "      +###      ",
    "      ++$$+     ",
    "       $$$      ",
    "      $$$       ",
    "      #####     ",
    nullptr,
};

SDL_Surface *back_buffer(void) { return video.back_buffer; }

// The surface in the display format (the input is freed), or the input unchanged
// when the conversion fails.
static SDL_Surface *to_display_format(SDL_Surface *surface) {
  SDL_Surface *converted = SDL_DisplayFormat(surface);
  if (!converted) return surface;
  SDL_FreeSurface(surface);
  return converted;
}

// Copies each source row into the first of its factor result rows, a pixel at a
// time factor times over, then repeats that row below it.
// Widens one row: each pixel of type T becomes factor copies of itself.
template <typename T>
static void widen_row(const Uint8 *source, Uint8 *out, int width, int factor) {
  const T *from = reinterpret_cast<const T *>(source);
  T *to = reinterpret_cast<T *>(out);
  for (int x = 0; x < width; x++)
    for (int k = 0; k < factor; k++) *to++ = from[x];
}

// Copies every pixel to its factor x factor block: one row is widened, then copied
// down. Whole-pixel stores for the common depths make the per-frame enlargement at
// scale 2 several times cheaper than byte-wise copies; other depths copy bytes.
static void enlarge_pixels(SDL_Surface *from, SDL_Surface *to, int factor) {
  int bytes = from->format->BytesPerPixel;
  size_t row_bytes = (size_t)to->w * bytes;
  for (int y = 0; y < from->h; y++) {
    const Uint8 *source = (const Uint8 *)from->pixels + (size_t)y * from->pitch;
    Uint8 *first = (Uint8 *)to->pixels + (size_t)y * factor * to->pitch;
    switch (bytes) {
      case 1: widen_row<Uint8>(source, first, from->w, factor); break;
      case 2: widen_row<Uint16>(source, first, from->w, factor); break;
      case 4: widen_row<Uint32>(source, first, from->w, factor); break;
      default: {
        Uint8 *out = first;
        for (int x = 0; x < from->w; x++)
          for (int k = 0; k < factor; k++, out += bytes) memcpy(out, source + (size_t)x * bytes, bytes);
      }
    }
    for (int k = 1; k < factor; k++) memcpy(first + (size_t)k * to->pitch, first, row_bytes);
  }
}

SDL_Surface *scale_surface(SDL_Surface *source, uint8_t factor) {
  if (!source) return nullptr;
  SDL_PixelFormat *format = source->format;
  // The media library refuses to copy a palettized surface whose palette is all
  // black ("Empty destination palette"); the pixels are then read from the source
  // itself, which locking decodes just as the copy would have been.
  SDL_Surface *copy = SDL_ConvertSurface(source, format, 0);
  SDL_Surface *pixels = copy ? copy : source;
  SDL_Surface *result =
      SDL_CreateRGBSurface(0, factor * source->w, factor * source->h, format->BitsPerPixel,
                           format->Rmask, format->Gmask, format->Bmask, format->Amask);
  if (!result) {
    if (copy) SDL_FreeSurface(copy);
    return nullptr;
  }
  if (format->palette) SDL_SetColors(result, format->palette->colors, 0, format->palette->ncolors);
  if (source->flags & SDL_SRCCOLORKEY) SDL_SetColorKey(result, COLOR_KEY_FLAGS, format->colorkey);

  SDL_LockSurface(pixels);
  SDL_LockSurface(result);
  enlarge_pixels(pixels, result, factor);
  SDL_UnlockSurface(result);
  SDL_UnlockSurface(pixels);
  if (copy) SDL_FreeSurface(copy);
  return result;
}

uint8_t parse_hex_byte(const char *text) {
  unsigned value = 0;
  for (int i = 0; i < 2; i++) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    unsigned digit;
    if (c >= '0' && c <= '9') digit = (unsigned)(c - '0');
    else if (c >= 'A' && c <= 'F') digit = (unsigned)(c - 'A' + 10);
    else break;
    value = value * 16 + digit;
  }
  return (uint8_t)value;
}

// One colour line "<key>\tc <value>": the key token and the colour it names.
static void parse_icon_color(const char *line, char *key, SDL_Color *color) {
  char value[8] = {0};
  key[0] = '\0';
  sscanf(line, "%s\tc %7s", key, value);
  if (value[0] == '#') {
    color->r = parse_hex_byte(value + 1);
    color->g = parse_hex_byte(value + 3);
    color->b = parse_hex_byte(value + 5);
    color->unused = 255;
  } else {
    color->unused = 0;
  }
}

// The palette index of the pixel group at row[offset]: the first colour whose key
// starts with the group's characters, else 0.
static Uint8 icon_pixel(const char *row, size_t row_length, size_t offset, unsigned per_pixel,
                        char *const *keys, unsigned color_count) {
  if (offset > row_length) return 0;
  for (unsigned c = 0; c < color_count; c++)
    if (strncmp(row + offset, keys[c], per_pixel) == 0) return (Uint8)c;
  return 0;
}

// Largest icon width or height: the largest surface side the media library creates.
constexpr unsigned ICON_SIZE_LIMIT = 16383;
constexpr int ICON_CHECK_LINE = 188;  // the position the icon check reports

SDL_Surface *parse_icon_image(const char *const *lines) {
  if (!lines || !lines[0]) return nullptr;
  unsigned width = 0, height = 0, color_count = 0, per_pixel = 0;
  if (sscanf(lines[0], "%u %u %u %u", &width, &height, &color_count, &per_pixel) != 4) return nullptr;
  // The message names a fixed position, "gfx" line 188, the one it has always given;
  // it is not this file's line, so __LINE__ would change the text.
  if (color_count > 0xFF) check_failed("color_count <= 0xFF", "gfx", ICON_CHECK_LINE);
  // Larger sides reach the media library as negative ints or overflow its 16-bit
  // pitch, giving a surface smaller than the rows written into it.
  if (width > ICON_SIZE_LIMIT || height > ICON_SIZE_LIMIT) return nullptr;

  SDL_Surface *icon = SDL_CreateRGBSurface(0, (int)width, (int)height, 8, 0, 0, 0, 0);
  if (!icon) return nullptr;

  SDL_Color colors[0xFF] = {};
  char *keys[0xFF] = {};
  bool lines_left = true;
  for (unsigned c = 0; c < color_count; c++) {
    const char *line = lines_left ? lines[1 + c] : nullptr;
    if (!line) lines_left = false;
    keys[c] = (char *)calloc(line ? strlen(line) + 1 : 1, 1);
    if (!keys[c]) fatal_error("Out of memory while reading the window icon\n");
    if (line) parse_icon_color(line, keys[c], &colors[c]);
  }
  SDL_SetColors(icon, colors, 0, (int)color_count);
  SDL_SetColorKey(icon, COLOR_KEY_FLAGS, 0);

  SDL_LockSurface(icon);
  for (unsigned y = 0; y < height; y++) {
    const char *row = lines_left ? lines[1 + color_count + y] : nullptr;
    if (!row) lines_left = false;
    size_t row_length = row ? strlen(row) : 0;
    Uint8 *out = (Uint8 *)icon->pixels + (size_t)y * icon->pitch;
    for (unsigned x = 0; x < width; x++)
      out[x] = row ? icon_pixel(row, row_length, (size_t)per_pixel * x, per_pixel, keys, color_count) : 0;
  }
  SDL_UnlockSurface(icon);

  for (unsigned c = 0; c < color_count; c++) free(keys[c]);
  return icon;
}

// Why a surface from the media library's BMP reader cannot be used, or null when it
// can. The reader passes some damaged headers through: a bit count with a high byte
// set gives an 8-bit surface without a palette, 33 bits give five bytes a pixel, and
// the most negative height comes back as a negative size. Every blit, colour key and
// enlargement of such a surface reads or writes outside its pixels.
static const char *broken_picture(const SDL_Surface *image) {
  const SDL_PixelFormat *format = image->format;
  if (image->w <= 0 || image->h <= 0) return "BMP file with bad dimensions";
  int bits = format->BitsPerPixel;
  bool known_depth = bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
  if (!known_depth || format->BytesPerPixel != (bits + 7) / 8 || (bits == 8) != (format->palette != nullptr))
    return "BMP file with a broken pixel format";
  if (!image->pixels || image->pitch < image->w * format->BytesPerPixel) return "BMP file with bad dimensions";
  return nullptr;
}

static const char NOT_PALETTIZED[] = "pictures must be 8-bit palettized";

// Why the chunks of the PNG in stream do not fit in it, or null when each chunk up to
// the end chunk lies wholly inside the file; the stream is left where it was. The
// decoder takes a chunk's length on trust and reads on past the end of the file,
// which for a length of two gigabytes takes many seconds of reading nothing.
static const char *damaged_png_chunks(SDL_RWops *stream) {
  int start = SDL_RWtell(stream);
  int end = SDL_RWseek(stream, 0, RW_SEEK_END);
  const char *why = "damaged PNG file (a chunk runs past the end of the file)";
  int64_t at = start + 8;
  while (at + 12 <= end) {
    Uint8 head[8];
    SDL_RWseek(stream, (int)at, RW_SEEK_SET);
    if (SDL_RWread(stream, head, 1, 8) != 8) break;
    int64_t length = (int64_t)head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3];
    at += 12 + length;
    if (at > end) break;
    if (memcmp(head + 4, "IEND", 4) == 0) {
      why = nullptr;
      break;
    }
  }
  SDL_RWseek(stream, start, RW_SEEK_SET);
  return why;
}

// Why the PNG in stream cannot be read as a picture, from its signature and header
// chunk alone, or null when it can; the stream is left where it was. A decoder asked
// for a huge picture would try to allocate it, and rows past 65535 bytes do not fit
// the media library's surfaces, so sizes are refused before decoding.
static const char *refused_png(SDL_RWops *stream) {
  static const Uint8 SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Uint8 header[26]; // signature, chunk length and type, width, height, depth, colour type
  int start = SDL_RWtell(stream);
  size_t got = SDL_RWread(stream, header, 1, sizeof header);
  SDL_RWseek(stream, start, RW_SEEK_SET);
  if (got != sizeof header || memcmp(header, SIGNATURE, 8) != 0) return "not a PNG file";
  if (memcmp(header + 12, "IHDR", 4) != 0) return "PNG file without its header chunk";
  auto big_endian = [](const Uint8 *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; };
  uint32_t width = big_endian(header + 16), height = big_endian(header + 20);
  if (width == 0 || height == 0) return "PNG file with bad dimensions";
  if (width > MAX_PNG_SIDE || height > MAX_PNG_SIDE || (uint64_t)width * height > MAX_PNG_PIXELS)
    return "PNG picture too large (at most 16383 pixels a side and 16 megapixels)";
  int colour_type = header[25];
  if (colour_type == 2 || colour_type == 6) return "pictures must be 8-bit palettized (this PNG is truecolour)";
  if (colour_type == 4) return "pictures must be 8-bit palettized (this PNG is grey with alpha)";
  if (colour_type != 0 && colour_type != 3) return "PNG file with an unknown colour type";
  return damaged_png_chunks(stream);
}

#ifdef QUILL_PNG
// The descriptor calls of the standard error redirection, by their names on each system.
#ifdef _WIN32
static int duplicate_fd(int fd) { return _dup(fd); }
static int move_fd(int from, int to) { return _dup2(from, to); }
static void close_fd(int fd) { _close(fd); }
static void empty_file(FILE *f) { (void)_chsize(_fileno(f), 0); }
#else
static int duplicate_fd(int fd) { return dup(fd); }
static int move_fd(int from, int to) { return dup2(from, to); }
static void close_fd(int fd) { close(fd); }
static void empty_file(FILE *f) { (void)ftruncate(fileno(f), 0); }
#endif

// Decodes the PNG in stream with standard error caught, so that the player sees our
// message alone: the decoder's PNG library prints its own "libpng error: ..." and
// "libpng warning: ..." lines there, and the media library gives no way to install
// handlers of our own. The text of its error becomes the reason (in *why); a line
// that is not the library's (another thread's) goes on to standard error afterwards.
// Without a file to catch into, the decoder runs as it is.
static SDL_Surface *decode_png(SDL_RWops *stream, const char **why) {
  static FILE *caught = nullptr; // kept from one picture to the next: a fuzzer loads millions
  static char reason[160];
  if (!caught) caught = tmpfile();
  int saved = caught ? duplicate_fd(2) : -1;
  if (saved < 0) {
    SDL_Surface *image = IMG_LoadPNG_RW(stream);
    if (!image) *why = IMG_GetError();
    return image;
  }
  fflush(stderr);
  empty_file(caught);
  rewind(caught);
  move_fd(fileno(caught), 2);
  SDL_Surface *image = IMG_LoadPNG_RW(stream);
  fflush(stderr);
  move_fd(saved, 2);
  close_fd(saved);

  static const char ERROR_PREFIX[] = "libpng error: ", WARNING_PREFIX[] = "libpng warning: ";
  const char *error = nullptr;
  char line[256];
  rewind(caught);
  while (fgets(line, sizeof line, caught)) {
    if (strncmp(line, ERROR_PREFIX, sizeof ERROR_PREFIX - 1) == 0) {
      if (!error) {
        line[strcspn(line, "\r\n")] = '\0';
        snprintf(reason, sizeof reason, "damaged PNG file (%.120s)", line + sizeof ERROR_PREFIX - 1);
        error = reason;
      }
    } else if (strncmp(line, WARNING_PREFIX, sizeof WARNING_PREFIX - 1) != 0) {
      fputs(line, stderr);
    }
  }
  if (!image) *why = error ? error : IMG_GetError();
  return image;
}
#endif

SDL_Surface *read_picture(SDL_RWops *stream, bool png, const char **why) {
  *why = nullptr;
  if (!stream) {
    *why = SDL_GetError();
    return nullptr;
  }
  SDL_Surface *image = nullptr;
  if (png) {
#ifdef QUILL_PNG
    *why = refused_png(stream);
    if (!*why) {
      image = decode_png(stream, why);
    }
#else
    *why = "this build reads no PNG pictures";
#endif
    SDL_RWclose(stream);
  } else {
    image = SDL_LoadBMP_RW(stream, 1);
    if (!image) *why = SDL_GetError();
  }
  if (!image) return nullptr;
  const char *broken = broken_picture(image);
  // A PNG whose palette has translucent entries comes out of the decoder with an
  // alpha channel: it is palettized in the file, but not as a picture here.
  if (!broken && png && !image->format->palette) broken = NOT_PALETTIZED;
  if (broken) {
    SDL_FreeSurface(image);
    *why = broken;
    return nullptr;
  }
  return image;
}

SDL_Surface *load_image(const char *name, uint8_t *from_wiidata, bool allow_wiidata) {
  bool with_wiidata = allow_wiidata && (host.flags & HOST_WII_GRAPHICS);
  char *path = find_image_file(name, with_wiidata);
  if (!path) fatal_error("Could not find image '%s'\n", name);
  if (from_wiidata) *from_wiidata = strncmp(path, "wiidata/", 8) == 0 ? 255 : 0;

  size_t length = strlen(path);
  bool png = length >= 4 && strcmp(path + length - 4, ".png") == 0;
  const char *why = nullptr;
  SDL_Surface *image = read_picture(SDL_RWFromFile(path, "rb"), png, &why);
  if (!image) fatal_error("Could not load image '%s': %s\n", path, why);
  free(path);

  SDL_SetColorKey(image, COLOR_KEY_FLAGS, SDL_MapRGB(image->format, 0, 0, 0));
  return image;
}

// Widest 32-bit surface the media library can describe.
static const int MAX_WINDOW_WIDTH = 16383;

void set_video_mode(void) {
  if (video.back_buffer && video.back_buffer != video.window) SDL_FreeSurface(video.back_buffer);
  video.back_buffer = nullptr;

  const SDL_VideoInfo *info = SDL_GetVideoInfo();
  if (!info) fatal_error("SDL video error: %s\n", SDL_GetError());
  // A surface's pitch is 16 bits wide, so no 32-bit surface is wider than 16383
  // pixels: a larger window would be drawn through a cut pitch, and its enlarged
  // frames could not be made at all.
  if (host.scale * SCREEN_WIDTH > MAX_WINDOW_WIDTH)
    fatal_error("SDL video error: %s\n", "the window is wider than 16383 pixels");
  Uint32 flags = SDL_DOUBLEBUF;
  if (host.flags & HOST_FULLSCREEN) flags |= SDL_FULLSCREEN;
  if (info->hw_available) flags |= SDL_HWSURFACE;
  if (info->blit_hw) flags |= SDL_HWACCEL;

  video.window = SDL_SetVideoMode(host.scale * SCREEN_WIDTH, host.scale * SCREEN_HEIGHT, 32, flags);
  if (!video.window) fatal_error("SDL video error: %s\n", SDL_GetError());

  if (host.scale > 1) {
    SDL_PixelFormat *format = video.window->format;
    SDL_Surface *buffer = SDL_CreateRGBSurface(SDL_HWSURFACE, SCREEN_WIDTH, SCREEN_HEIGHT,
                                               format->BitsPerPixel, format->Rmask, format->Gmask,
                                               format->Bmask, format->Amask);
    // Without a back buffer there is nothing to draw on; treat it as the mode failing.
    if (!buffer) fatal_error("SDL video error: %s\n", SDL_GetError());
    video.back_buffer = to_display_format(buffer);
  } else {
    video.back_buffer = video.window;
  }
}

void present_frame(void) {
  if (host.scale > 1) {
    SDL_Surface *enlarged = scale_surface(video.back_buffer, host.scale);
    if (enlarged) {
      enlarged = to_display_format(enlarged);
      SDL_UpperBlit(enlarged, nullptr, video.window, nullptr);
      SDL_FreeSurface(enlarged);
    }
  }
  SDL_Flip(video.window);
}

static void set_window_icon(void) {
  SDL_Surface *icon = parse_icon_image(builtin_icon);
  SDL_Surface *enlarged = scale_surface(icon, 2);
  if (enlarged) {
    // No mask: the media library takes the icon's transparency from its colour key.
    SDL_WM_SetIcon(enlarged, nullptr);
    SDL_FreeSurface(enlarged);
  }
  if (icon) SDL_FreeSurface(icon);
}

// Fills the back buffer with the picture's palette entry 0 (black for a picture
// without palette) and centres the picture on it.
static void show_loading_picture(SDL_Surface *picture) {
  SDL_Surface *screen = video.back_buffer;
  SDL_Color background = {0, 0, 0, 0};
  if (picture->format->palette && picture->format->palette->ncolors > 0)
    background = picture->format->palette->colors[0];
  SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, background.r, background.g, background.b));
  SDL_Rect at = {(Sint16)(screen->w / 2 - picture->w / 2), (Sint16)(screen->h / 2 - picture->h / 2), 0, 0};
  SDL_UpperBlit(picture, nullptr, screen, &at);
}

void video_start(void) {
  set_window_icon();
  SDL_WM_SetCaption("Quillfane", nullptr);
  video.back_buffer = nullptr;
  set_video_mode();
  SDL_ShowCursor(0);

  // The configuration is not read yet, but the "Loading" picture may come from
  // "wiidata" all the same; such a picture is drawn at its own size.
  host.flags |= HOST_DISPLAY_ACTIVE | HOST_WII_GRAPHICS;
  uint8_t from_wiidata = 0;
  SDL_Surface *picture = load_image("Loading", &from_wiidata, true);
  host.flags &= (uint8_t)~HOST_WII_GRAPHICS;
  if (!from_wiidata) {
    SDL_Surface *enlarged = scale_surface(picture, 2);
    if (enlarged) {
      SDL_FreeSurface(picture);
      picture = enlarged;
    }
  }
  show_loading_picture(picture);
  SDL_FreeSurface(picture);
  present_frame();
}
