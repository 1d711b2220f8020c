// engine/host.h — what every engine module shares: the host record (settings and
// flags), its clock, and the fatal path. It includes no other engine header, so the
// modules that include it form no cycle through it.
#pragma once

#include <cstdint>

// Bits of HostSettings::flags.
enum HostFlag : uint8_t {
  HOST_FULLSCREEN = 1,     // set by the configuration; the window is full screen
  HOST_DISPLAY_ACTIVE = 2, // frames are drawn and presented only while set
  HOST_WII_GRAPHICS = 4,   // pictures may come from "wiidata"
  HOST_INCREMENTAL_GC = 8, // Collector = "incremental": no full collection after each tick
  HOST_GENERATIONAL_GC = 16, // Collector = "generational": a minor collection after each tick
};

// The host's settings and flags, shared by every engine module.
struct HostSettings {
  uint8_t flags;  // HostFlag bits; zero at start
  uint8_t scale;  // window size = scale × (640 by 480); 1 until the configuration is read
  char *mod_path; // ModPath folder name (malloc'd) or null; released by the shutdown handler
  bool wii_data;  // data files: "wiidata" is searched before "data" instead of after it
};
extern HostSettings host;

// The millisecond clock and the delay the tick loop uses. SDL's by default; tests
// swap in a clock they control.
struct HostClock {
  uint32_t (*now)(void);          // milliseconds since the media library started
  void (*delay)(uint32_t millis); // yield (0) or sleep
};
extern HostClock host_clock;

// Reports an unrecoverable error: the message goes to standard error, then to the
// player (the registered error display, else the message box), and the process exits
// with 1 (running the shutdown handler).
[[noreturn]] void fatal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Ends the program through fatal_error for a broken internal requirement, naming the
// condition and where it is checked.
[[noreturn]] void check_failed(const char *condition, const char *file, int line);

// Registers the handler that closes everything the host opened (main_loop's
// shutdown_engine). It runs at exit; when a fatal error arrives while it is running,
// fatal_error runs it again itself and ends the process, as exit may not be entered
// twice.
void register_shutdown(void (*handler)(void));

// Registers what shows a fatal message to the player after standard error has it
// (dev_tools' error screen). Not called for a fatal error met while shutting down.
void register_error_display(void (*display)(const char *text));
