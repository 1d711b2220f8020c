// engine/main_loop.h — the process: start-up, the fixed-rate tick loop and shutdown.
// No engine module includes it; the host record they share is in host.h.
#pragma once

#include <cstdint>

#include "host.h"

// State of the tick loop, owned by the main routine.
struct LoopState {
  uint32_t deadline;     // clock value at which the next tick may start
  uint8_t skip_count;    // consecutive late ticks; wraps from 255 to 0
  bool draws;            // whether the current tick draws
  uint32_t frame_count;  // frames since the last frame-rate measurement
  uint32_t last_measure; // clock value of the last measurement
  bool measuring;        // a measurement has been taken since the display became active
  uint32_t tick;         // ticks begun since start-up (1 in the first)
};

// Start-up steps 1 to 10: media library, shutdown handler, window and "Loading"
// picture, configuration, both game states, the configured video mode. Prepares loop.
void start_engine(LoopState *loop);

// Runs ticks until the player quits (or --ticks are done, or a dedicated server is
// told to stop); returns the exit code 0.
int run_main_loop(LoopState *loop);

// One tick. False when the player quit during event polling (the rest of the tick
// was not run).
bool run_tick(LoopState *loop);

// The main routine: the command line (exit code 2 for a bad one, 0 after --help),
// start-up, the loop, then the network's goodbyes. Returns the process's exit code.
// argv may be null.
int engine_main(int argc, char **argv);

// The at-exit handler: drops the network connections, closes the sound device, the
// client and server states and the media library, then releases the mod folder name.
void shutdown_engine(void);
