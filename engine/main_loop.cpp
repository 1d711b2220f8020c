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

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "audio.h"
#include "command_line.h"
#include "config.h"
#include "dev_tools.h"
#include "game_host.h"
#include "gfx.h"
#include "input.h"
#include "net_transport.h"
#include "replay.h"

static const uint32_t TICK_MILLIS = 20;
static const uint8_t MAX_SKIPPED_DRAWS = 29;

// Every step may run again: a fatal error inside one re-enters here, and each step
// leaves nothing behind for a second run (a state is forgotten before it closes).
void shutdown_engine(void) {
  close_network();
  stop_watching_scripts();
  close_audio_device();
  close_game_states();
  close_pads();
  SDL_Quit();
  release_pending_noise();
  release_sound_effects();
  free(host.mod_path);
  host.mod_path = nullptr;
}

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
  // After SDL_Init, whose own handler would only queue a quit event.
  watch_scripts();
  install_error_screen();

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
  open_pads();

  if (!headless()) open_audio_device();

  start_network();
  start_game_states();
  end_start_up();
  if (!headless()) set_video_mode();
  watch_main_loop();

  // The first deadline is 0, not the clock: the ticks right after start-up run
  // back to back until one is on time or 30 late ones force a draw.
  loop->deadline = 0;
  loop->measuring = false;
  loop->draws = false;
  loop->tick = 0;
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
  frame_rate_measured((float)fps);
  loop->last_measure = now;
  loop->frame_count = 0;
  loop->measuring = true;
}

// Step 2: spin while the display is active, for tick accuracy; sleep otherwise. With a
// network, the wait serves it (acknowledgements then go out at once, not at the next
// tick); what it reads waits for the tick.
static void wait_for_deadline(const LoopState *loop) {
  if (host.flags & HOST_DISPLAY_ACTIVE) {
    // A clock that has come round past 2^32 is past any deadline: a poll that misses
    // the last milliseconds before the wrap would otherwise spin for 49.7 days.
    uint32_t start = host_clock.now();
    for (uint32_t now = start; now < loop->deadline && now >= start; now = host_clock.now()) {
      serve_network_while_waiting(0);
      host_clock.delay(0);
    }
  } else {
    uint32_t now = host_clock.now();
    if (now < loop->deadline && !serve_network_while_waiting(loop->deadline - now)) {
      now = host_clock.now();
      if (now < loop->deadline) host_clock.delay(loop->deadline - now);
    }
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
  begin_input_tick(++loop->tick);
  measure_frame_rate(loop);
  wait_for_deadline(loop);
  loop->deadline += TICK_MILLIS;
  decide_draw(loop);
  // A frame asked for by --screenshot is drawn even when the tick is late.
  if (screenshot_requested(loop->tick)) loop->draws = true;

  SDL_Event event;
  if (!headless()) {
    while (next_input_event(&event)) {
      if (take_developer_key(&event)) continue;
      if (handle_event(&event)) {
        end_input_tick(false);
        return false;
      }
    }
  }
  // A stop signal between two scripts quits as the window's close button does (and
  // ends a dedicated server).
  if (stop_requested()) {
    end_input_tick(false);
    return false;
  }

  advance_hold_counters();
  fill_client_input();
  receive_network();
  run_state_tick(client_state());
  run_state_tick(server_state());
  flush_network();
  finish_input_tick();

  if (loop->draws && (host.flags & HOST_DISPLAY_ACTIVE)) {
    set_drawing(true);
    draw_client();
    set_drawing(false);
    save_requested_screenshots(loop->tick);
    present_frame();
  }
  end_input_tick(true);
  return true;
}

int run_main_loop(LoopState *loop) {
  while (run_tick(loop))
    if (command_line.tick_limit != 0 && loop->tick >= command_line.tick_limit) break;
  return 0;
}

int engine_main(int argc, char **argv) {
  switch (parse_command_line(argc, argv, stdout, stderr)) {
  case COMMAND_LINE_HELP:
    return 0;
  case COMMAND_LINE_ERROR:
    return 2;
  case COMMAND_LINE_RUN:
    break;
  }
  if (const char *refusal = open_input_log()) {
    const std::string &path = command_line.record_path.empty() ? command_line.replay_path : command_line.record_path;
    fprintf(stderr, "quillfane: %s %s\n", path.c_str(), refusal);
    return 2;
  }
  LoopState loop = {};
  start_engine(&loop);
  int code = run_main_loop(&loop);
  watch_wind_down();
  end_network_sessions();
  return code;
}
