// engine/gfx.h — the window, the 640 by 480 back buffer and its presentation at the
// configured scale, the built-in icon, the "Loading" screen, and picture loading.
#pragma once

#include <cstdint>

struct SDL_Surface;
struct SDL_RWops;

enum { SCREEN_WIDTH = 640, SCREEN_HEIGHT = 480 };

// Start-up: icon, caption "Quillfane", a 640 by 480 window, hidden cursor,
// display_active set, and the "Loading" picture presented.
void video_start(void);

// (Re)opens the window at scale × 640 by 480 (full screen when the host flag says so)
// and (re)creates the back buffer. Failure is fatal ("SDL video error: %s\n").
void set_video_mode(void);

// Shows the back buffer: at scale 2 or more through a fresh enlarged copy, then flips.
void present_frame(void);

// The surface all drawing goes to: a 640 by 480 surface of its own at scale 2 or
// more, else the window surface itself.
SDL_Surface *back_buffer(void);

// A new surface factor times as wide and high, each pixel a factor × factor block,
// keeping palette and colour key; null for no source. The source is left as it is.
SDL_Surface *scale_surface(SDL_Surface *source, uint8_t factor);

// Builds an 8-bit surface from an icon image in its text format (header line
// "W H N P", N colour lines, H pixel rows; the array ends with a null line).
// Palette index 0 is the transparent colour key. Null when there is no header.
SDL_Surface *parse_icon_image(const char *const *lines);

// The value of at most two leading hexadecimal digits (either case); 0 for none.
uint8_t parse_hex_byte(const char *text);

// The window icon held in the program, in the icon text format.
extern const char *const builtin_icon[];

// Loads the picture name ("bmp", "pbm" or "png" through the search path, "wiidata"
// only when allow_wiidata and the wii_graphics flag are both set) with black as its
// colour key. Writes 255 to *from_wiidata when the file came from "wiidata", else
// 0 (when from_wiidata is given). A missing or unreadable picture is fatal, and so
// is a picture that is not 8-bit palettized (a truecolour PNG).
SDL_Surface *load_image(const char *name, uint8_t *from_wiidata, bool allow_wiidata);

// Largest PNG picture read: each side, and the number of pixels (the engine enlarges
// pictures two times, and the media library's rows are at most 65535 bytes).
enum { MAX_PNG_SIDE = 16383, MAX_PNG_PIXELS = 16 * 1024 * 1024 };

// Reads a Windows bitmap, or a PNG when png is set, from stream (which is closed).
// Returns the surface, or null with *why saying what is wrong with the file. A PNG
// must be palettized or grey (8 bits a pixel at most) and within the limits above;
// it is checked before it is decoded.
SDL_Surface *read_picture(SDL_RWops *stream, bool png, const char **why);
