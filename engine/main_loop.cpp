// engine/main_loop.cpp — start-up order, the 20 ms tick loop with frame skipping and
// the shutdown handler.
//
// Drawing is the only work shed under load: Think runs in both states every tick,
// while a late tick skips its Draw, at most 29 times in a row (an 8-bit counter, so
// the limit comes back after 256 consecutive late ticks).
//
// A dedicated server (--server) is the same loop without a window, a sound device or
// a client state: with no display it sleeps until each deadline, and SIGINT or
// SIGTERM ends it at the next tick, as the player quitting does.
#include "main_loop.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "audio.h"
#include "command_line.h"
#include "config.h"
#include "game_host.h"
#include "gfx.h"
#include "input.h"
#include "net_transport.h"

static const uint32_t TICK_MILLIS = 20;
static const uint8_t MAX_SKIPPED_DRAWS = 29;

// Every step may run again: a fatal error inside one re-enters here, and each step
// leaves nothing behind for a second run (a state is forgotten before it closes).
void shutdown_engine(void) {
  close_network();
  Mix_CloseAudio();
  close_game_states();
  SDL_Quit();
  release_pending_noise();
  free(host.mod_path);
  host.mod_path = nullptr;
}

// Set by SIGINT and SIGTERM in a dedicated server; the next tick ends the loop.
static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int) { stop_requested = 1; }

static bool headless(void) { return net_settings.mode == NET_DEDICATED; }

void start_engine(LoopState *loop) {
  if (command_line.server_port) {
    net_settings.mode = NET_DEDICATED;
    net_settings.port = command_line.server_port;
  }
  Uint32 systems = headless() ? SDL_INIT_TIMER
                              : SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_TIMER;
  if (SDL_Init(systems | SDL_INIT_NOPARACHUTE) < 0)
    fatal_error("SDL failed to initialize properly: %s\n", SDL_GetError());
  register_shutdown(shutdown_engine);

  if (!headless()) {
    video_start();
    SDL_JoystickEventState(1);
    SDL_EnableKeyRepeat(0, 0); // a held key gives one key-down event
  }

  noise_seed((uint32_t)time(nullptr));

  loop->skip_count = 0;
  loop->frame_count = 0;
  loop->last_measure = host_clock.now();

  read_configuration();

  if (!headless()) open_audio_device();

  start_network();
  start_game_states();
  if (!headless()) set_video_mode();
  if (headless()) {
    signal(SIGINT, request_stop);
    signal(SIGTERM, request_stop);
  }

  // The first deadline is 0, not the clock: the ticks right after start-up run
  // back to back until one is on time or 30 late ones force a draw.
  loop->deadline = 0;
  loop->measuring = false;
  loop->draws = false;
}

// Step 1 of a tick: once a second (and at once when the display becomes active)
// publish the frame rate to the client.
static void measure_frame_rate(LoopState *loop) {
  if (!(host.flags & HOST_DISPLAY_ACTIVE)) {
    loop->measuring = false;
    return;
  }
  uint32_t now = host_clock.now();
  uint32_t elapsed = now - loop->last_measure;
  if (loop->measuring && elapsed <= 999) return;
  // With no time elapsed (a measurement right at start-up) there is no rate yet:
  // publish 0 rather than 0 / 0.
  double fps = elapsed ? loop->frame_count / (elapsed / 1000.0) : 0.0;
  publish_fps((float)fps);
  loop->last_measure = now;
  loop->frame_count = 0;
  loop->measuring = true;
}

// Step 2: spin while the display is active, for tick accuracy; sleep otherwise.
static void wait_for_deadline(const LoopState *loop) {
  if (host.flags & HOST_DISPLAY_ACTIVE) {
    // A clock that has come round past 2^32 is past any deadline: a poll that misses
    // the last milliseconds before the wrap would otherwise spin for 49.7 days.
    uint32_t start = host_clock.now();
    for (uint32_t now = start; now < loop->deadline && now >= start; now = host_clock.now())
      host_clock.delay(0);
  } else {
    uint32_t now = host_clock.now();
    if (now < loop->deadline) host_clock.delay(loop->deadline - now);
  }
}

// Step 4: a late tick skips its draw unless too many have been skipped in a row.
static void decide_draw(LoopState *loop) {
  if (!(host.flags & HOST_DISPLAY_ACTIVE)) {
    loop->draws = false;
    loop->skip_count = 0;
    loop->frame_count++;
    return;
  }
  uint32_t now = host_clock.now();
  if (now < loop->deadline) {
    loop->draws = true;
    loop->skip_count = 0;
    loop->frame_count++;
    return;
  }
  loop->draws = false;
  loop->skip_count++;
  if (loop->skip_count > MAX_SKIPPED_DRAWS) {
    // Forced draw: the counter stays, so every further late tick draws too.
    loop->draws = true;
    loop->deadline = now;
  }
}

bool run_tick(LoopState *loop) {
  measure_frame_rate(loop);
  wait_for_deadline(loop);
  loop->deadline += TICK_MILLIS;
  decide_draw(loop);

  SDL_Event event;
  if (!headless())
    while (SDL_PollEvent(&event))
      if (handle_event(&event)) return false;
  if (stop_requested) return false;

  advance_hold_counters();
  fill_client_input();
  receive_network();
  run_state_tick(client_state());
  run_state_tick(server_state());
  flush_network();
  finish_input_tick();

  if (loop->draws && (host.flags & HOST_DISPLAY_ACTIVE)) {
    draw_client();
    present_frame();
  }
  return true;
}

int run_main_loop(LoopState *loop) {
  for (uint32_t tick = 1; run_tick(loop); tick++)
    if (tick == command_line.ticks) break;
  return 0;
}

int engine_main(void) {
  LoopState loop = {};
  start_engine(&loop);
  int code = run_main_loop(&loop);
  end_network_sessions();
  return code;
}
