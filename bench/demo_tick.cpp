// bench/demo_tick.cpp — how much of the 20 ms tick the demo game uses.
//
//   demo_tick [GAME_DIR] [--ticks N] [--shot TICK FILE.bmp]...
//
// Plays the demo headless (SDL's dummy drivers) with a scripted player who flies up
// and down, fires all the time, drops bombs and starts a new game whenever one
// ends, once with the window at scale 1 and once at scale 2. The steps of the
// host's tick are run and timed one by one, in the host's order: the client's
// script tick and the server's (NetRecv, Think and the full collection of each),
// then, every tick, the client's Draw and the presentation of the frame. A second
// full collection right after each state's tick measures what one collection of
// the live heap costs by itself. Ticks are paced at 20 ms of real time as in the
// game (the wait is not measured): SDL_mixer blocks when a music stream is replaced
// during its fade-out, so a faster clock would measure waits the game never has.
// --shot saves the back buffer after the Draw of tick TICK of the scale-1 run.
#include <SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game_host.h"
#include "gfx.h"
#include "input.h"
#include "quill.h"
#include "main_loop.h"

namespace {

double now_us(void) {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

void key(Uint8 type, SDLKey sym) {
  SDL_Event event = {};
  event.type = type;
  event.key.type = type;
  event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.sym = sym;
  SDL_PushEvent(&event);
}

// The scripted player: keys that change before tick t.
void scripted_keys(int t) {
  if (t % 100 == 5) key(SDL_KEYDOWN, SDLK_RETURN); // starts a game when none runs
  if (t % 100 == 7) key(SDL_KEYUP, SDLK_RETURN);
  if (t == 20) key(SDL_KEYDOWN, SDLK_z); // fire for the whole run
  if (t % 60 == 30) key(SDL_KEYDOWN, SDLK_x);
  if (t % 60 == 32) key(SDL_KEYUP, SDLK_x);
  if (t % 80 == 0) key(SDL_KEYDOWN, SDLK_UP), key(SDL_KEYUP, SDLK_DOWN);
  if (t % 80 == 40) key(SDL_KEYDOWN, SDLK_DOWN), key(SDL_KEYUP, SDLK_UP);
  if (t % 200 == 0) key(SDL_KEYDOWN, SDLK_RIGHT);
  if (t % 200 == 50) key(SDL_KEYUP, SDLK_RIGHT), key(SDL_KEYDOWN, SDLK_LEFT);
  if (t % 200 == 90) key(SDL_KEYUP, SDLK_LEFT);
}

struct Series {
  const char *name;
  std::vector<double> us;
};

void report(const Series &s) {
  std::vector<double> v = s.us;
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  auto at = [&](double q) { return v[std::min(v.size() - 1, (size_t)(q * (v.size() - 1) + 0.5))]; };
  printf("  %-28s %9.1f %9.1f %9.1f %9.1f\n", s.name, sum / v.size(), at(0.5), at(0.99), v.back());
}

struct Shot {
  int tick;
  std::string file; // absolute, since the session runs in a copy of the game
};

// One session of `ticks` ticks at the given scale; the first tick starts the game.
void run_session(int ticks, uint8_t scale, const std::vector<Shot> &shots) {
  LoopState loop = {};
  start_engine(&loop);
  host.scale = scale;
  set_video_mode();
  lua_State *client = client_state(), *server = server_state();

  Series client_tick = {"client tick (NetRecv+Think+GC)", {}}, client_gc = {"  one full collection", {}};
  Series server_tick = {"server tick (NetRecv+Think+GC)", {}}, server_gc = {"  one full collection", {}};
  Series draw = {"Draw", {}}, present = {"present", {}}, total = {"whole tick", {}};
  int client_kb = 0, server_kb = 0;

  uint32_t deadline = SDL_GetTicks(), second = deadline;
  int frames = 0;
  for (int t = 1; t <= ticks; t++) {
    if (SDL_GetTicks() - second >= 1000) { // the host's frame-rate measurement
      publish_fps((float)(frames * 1000.0 / (SDL_GetTicks() - second)));
      second = SDL_GetTicks();
      frames = 0;
    }
    frames++;
    while (SDL_GetTicks() < deadline) SDL_Delay(1);
    deadline += 20;
    scripted_keys(t);
    double start = now_us();
    SDL_Event event;
    while (SDL_PollEvent(&event)) handle_event(&event);
    advance_hold_counters();
    fill_client_input();

    double a = now_us();
    run_state_tick(client);
    double b = now_us();
    lua_gc(client, LUA_GCCOLLECT, 0);
    double c = now_us();
    run_state_tick(server);
    double d = now_us();
    lua_gc(server, LUA_GCCOLLECT, 0);
    double e = now_us();
    finish_input_tick();

    draw_client();
    double f = now_us();
    for (const Shot &shot : shots)
      if (shot.tick == t && scale == 1) SDL_SaveBMP(back_buffer(), shot.file.c_str());
    double g = now_us();
    present_frame();
    double h = now_us();

    client_tick.us.push_back(b - a);
    client_gc.us.push_back(c - b);
    server_tick.us.push_back(d - c);
    server_gc.us.push_back(e - d);
    draw.us.push_back(f - e);
    present.us.push_back(h - g);
    // The measuring collections are not part of a real tick.
    total.us.push_back((h - start) - (c - b) - (e - d) - (g - f));
    client_kb = std::max(client_kb, lua_gc(client, LUA_GCCOUNT, 0));
    server_kb = std::max(server_kb, lua_gc(server, LUA_GCCOUNT, 0));
  }

  printf("scale %d, %d ticks (microseconds)      mean    median       p99       max\n", scale, ticks);
  for (const Series *s : {&client_tick, &client_gc, &server_tick, &server_gc, &draw, &present, &total}) report(*s);
  printf("  largest heap: client %d KB, server %d KB\n", client_kb, server_kb);
}

} // namespace

int main(int argc, char **argv) {
  std::filesystem::path game = std::filesystem::path(__FILE__).parent_path() / "../game";
  int ticks = 1500;
  std::vector<Shot> shots;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--ticks") && i + 1 < argc) ticks = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--shot") && i + 2 < argc) {
      int tick = atoi(argv[++i]);
      shots.push_back({tick, std::filesystem::absolute(argv[++i]).string()});
    } else game = argv[i];
  }
  game = std::filesystem::absolute(game);

  // A fresh copy of the data tree, so no save file of an earlier run changes the
  // play and none is left behind.
  char pattern[] = "/tmp/quillfane-bench-XXXXXX";
  std::filesystem::path tree = mkdtemp(pattern);
  std::filesystem::copy(game / "Config.lua", tree / "Config.lua");
  std::filesystem::copy(game / "data", tree / "data", std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(tree / "base");
  std::filesystem::current_path(tree);

  setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);

  // Each session in a child process of its own: start-up registers the shutdown
  // handler with atexit, so one process hosts one engine.
  for (uint8_t scale : {1, 2}) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      run_session(ticks, scale, shots);
      fflush(stdout);
      exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "demo_tick: the scale %d session failed\n", scale);
      return 1;
    }
  }
  std::filesystem::remove_all(tree);
  return 0;
}
