// The host run whole: start-up, ticks with a controlled clock, the game's hooks,
// include, messages between the states, the input table, the frame-skip rule, exit
// codes and the shutdown handler. Each scenario runs in a child process.
#include "game_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "fixture.h"
#include "main_loop.h"

namespace {

// The clock of the child: it moves only when the test or a delay moves it.
uint32_t fake_time = 0;
std::vector<uint32_t> delays; // every delay asked for, in order
uint32_t fake_now(void) { return fake_time; }
void fake_delay(uint32_t millis) {
  delays.push_back(millis);
  fake_time += millis ? millis : 1;
}

const char *const PLAIN_CONFIG = "Render = { Resolution = { 640, 480 } }\n";

void write_game(const DataTree &tree, const std::string &init, const std::string &config = PLAIN_CONFIG) {
  tree.write("Config.lua", config);
  tree.write("data/Loading.bmp", make_bmp8(2, 2, std::string("\1\1\1\1", 4), {{0, 0, 0}, {255, 255, 255}}));
  tree.write("data/init.lua", init);
}

// Prints "closed" at exit if the shutdown handler closed both states and the media
// library before it; registered ahead of start-up, so it runs after the handler.
void report_shutdown(void) {
  if (!client_state() && !server_state() && SDL_WasInit(SDL_INIT_EVERYTHING) == 0) printf("closed\n");
}

// What a child does around the ticks it runs.
struct Scenario {
  int ticks;                                 // ticks to run after start-up
  uint32_t start_time;                       // clock value during start-up
  std::function<void(int tick)> before_tick; // runs before tick number tick (1-based)
  std::function<void()> after;               // runs after the last tick
};

Scenario scenario(int ticks, uint32_t start_time = 0, std::function<void(int)> before_tick = nullptr,
                  std::function<void()> after = nullptr) {
  return Scenario{ticks, start_time, std::move(before_tick), std::move(after)};
}

ChildResult run_game(const DataTree &tree, const Scenario &s) {
  return run_in_child(tree.root, [&] {
    atexit(report_shutdown);
    host_clock = HostClock{fake_now, fake_delay};
    fake_time = s.start_time;
    LoopState loop = {};
    start_engine(&loop);
    for (int tick = 1; tick <= s.ticks; tick++) {
      if (s.before_tick) s.before_tick(tick);
      if (!run_tick(&loop)) {
        printf("quit in tick %d\n", tick);
        return;
      }
    }
    if (s.after) s.after();
  });
}

void push_key(Uint8 type, SDLKey key) {
  SDL_Event event = {};
  event.type = type;
  event.key.type = type;
  event.key.keysym.sym = key;
  SDL_PushEvent(&event);
}

// A game whose hooks print what they see, labelled by state, with a tick counter.
const char *const COUNTING_GAME = R"(
local who = CLIENT and "client" or "server"
n = 0
GAME = {}
function GAME:Init() print(who .. " init") end
function GAME:Think() n = n + 1 print(who .. " think " .. n) end
function GAME:Draw(screen) print(who .. " draw " .. n) end
)";

TEST(Hosting, HooksRunInOrder) {
  DataTree tree;
  write_game(tree, COUNTING_GAME);
  ChildResult r = run_game(tree, scenario(2));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "client init\nserver init\n"
                   "client think 1\nserver think 1\nclient draw 1\n"
                   "client think 2\nserver think 2\nclient draw 2\n"
                   "closed\n");
}

TEST(Hosting, IncludeCachesTheFirstResult) {
  DataTree tree;
  tree.write("base/lib.lua", "print('lib ran') return {}");
  tree.write("data/noret.lua", "print('noret ran')");
  tree.write("data/two.lua", "return 1, 2");
  tree.write("data/nilfirst.lua", "print('nilfirst ran') return nil, 5");
  write_game(tree, R"(
if SERVER then return end
local a, b = include("lib.lua"), include("lib.lua")
print(type(a), a == b)
include("noret.lua") include("noret.lua")
print(include("two.lua")) print(include("two.lua"))
print(include("nilfirst.lua")) print(include("nilfirst.lua"))
)");
  ChildResult r = run_game(tree, scenario(0));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "lib ran\ntable\ttrue\nnoret ran\nnoret ran\n1\t2\n1\n"
                   "nilfirst ran\nnil\t5\nnilfirst ran\nnil\t5\nclosed\n");
}

