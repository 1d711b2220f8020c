// engine/main_loop.h — the process: start-up, the fixed-rate tick loop, shutdown,
// and fatal_error, the host's one way of ending on an unrecoverable error.
#pragma once

#include <cstdint>

// Bits of HostSettings::flags.
enum HostFlag : uint8_t {
  HOST_FULLSCREEN = 1,     // set by the configuration; the window is full screen
  HOST_DISPLAY_ACTIVE = 2, // frames are drawn and presented only while set
  HOST_WII_GRAPHICS = 4,   // pictures may come from "wiidata"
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

// State of the tick loop, owned by the main routine.
struct LoopState {
  uint32_t deadline;     // clock value at which the next tick may start
  uint8_t skip_count;    // consecutive late ticks; wraps from 255 to 0
  bool draws;            // whether the current tick draws
  uint32_t frame_count;  // frames since the last frame-rate measurement
  uint32_t last_measure; // clock value of the last measurement
  bool measuring;        // a measurement has been taken since the display became active
};

// Reports an unrecoverable error: the message goes to standard error, then to the
// player's message box, and the process exits with 1 (running the shutdown handler).
[[noreturn]] void fatal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Ends the program through fatal_error for a broken internal requirement, naming the
// condition and where it is checked.
[[noreturn]] void check_failed(const char *condition, const char *file, int line);

// Start-up steps 1 to 10: media library, shutdown handler, window and "Loading"
// picture, configuration, both game states, the configured video mode. Prepares loop.
void start_engine(LoopState *loop);

// Runs ticks until the player quits; returns the exit code 0.
int run_main_loop(LoopState *loop);

// One tick. False when the player quit during event polling (the rest of the tick
// was not run).
bool run_tick(LoopState *loop);

// The main routine: start-up, then the loop. Returns the process's exit code.
int engine_main(void);

// The at-exit handler: closes the sound device, the client and server states and the
// media library, then releases the mod folder name.
void shutdown_engine(void);
