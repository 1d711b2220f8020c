// Stopping a game whose script loops: SIGTERM and SIGINT end the real quillfane
// wherever the loop is (Config.lua, init.lua, every hook, a finaliser, a pattern
// match, a coroutine), with the state's label; Debug.ScriptTimeLimit ends a hook
// call or start-up script that runs longer, naming it. Shutdown finalisers may
// still call the engine. A run that is not ended is killed by an alarm (exit code
// -14), which fails its case; no case measures time.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "fixture.h"

namespace {

const char *const PLAIN_CONFIG = "Render = { Resolution = { 640, 480 } }\n";

std::string loading_bitmap() {
  return make_bmp8(2, 2, std::string("\0\1\1\0", 4), {{0, 0, 0}, {255, 255, 255}});
}

// A game tree whose scripts can call started() to leave a marker file, so the test
// knows the loop has begun before it sends the signal.
struct LoopingGame : DataTree {
  LoopingGame(const std::string &init, const std::string &config = PLAIN_CONFIG) {
    write("Config.lua", config);
    write("data/Loading.bmp", loading_bitmap());
    std::filesystem::create_directories(root / "base");
    write("data/init.lua", "function started() local f = io.open('started', IO.WRITE) f:putstr('x') f:close() end\n" +
                               init);
  }
};

// Runs quillfane in dir; once path exists (or at once when path is empty, after a
// short pause), sends signal_number. The child is killed by an alarm after a minute.
ChildResult run_and_signal(const std::string &dir, const std::string &path, int signal_number) {
  pid_t pid = start_child(dir, [] {
    alarm(60);
    execl(QUILLFANE_BIN, QUILLFANE_BIN, (char *)nullptr);
    _exit(98);
  });
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; i++) {
    if (path.empty() ? i == 50 : std::filesystem::exists(dir + "/" + path)) break;
    ended = waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    // The marker is written before the loop starts; let it start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, signal_number);
    waitpid(pid, &status, 0);
  }
  return collect_child(dir, status);
}

const char *const HOOKS =
    "GAME = { Title = 'loop' }\n"
    "local function hook(name) return function() if name == where and state == (CLIENT and 'c' or 's') then\n"
    "  started() body() end end end\n"
    "GAME.Init = hook('Init') GAME.Think = hook('Think') GAME.Draw = hook('Draw') GAME.NetRecv = hook('NetRecv')\n"
    "local think = GAME.Think\n"
    "function GAME:Think() if CLIENT then net.send('a') else net.send(1, 'b') end think() end\n"
    "if where == 'main' and state == (CLIENT and 'c' or 's') then started() body() end\n";

const char *const ENDLESS = "function body() while true do end end\n";

TEST(Stopping, AStopSignalEndsALoopWhereverItRuns) {
  const std::string bodies[] = {
      ENDLESS,
      "function body() getmetatable(newproxy(true)).__gc = function() while true do end end end\n",
      "function body() string.find(string.rep('a', 40), string.rep('a*', 40) .. 'b') end\n",
      "function body() coroutine.wrap(function() while true do pcall(function() while true do end end) end end)() "
      "end\n",
      "function body() xpcall(function() while true do end end, function() while true do end end) end\n",
  };
  const struct {
    const char *where, *state;
    int body;
    int signal_number;
    const char *want;
  } cases[] = {
      {"main", "c", 0, SIGTERM, "Client: interrupted"},
      {"main", "s", 0, SIGINT, "Server: interrupted"},
      {"Init", "c", 0, SIGINT, "Client: interrupted"},
      {"Init", "s", 0, SIGTERM, "Server: interrupted"},
      {"Think", "c", 0, SIGTERM, "Client: interrupted"},
      {"Think", "s", 0, SIGTERM, "Server: interrupted"},
      {"Draw", "c", 0, SIGTERM, "Client: interrupted"},
      {"NetRecv", "c", 0, SIGTERM, "Client: interrupted"},
      {"NetRecv", "s", 0, SIGINT, "Server: interrupted"},
      {"Think", "c", 1, SIGTERM, "Client: interrupted"},
      {"Think", "s", 1, SIGTERM, "Server: interrupted"},
      {"Think", "c", 2, SIGTERM, "Client: interrupted"},
      {"Think", "s", 3, SIGTERM, "Server: interrupted"},
      {"Think", "c", 4, SIGTERM, "Client: interrupted"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.where) + " in " + c.state + ", body " + std::to_string(c.body));
    LoopingGame game(std::string("where, state = '") + c.where + "', '" + c.state + "'\n" + bodies[c.body] + HOOKS);
    ChildResult r = run_and_signal(game.root, "base/started", c.signal_number);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.want);
  }

  // Config.lua has no io: the signal comes after a pause.
  LoopingGame config("GAME = nil\n", "while true do end\n");
  ChildResult r = run_and_signal(config.root, "", SIGTERM);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Config.lua: interrupted");
}