// With a full collection at every check, the loader's first allocation finalises a
// proxy whose __gc includes a file of a much longer name, so the lookup's buffer
// moves while the outer include still has to open its own file.
TEST(Hosting, IncludeInAFinaliserDuringAnotherInclude) {
  DataTree tree;
  const std::string long_name = "sub/" + std::string(200, 'x') + ".lua";
  tree.write("data/" + long_name, "inner = (inner or 0) + 1");
  tree.write("data/outer.lua", "outer = (outer or 0) + 1");
  write_game(tree, R"(
if SERVER then return end
local long = "sub/" .. string.rep("x", 200) .. ".lua"
local function proxy(f) local p = newproxy(true) getmetatable(p).__gc = f end
collectgarbage("setpause", 0) collectgarbage("setstepmul", 0)
for i = 1, 20 do
  proxy(function() proxy(function() include(long) end) end)
  include("outer.lua")
end
collectgarbage("setpause", 200) collectgarbage("setstepmul", 200)
print(outer, inner)
)");
  ChildResult r = run_game(tree, scenario(0));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "20\t20\nclosed\n") << r.err;
}

TEST(Hosting, RegisteredGameTableIsTheOneUsed) {
  DataTree tree;
  write_game(tree, R"(
if SERVER then GAME = { Init = function() end, Think = function() end } return end
n = 0
GAME = { Init = function() end, Draw = function() end }
function GAME:Think()
  n = n + 1
  print("think " .. n)
  if n == 1 then GAME = { Think = function() print("new global") end } end
  if n == 2 then self.Think = function() print("replaced field") end end
end
)");
  ChildResult r = run_game(tree, scenario(4));
  EXPECT_EQ(r.out, "think 1\nthink 2\nreplaced field\nreplaced field\nclosed\n") << r.err;
}

TEST(Hosting, CaptionFromTitle) {
  const struct {
    const char *title;
    const char *want;
  } cases[] = {{"'Space Game'", "Space Game"}, {"42", "42"}, {"{}", "Quillfane"}, {"nil", "Quillfane"}};
  for (const auto &c : cases) {
    DataTree tree;
    write_game(tree, std::string("GAME = { Title = ") + c.title + ", Init = function() end, Think = function() end }");
    ChildResult r = run_game(tree, scenario(0, 0, nullptr, [] {
                               char *caption = nullptr;
                               SDL_WM_GetCaption(&caption, nullptr);
                               printf("[%s]\n", caption ? caption : "");
                             }));
    EXPECT_EQ(r.out, std::string("[") + c.want + "]\nclosed\n") << c.title << r.err;
  }
}

TEST(Hosting, MessageTiming) {
  DataTree tree;
  write_game(tree, R"(
n = 0
local function bytes(s) return #s .. ":" .. table.concat({ s:byte(1, -1) }, ",") end
if CLIENT then
  net.send("early")            -- before the server exists
  GAME = { Init = function() end, Draw = function() end }
  function GAME:Think()
    n = n + 1
    if n == 1 then net.send("a") net.send("b\0c", NET.GUARANTEED) net.send("d") net.send("") end
  end
  function GAME:NetRecv(msg) print("client got " .. bytes(msg) .. " in tick " .. (n + 1)) end
else
  GAME = { Init = function() net.send(1, "hello") end }
  function GAME:Think()
    n = n + 1
    if n == 1 then
      net.send(1, "s1") net.send(2, "lost") net.send(1, "")
      net.send(2^32 + 1, "wrapped") net.send(-2^32 + 1, "wrapped") net.send(1 + 2^40, "wrapped")
    end
  end
  function GAME:NetRecv(uid, msg) print("server got " .. bytes(msg) .. " from " .. uid .. " in tick " .. (n + 1)) end
end
)");
  ChildResult r = run_game(tree, scenario(3));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "client got 5:104,101,108,108,111 in tick 1\n"
                   "server got 5:101,97,114,108,121 from 1 in tick 1\n"
                   "server got 1:97 from 1 in tick 1\n"
                   "server got 3:98,0,99 from 1 in tick 1\n"
                   "server got 1:100 from 1 in tick 1\n"
                   "client got 2:115,49 in tick 2\n"
                   "closed\n");
}

