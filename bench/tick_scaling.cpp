// bench/tick_scaling.cpp — how the host's per-tick work grows with a game's live heap.
//
//   tick_scaling [--ticks N] [--collector full|incremental|generational] [LIVE...]
//
// For each LIVE count a made-up game runs headless (SDL's dummy drivers) whose server
// state holds about LIVE live objects in a realistic mix: entity records, their
// position records, their names and one behaviour closure each (four objects an
// entity). Every tick its Think moves 200 random entities (a new position record
// each: about 30 KB of garbage a tick) and runs their behaviours. The host's tick of
// that state (message delivery, Think, then its collection: the full cycle by
// default, the collector's paced steps with Collector = "incremental" in Config.lua,
// a minor collection with Collector = "generational")
// is timed: 3000 ticks (a minute of play) by default with paced steps, which takes
// the collector through whole cycles even at 1M objects, 300 with full collections. Then one full collection of the heap is timed by
// itself: what the default tick spends on collecting. Ticks run back to back:
// nothing here waits on a clock.
#include <SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game_host.h"
#include "main_loop.h"
#include "quill.h"

namespace {

double now_us(void) {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

const char *GAME_SCRIPT = R"(
GAME = {}
function GAME:Init() end
function GAME:Think() end
function GAME:Draw() end
function GAME:NetRecv() end
if SERVER then
  local world = {}
  local function behave(self) self.hp = self.hp - 1 if self.hp < 0 then self.hp = 100 end end
  for i = 1, math.floor(LIVE / 4) do
    local name = "entity:" .. i
    -- Each entity has a closure of its own, as objects made by a constructor do.
    world[i] = {name = name, pos = {x = i, y = -i}, hp = 100, think = function(self) return behave(self) end}
  end
  function GAME:Think()
    local n = #world
    for _ = 1, 200 do
      local e = world[math.random(n)]
      e.pos = {x = e.pos.x + 1, y = e.pos.y - 1}
      e:think()
    end
  end
end
)";

struct Figures {
  double tick_median, tick_p99, tick_max, collect_median;
  int kb;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(q * (v.size() - 1) + 0.5))];
}

// One game, in this (child) process: `ticks` host ticks of its server state, then
// five full collections of the heap they leave.
Figures run_game(int ticks) {
  LoopState loop = {};
  start_engine(&loop);
  lua_State *server = server_state();
  lua_gc(server, LUA_GCCOLLECT, 0);
  std::vector<double> tick, collect;
  int kb = 0;
  for (int t = 0; t < ticks; t++) {
    double a = now_us();
    run_state_tick(server);
    tick.push_back(now_us() - a);
    kb = std::max(kb, lua_gc(server, LUA_GCCOUNT, 0));
  }
  for (int n = 0; n < 5; n++) {
    double c = now_us();
    lua_gc(server, LUA_GCCOLLECT, 0);
    collect.push_back(now_us() - c);
  }
  return {quantile(tick, 0.5), quantile(tick, 0.99), quantile(tick, 1.0), quantile(collect, 0.5), kb};
}

} // namespace

int main(int argc, char **argv) {
  int ticks = 0;
  std::string collector = "full";
  std::vector<long> counts;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--ticks") && i + 1 < argc) ticks = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--collector") && i + 1 < argc) collector = argv[++i];
    else counts.push_back(atol(argv[i]));
  }
  if (counts.empty()) counts = {10000, 100000, 1000000};
  // Full collections make every tick alike, so fewer of them do.
  if (ticks == 0) ticks = collector == "full" ? 300 : 3000;

  // The host needs the demo's pictures (its loading screen); the game is our own.
  std::filesystem::path demo = std::filesystem::path(__FILE__).parent_path() / "../game";
  char pattern[] = "/tmp/quillfane-ticks-XXXXXX";
  std::filesystem::path tree = mkdtemp(pattern);
  std::filesystem::create_directories(tree / "data");
  for (const auto &entry : std::filesystem::directory_iterator(demo / "data"))
    if (entry.path().extension() == ".bmp") std::filesystem::copy(entry.path(), tree / "data" / entry.path().filename());
  std::filesystem::create_directories(tree / "base");
  std::filesystem::current_path(tree);
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);

  printf("collector %s, %d ticks each (microseconds)\n", collector.c_str(), ticks);
  printf("%10s %12s %10s %10s %16s %12s\n", "live", "tick median", "tick p99", "tick max", "full collection",
         "largest KB");
  for (long live : counts) {
    {
      std::ofstream config(tree / "Config.lua");
      if (collector != "full") config << "Collector = \"" << collector << "\"\n";
      std::ofstream init(tree / "data" / "init.lua");
      init << "LIVE = " << live << "\n" << GAME_SCRIPT;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    fflush(stdout);
    // One engine per process: start-up registers its shutdown handler with atexit.
    pid_t pid = fork();
    if (pid == 0) {
      Figures f = run_game(ticks);
      if (write(pipe_fds[1], &f, sizeof f) != (ssize_t)sizeof f) _exit(1);
      _exit(0);
    }
    close(pipe_fds[1]);
    Figures f = {};
    ssize_t got = read(pipe_fds[0], &f, sizeof f);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != (ssize_t)sizeof f || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "tick_scaling: the game with %ld live objects failed\n", live);
      return 1;
    }
    printf("%10ld %12.1f %10.1f %10.1f %16.1f %12d\n", live, f.tick_median, f.tick_p99, f.tick_max, f.collect_median,
           f.kb);
  }
  std::filesystem::remove_all(tree);
  return 0;
}