// Between two scripts a stop signal quits as the close button does: exit code 0.
// Should it meet a script after all, that script is interrupted.
TEST(Stopping, AStopSignalBetweenScriptsQuits) {
  LoopingGame game("GAME = { Init = function() if CLIENT then started() end end, Think = function() end,"
                   " Draw = function() end }\n");
  ChildResult r = run_and_signal(game.root, "base/started", SIGTERM);
  if (r.exit_code == 0)
    EXPECT_EQ(r.err, "");
  else
    EXPECT_TRUE(r.exit_code == 1 && (r.err == "Client: interrupted" || r.err == "Server: interrupted")) << r.err;
}

TEST(Stopping, TimeLimitEndsAHookCallOrStartUpScriptNamingIt) {
  const std::string limit = std::string(PLAIN_CONFIG) + "Debug = { ScriptTimeLimit = 0.25 }\n";
  const struct {
    const char *where, *state;
    const char *want;
  } cases[] = {
      {"main", "c", "Client: init.lua ran longer than 0.25 s"},
      {"Init", "s", "Server: Init ran longer than 0.25 s"},
      {"Think", "c", "Client: Think ran longer than 0.25 s"},
      {"Draw", "c", "Client: Draw ran longer than 0.25 s"},
      {"NetRecv", "s", "Server: NetRecv ran longer than 0.25 s"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.where) + " in " + c.state);
    LoopingGame game(std::string("where, state = '") + c.where + "', '" + c.state + "'\n" + ENDLESS + HOOKS, limit);
    // The marker is never waited for: the limit alone must end the run.
    ChildResult r = run_and_signal(game.root, "never", SIGKILL);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.want);
  }

  // Under the limit, and with a Debug table that sets nothing, the game runs on.
  for (const char *debug : {"Debug = { ScriptTimeLimit = 5 }\n", "Debug = {}\n", "Debug = 'x'\n"}) {
    SCOPED_TRACE(debug);
    LoopingGame game("n = 0 GAME = { Init = function() end, Draw = function() end }\n"
                     "function GAME:Think() n = n + 1 if n == 20 then error('done') end end\n",
                     std::string(PLAIN_CONFIG) + debug);
    ChildResult r = run_and_signal(game.root, "never", SIGKILL);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Client: data/init.lua:3: done");
  }
}

// A clean quit while finalisers of the closing states still call the engine: sound
// functions do nothing once the device is closed, pictures and files still work, and
// the quit stays clean; a picture the finaliser makes is released in the next round.
TEST(Stopping, FinalisersAtShutdownMayStillCallTheEngine) {
  LoopingGame game(
      "GAME = { Init = function() end, Think = function() end, Draw = function() end }\n"
      "if CLIENT then\n"
      "  snd.noise(true)\n"
      "  picture = pbm.create(4, 4)\n"
      "  keep = newproxy(true)\n"
      "  getmetatable(keep).__gc = function()\n"
      "    snd.noise(true) snd.noise(nil) snd.noise(false) snd.music(nil) snd.music('absent')\n"
      "    picture:setColorIndex(1, 0xFF0000)\n"
      "    local late = pbm.create(2, 2) late:setColorIndex(1, 0xFF)\n"
      "    local f = io.open('bye', IO.WRITE) f:putstr('bye') f:close()\n"
      "    print('finalised')\n"
      "  end\n"
      "  started()\n"
      "end\n");
  // SIGTERM between scripts is the close button's quit; should it meet a script, the
  // same shutdown follows the labelled message.
  ChildResult r = run_and_signal(game.root, "base/started", SIGTERM);
  if (r.exit_code == 0)
    EXPECT_EQ(r.err, "");
  else
    EXPECT_TRUE(r.exit_code == 1 && (r.err == "Client: interrupted" || r.err == "Server: interrupted")) << r.err;
  EXPECT_EQ(r.out, "finalised\n");
  EXPECT_EQ(read_whole_file(game.path("base/bye")), "bye");
}

}  // namespace