// Every tick ends with a full collection, so garbage made in a tick is finalised
// before the next one; with Collector = "incremental" the collector's own pacing
// decides, and a tick that allocates little leaves its garbage for later; with
// "generational" the tick's minor collection finalises what the tick made.
TEST(Hosting, CollectorChoiceDecidesWhetherEveryTickCollects) {
  const char *game = R"(
n = 0
GAME = { Init = function() end, Draw = function() end }
function GAME:Think()
  n = n + 1
  if n == 1 then getmetatable(newproxy(true)).__gc = function() finalised = true end end
  if n == 2 and SERVER then print(finalised and "finalised" or "pending") end
end
)";
  const struct {
    const char *config, *want;
  } cases[] = {
      {PLAIN_CONFIG, "finalised\n"},
      {"Collector = 'full'", "finalised\n"},
      {"Collector = 'incremental'", "pending\n"},
      {"Collector = 'generational'", "finalised\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.config);
    DataTree tree;
    write_game(tree, game, c.config);
    ChildResult r = run_game(tree, scenario(2));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.want) + "closed\n");
  }
}

// The server's reply to "ping" makes the client collect, and a client finaliser
// sends while the server is still delivering: that message must reach the server in
// the next tick, not vanish with the old queue. The client collects a full cycle
// whenever it has allocated ten times its live data: the tick's own collection runs
// the first finaliser, and only the 8 MB reply is large enough to bring the next
// cycle, whatever the state allocates on its own in between.
TEST(Hosting, MessageSentDuringDeliveryIsNotLost) {
  DataTree tree;
  write_game(tree, R"(
n = 0
GAME = { Init = function() end, Draw = function() end }
if CLIENT then
  collectgarbage("setpause", 1000) collectgarbage("setstepmul", 0)
  phase = 0
  local function arm()
    local p = newproxy(true)
    getmetatable(p).__gc = function()
      if phase == 2 then phase = 3 net.send("from gc")
      elseif phase == 1 then phase = 2 arm() end
    end
  end
  function GAME:Think() n = n + 1 if n == 1 then net.send("ping") phase = 1 arm() end end
  function GAME:NetRecv(msg) print("client got " .. msg:sub(1, 4) .. " in tick " .. (n + 1)) end
else
  function GAME:Think() n = n + 1 end
  function GAME:NetRecv(uid, msg)
    print("server got " .. msg .. " in tick " .. (n + 1))
    if msg == "ping" then net.send(1, "pong" .. string.rep(" ", 8 * 1024 * 1024)) end
  end
end
)");
  ChildResult r = run_game(tree, scenario(3));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "server got ping in tick 1\nclient got pong in tick 2\nserver got from gc in tick 2\nclosed\n");
}

// Both states collect at every check, and each keeps a finaliser pending that sends
// to the other state. A message sent by a hook makes the target collect while its
// queue entry is made; the target's finaliser sends back, the sender collects in
// turn, and the sender's finaliser sends to the target again: that message takes
// the queue's next index first, and the entry being made must not overwrite it.
TEST(Hosting, MessagesQueuedWhileAnEntryIsMadeAreAllDelivered) {
  DataTree tree;
  write_game(tree, R"(
n, sent, got, firings = 0, 0, 0, 0
in_hook, in_send = false, false
local function send(text)
  sent = sent + 1
  if CLIENT then net.send(text) else net.send(1, text) end
end
local function arm()
  local p = newproxy(true)
  getmetatable(p).__gc = function()
    firings = firings + 1
    -- Outside its own hooks a state collects only while a message is delivered to it.
    if n <= 2 and (in_send or not in_hook) then send("gc") end
    if firings < 500 then arm() end
  end
end
local function hook(f) return function(...) in_hook = true f(...) in_hook = false end end
GAME = {}
GAME.Init = hook(function()
  collectgarbage("setpause", 0) collectgarbage("setstepmul", 0)
  arm()
end)
GAME.Draw = function() end
GAME.Think = hook(function()
  n = n + 1
  if n <= 2 then in_send = true send("think") in_send = false end
  if n == 5 then print((CLIENT and "client" or "server") .. " sent " .. sent .. " got " .. got) end
end)
GAME.NetRecv = hook(function() got = got + 1 end)
)");
  ChildResult r = run_game(tree, scenario(5));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int client_sent = -1, client_got = -1, server_sent = -1, server_got = -1;
  ASSERT_EQ(sscanf(r.out.c_str(), "client sent %d got %d\nserver sent %d got %d\n", &client_sent, &client_got,
                   &server_sent, &server_got),
            4)
      << r.out;
  EXPECT_GT(client_sent + server_sent, 4) << "no finaliser sent anything";
  EXPECT_EQ(server_got, client_sent);
  EXPECT_EQ(client_got, server_sent);
}

