// engine/host.cpp — the host record, the media library's clock, and the fatal path
// with the shutdown handler it must run.
#include "host.h"

#include <SDL.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform.h"

HostSettings host = {0, 1, nullptr, false};

static uint32_t sdl_clock_now(void) { return SDL_GetTicks(); }
static void sdl_clock_delay(uint32_t millis) { SDL_Delay(millis); }

HostClock host_clock = {sdl_clock_now, sdl_clock_delay};

// The registered shutdown handler, and whether it has started: exit may not be
// called again from inside it, so a fatal error met while closing (a finaliser of a
// closing state) finishes the remaining steps itself and ends the process directly.
static void (*shutdown_handler)(void) = nullptr;
static bool shutting_down = false;

// Shows the fatal message to the player; null for the plain message box.
static void (*error_display)(const char *text) = nullptr;

void register_error_display(void (*display)(const char *text)) { error_display = display; }

static void run_shutdown(void) {
  shutting_down = true;
  if (shutdown_handler) shutdown_handler();
}

void register_shutdown(void (*handler)(void)) {
  if (!shutdown_handler) atexit(run_shutdown);
  shutdown_handler = handler;
}

void fatal_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vfprintf(stderr, format, args);
  va_end(args);
  fflush(stderr);

  // The box gets the same text; the first formatting told us how long it is.
  size_t size = (length > 0 ? (size_t)length : 0) + 64;
  char *text = (char *)malloc(size);
  if (text) {
    vsnprintf(text, size, format, again);
    if (error_display && !shutting_down) error_display(text);
    else show_error_box(text);
    free(text);
  }
  va_end(again);

  if (shutting_down) {
    // The states still open keep files the scripts write; stdio is not flushed by
    // _Exit, so that is done here too.
    run_shutdown();
    fflush(nullptr);
    _Exit(1);
  }
  exit(1);
}

void check_failed(const char *condition, const char *file, int line) {
  fatal_error("%s:%d: check failed: %s\n", file, line, condition);
}