TEST(Hosting, WithoutGameTableMessagesQueueUp) {
  DataTree tree;
  write_game(tree, R"(
if SERVER then return end
GAME = { Init = function() end, Draw = function() end, Think = function() net.send("m") end }
)");
  ChildResult r = run_game(tree, scenario(3, 0, nullptr, [] {
                             lua_State *L = server_state();
                             lua_getfield(L, LUA_REGISTRYINDEX, "NetRecv");
                             lua_rawgeti(L, -1, 3);
                             lua_getfield(L, -1, "uid");
                             printf("queue %d, uid %d\n", (int)lua_objlen(L, -3), (int)lua_tointeger(L, -1));
                           }));
  EXPECT_EQ(r.out, "queue 3, uid 1\nclosed\n") << r.err;
}

TEST(Hosting, InputTableFollowsTheButtons) {
  DataTree tree;
  write_game(tree, R"(
if SERVER then GAME = { Init = function() end, Think = function() end } return end
n = 0
local last
GAME = { Init = function() end, Draw = function() end }
function GAME:Think()
  n = n + 1
  if n == 5 then input = {} return end
  if n == 6 then print(input.buttons, input.btn_time[4]) input = 7 return end
  if n == 7 then print(input) return end
  print(input.buttons, input.btn_start, input.btn_end, input.btn_time[4], input.btn_time[0], input.btn_time ~= last)
  last = input.btn_time
end
)",
             std::string(PLAIN_CONFIG) + "Keyboard = { [KEY.SPACE] = BTN.JUMP }\n");
  ChildResult r = run_game(tree, scenario(7, 0, [](int tick) {
                             if (tick == 1) push_key(SDL_KEYDOWN, SDLK_SPACE);
                             if (tick == 3) push_key(SDL_KEYUP, SDLK_SPACE);
                             if (tick == 6) push_key(SDL_KEYDOWN, SDLK_SPACE);
                           }));
  EXPECT_EQ(r.out, "16\t16\t0\t1\t0\ttrue\n"
                   "16\t0\t0\t2\t0\ttrue\n"
                   "0\t0\t16\t2\t0\ttrue\n"
                   "0\t0\t0\t0\t0\ttrue\n"
                   "16\t1\n"
                   "7\n"
                   "closed\n")
      << r.err;
}

TEST(Hosting, LateTicksSkipDrawsAtMost29InARow) {
  DataTree tree;
  write_game(tree, R"(
n = 0
GAME = { Init = function() end }
function GAME:Think() n = n + 1 if CLIENT and n == 1 then print("fps " .. FPS) end end
function GAME:Draw() print("draw " .. n) end
)");
  // Start-up "took" 5 s and every tick takes 30 ms: every tick is late.
  ChildResult r = run_game(tree, scenario(290, 5000, [](int tick) {
                             if (tick == 1 && !delays.empty()) printf("waited before tick 1\n");
                             if (tick > 1) fake_time += 30;
                           }));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want = "fps 0\n";
  for (int tick = 30; tick <= 255; tick++)
    want += "draw " + std::to_string(tick) + "\n";
  for (int tick = 286; tick <= 290; tick++)
    want += "draw " + std::to_string(tick) + "\n";
  EXPECT_EQ(r.out, want + "closed\n");
}

// The millisecond clock wraps after 49.7 days. A poll of the spinning wait that
// misses the last milliseconds before the wrap (here every poll moves the clock by
// 7 ms) must not wait for the clock to come round again, and the ticks after the
// wrap are on time and draw.
uint32_t coarse_delays = 0;
void coarse_delay(uint32_t millis) {
  if (++coarse_delays > 1000000) {
    printf("still waiting\n");
    fflush(stdout);
    _exit(3);
  }
  fake_time += millis ? millis : 7;
}

TEST(Hosting, ClockWrapDoesNotStallTheLoop) {
  DataTree tree;
  write_game(tree, "n, drawn = 0, 0 GAME = { Init = function() end }\n"
                   "function GAME:Think() n = n + 1 end\n"
                   "function GAME:Draw() drawn = drawn + 1 end\n");
  ChildResult r = run_game(tree, scenario(200, 0xFFFFFDBBu,
                                          [](int tick) {
                                            if (tick == 1) host_clock.delay = coarse_delay;
                                          },
                                          [] {
                                            lua_State *L = client_state();
                                            lua_getglobal(L, "drawn");
                                            printf("clock %u, drawn %d\n", fake_time, (int)lua_tointeger(L, -1));
                                          }));
  EXPECT_EQ(r.exit_code, 0);
  // 30 late ticks at start-up draw only the 30th; the other 170 wait and draw.
  EXPECT_EQ(r.out, "clock 2800, drawn 171\nclosed\n");
}

TEST(Hosting, ForcedDrawRestartsTheDeadline) {
  DataTree tree;
  write_game(tree, COUNTING_GAME);
  // Late ticks until the forced draw of tick 30; with the clock standing still the
  // next tick starts at once and is on time again.
  ChildResult r = run_game(tree, scenario(32, 5000, [](int tick) {
                             if (tick == 31 || tick == 32) printf("delays %zu\n", delays.size());
                           }));
  std::string out = r.out;
  EXPECT_NE(out.find("server think 29\nclient think 30\nserver think 30\nclient draw 30\ndelays 0\n"
                     "client think 31\nserver think 31\nclient draw 31\ndelays 0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("client draw 29"), std::string::npos);
  EXPECT_NE(out.find("client draw 32"), std::string::npos) << "an on-time tick after waiting";
}

TEST(Hosting, InactiveDisplaySleepsAndStillThinks) {
  DataTree tree;
  write_game(tree, R"(
n = 0
GAME = { Init = function() end }
function GAME:Think() n = n + 1 if CLIENT then print("think " .. n .. " fps " .. FPS) end end
function GAME:Draw() print("draw " .. n) end
)");
  ChildResult r = run_game(tree, scenario(4, 0, [](int tick) {
                             if (tick == 2) host.flags &= (uint8_t)~HOST_DISPLAY_ACTIVE;
                             if (tick == 4) host.flags |= HOST_DISPLAY_ACTIVE;
                             if (tick == 3) printf("slept %u\n", delays.empty() ? 0 : delays.back());
                           }));
  // Frames counted: tick 1 drawn, ticks 2 and 3 inactive (each sleeping 20 ms):
  // 3 frames in 40 ms when tick 4 measures.
  EXPECT_EQ(r.out, "think 1 fps 0\ndraw 1\nthink 2 fps 0\nslept 20\nthink 3 fps 0\nthink 4 fps 75\ndraw 4\nclosed\n")
      << r.err;
}

TEST(Hosting, QuitEndsTheLoopMidTick) {
  const struct {
    const char *what;
    bool escape;
  } cases[] = {{"Escape", true}, {"window closed", false}};
  for (const auto &c : cases) {
    DataTree tree;
    write_game(tree, COUNTING_GAME, std::string(PLAIN_CONFIG) + "Keyboard = { [KEY.ESCAPE] = BTN.QUIT }\n");
    bool escape = c.escape;
    ChildResult r = run_game(tree, scenario(3, 0, [escape](int tick) {
                               if (tick != 2) return;
                               if (escape) {
                                 push_key(SDL_KEYDOWN, SDLK_ESCAPE);
                               } else {
                                 SDL_Event event = {};
                                 event.type = SDL_QUIT;
                                 SDL_PushEvent(&event);
                               }
                             }));
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out,
              "client init\nserver init\nclient think 1\nserver think 1\nclient draw 1\nquit in tick 2\nclosed\n")
        << c.what;
  }
}

TEST(Hosting, MainRoutineReturnsZeroOnQuit) {
  DataTree tree;
  write_game(tree, COUNTING_GAME);
  ChildResult r = run_in_child(tree.root, [] {
    atexit(report_shutdown);
    LoopState loop = {};
    start_engine(&loop);
    SDL_Event event = {};
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
    exit(run_main_loop(&loop) + 10);
  });
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.out, "client init\nserver init\nclosed\n");
}

TEST(Hosting, FatalErrorRunsTheShutdownHandler) {
  DataTree tree;
  write_game(tree, "n = 0 GAME = { Init = function() end, Draw = function() end }\n"
                   "function GAME:Think() n = n + 1 if SERVER and n == 2 then error('rules broken') end end\n");
  ChildResult r = run_game(tree, scenario(5));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Server: data/init.lua:2: rules broken");
  EXPECT_EQ(r.out, "closed\n");
}

// A finaliser of the closing client state that fails fatally (an include of a missing
// file) is labelled "Client", and the rest of the shutdown still runs: the server
// state closes (its finaliser prints) and buffered output reaches the file.
TEST(Hosting, FatalErrorWhileClosingFinishesTheShutdown) {
  DataTree tree;
  write_game(tree, R"(
local p = newproxy(true)
if CLIENT then
  getmetatable(p).__gc = function() include("absent.lua") end
else
  getmetatable(p).__gc = function() print("server finalised") end
end
keep = p
GAME = { Init = function() end, Draw = function() end }
function GAME:Think() if CLIENT then print("ticked") error("done") end end
)");
  ChildResult r = run_game(tree, scenario(3));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Client: data/init.lua:10: doneClient: cannot open absent.lua: No such file or directory");
  EXPECT_EQ(r.out, "ticked\nserver finalised\n");
}

// Every script failure through the real program: exit code 1 and the labelled text.
TEST(Program, ScriptErrorsAreFatalWithTheirLabel) {
  const struct {
    const char *what;
    const char *init; // null: no init.lua
    const char *want_start;
    const char *want_inside;
  } cases[] = {
      {"no init.lua", nullptr, "Client: cannot open init.lua", ""},
      {"syntax error", "GAME = {", "Client: data/init.lua:1:", ""},
      {"client Init", "GAME = { Init = function() if CLIENT then error('bad init') end end }",
       "Client: data/init.lua:1: bad init", ""},
      {"server Init", "GAME = { Init = function() if SERVER then error('bad init') end end }",
       "Server: data/init.lua:1: bad init", ""},
      {"missing Think", "GAME = { Init = function() end }", "Client: ", "attempt to call"},
      {"missing NetRecv",
       "GAME = { Init = function() end, Draw = function() end, Think = function() if CLIENT then net.send('x') end end "
       "}",
       "Server: ", "attempt to call"},
      {"Draw error",
       "GAME = { Init = function() end, Think = function() end, Draw = function() error('no paint') end }",
       "Client: data/init.lua:1: no paint", ""},
      {"include fails", "if SERVER then include('absent.lua') end GAME = nil", "Server: cannot open absent.lua", ""},
      {"argument error", "GAME = { Init = function() end, Think = function() net.send({}) end }",
       "Client: ", "bad argument #1"},
      {"error value not a string", "GAME = { Init = function() end, Think = function() error({}) end }",
       "Client: (error object is not a string)", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DataTree tree;
    write_game(tree, c.init ? c.init : "");
    if (!c.init) std::filesystem::remove(tree.path("data/init.lua"));
    ChildResult r = run_quillfane(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(c.want_start, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.want_inside), std::string::npos) << r.err;
  }
}

TEST(Program, StartUpFailures) {
  DataTree tree;
  ChildResult no_loading = run_quillfane(tree.root);
  EXPECT_EQ(no_loading.exit_code, 1);
  EXPECT_EQ(no_loading.err, "Could not find image 'Loading'\n");

  write_game(tree, COUNTING_GAME);
  std::filesystem::remove(tree.path("Config.lua"));
  ChildResult no_config = run_quillfane(tree.root);
  EXPECT_EQ(no_config.exit_code, 1);
  EXPECT_EQ(no_config.err.rfind("cannot open Config.lua", 0), 0u) << no_config.err;
  EXPECT_EQ(no_config.out, "") << "no game state was created";
}

TEST(Program, NarrowResolutionStillRuns) {
  DataTree tree;
  write_game(tree,
             "n = 0 GAME = { Init = function() end, Draw = function() end }\n"
             "function GAME:Think() n = n + 1 if n == 3 then error('done') end end\n",
             "Render = { Resolution = { 320, 240 } }\n");
  ChildResult r = run_quillfane(tree.root);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Client: data/init.lua:2: done");
}

// A window wider than a media library surface can be (its 16-bit pitch holds at
// most 16383 pixels of 32 bits) is a video error, not a window drawn through a cut
// pitch or a crash while the media library shuts down.
TEST(Program, OversizedWindowIsAVideoError) {
  for (int scale : {26, 52}) {
    SCOPED_TRACE(scale);
    DataTree tree;
    write_game(tree,
               "n = 0 GAME = { Init = function() end, Draw = function() end }\n"
               "function GAME:Think() n = n + 1 if n == 3 then error('ran') end end\n",
               "Render = { Resolution = { " + std::to_string(640 * scale) + " } }\n");
    ChildResult r = run_quillfane(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("SDL video error: ", 0), 0u) << r.err;
  }
}

} // namespace
