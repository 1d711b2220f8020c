// The developer's tools: tracebacks and hook names on standard error (Debug.Traceback),
// the error screen, the reload and screenshot keys, and the options --ticks and
// --screenshot and their errors.
#include "dev_tools.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <csignal>

#include "audio.h"
#include "command_line.h"
#include "demo_fixture.h"
#include "error_font.h"
#include "game_host.h"
#include "gfx.h"
#include "main_loop.h"

namespace {

// Two by two pixels, all of palette index 1, which is the white entry of the two colours given.
const std::string LOADING = make_bmp8(2, 2, std::string(4, '\1'), {{0, 0, 0}, {255, 255, 255}});

// Gives a tree the three files these games start from. Scripts that init.lua includes, such as
// where.lua, are added by the tests themselves, before the engine starts.
void write_game(const DataTree &tree, const std::string &init, const std::string &config) {
  tree.write("Config.lua", config);
  tree.write("data/Loading.bmp", LOADING);
  tree.write("data/init.lua", init);
}

// Starts the engine in a child with a clock that never runs late and runs ticks; before
// tick t, before_tick(t) may push events.
ChildResult run_ticks(const DataTree &tree, int ticks, const std::function<void(int)> &before_tick = nullptr,
                      const std::function<void()> &after = nullptr) {
  // The callbacks run inside the child, so what they print arrives in the result's `out`, together
  // with the prints of the game.
  return run_in_child(tree.root, [&] {
    host_clock = HostClock{fake_now, fake_delay};
    LoopState loop = {};
    start_engine(&loop);
    for (int tick = 1; tick <= ticks; tick++) {
      // Ticks count from 1, and the callback comes before run_tick, so an event pushed for tick 3
      // is waiting when tick 3 starts.
      if (before_tick) before_tick(tick);
      // A tick that ends the loop also ends the run: later ticks and `after` are skipped.
      if (!run_tick(&loop)) return;
    }
    if (after) after();
  });
}

// ---- tracebacks and hook names ---------------------------------------------------------

// An error three calls deep, raised in the hook and state that where.lua names.
const char *const FAILING_GAME = R"(local W = include("where.lua")
local function c() error("boom") end
local function b() c() end
local function a() b() end
local function fails(hook) return W[1] == hook and W[2] == (CLIENT and "client" or "server") end
GAME = {}
function GAME:Init() if fails("Init") then a() end end
function GAME:Think()
  if CLIENT then net.send("x") else net.send(1, "y") end
  if fails("Think") then a() end
end
function GAME:Draw(screen) if fails("Draw") then a() end end
function GAME:NetRecv() if fails("NetRecv") then a() end end
)";

// Each case needs a child of its own, since the first error ends the process. The game calls its
// functions as plain statements, not as `return b()`: a Lua tail call would drop the caller's
// level and the traceback would lose a line. Both states send a message in Think so that NetRecv
// has something to receive within the three ticks.
TEST(Traceback, NamesEveryLevelOfAnErrorInEachHook) {
  struct Case {
    const char *hook, *state, *label;
    int line; // of the hook's call of a()
  } cases[] = {
      {"Init", "client", "Client", 7},    {"Init", "server", "Server", 7},    {"Think", "client", "Client", 10},
      {"Think", "server", "Server", 10},  {"Draw", "client", "Client", 12},   {"NetRecv", "client", "Client", 13},
      {"NetRecv", "server", "Server", 13},
  };
  for (const Case &c : cases) {
    DataTree tree;
    write_game(tree, FAILING_GAME, "Debug = { Traceback = true }");
    // The script compares this pair with the running hook and state. With {'Think', 'server'},
    // `fails` is true just in the server's Think, and all other hooks return normally.
    tree.write("data/where.lua", std::string("return {'") + c.hook + "', '" + c.state + "'}");
    ChildResult r = run_ticks(tree, 3);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string(c.label) + ": data/init.lua:2: boom\n"
                     "stack traceback:\n"
                     "\t[C]: in function 'error'\n"
                     "\tdata/init.lua:2: in function 'c'\n"
                     "\tdata/init.lua:3: in function 'b'\n"
                     "\tdata/init.lua:4: in function 'a'\n"
                     "\tdata/init.lua:" + std::to_string(c.line) + ": in function 'GAME." + c.hook + "'\n")
        << c.hook << " in the " << c.state;
  }
}

// The same failing game with an empty Config.lua. The comparison is exact, so neither a traceback
// nor a line break may follow the message.
TEST(Traceback, WithoutDebugTheMessageIsTheSameAsEver) {
  DataTree tree;
  write_game(tree, FAILING_GAME, "");
  tree.write("data/where.lua", "return {'Think', 'server'}");
  ChildResult r = run_ticks(tree, 3);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Server: data/init.lua:2: boom");
}

// The traceback ends at the outermost script level, however the host came in: the
// host's own levels below it (its start-up step, the include of init.lua) are left out.
TEST(Traceback, ShowsTheScriptsLevelsDownToTheOutermost) {
  struct Case {
    const char *init, *a, *traceback;
  } cases[] = {
      {"include('a.lua')", "\ninclude('b.lua')",
       "\tdata/b.lua:2: in main chunk\n"
       "\t[C]: in function 'include'\n"
       "\tdata/a.lua:2: in main chunk\n"
       "\t[C]: in function 'include'\n"
       "\tdata/init.lua:1: in main chunk\n"},
      {"local function f() include('b.lua') end\nf()", "",
       "\tdata/b.lua:2: in main chunk\n"
       "\t[C]: in function 'include'\n"
       "\tdata/init.lua:1: in function 'f'\n"
       "\tdata/init.lua:2: in main chunk\n"},
      {"GAME = { Init = function() end, Think = function() include('a.lua') end }", "include('b.lua')",
       "\tdata/b.lua:2: in main chunk\n"
       "\t[C]: in function 'include'\n"
       "\tdata/a.lua:1: in main chunk\n"
       "\t[C]: in function 'include'\n"
       "\tdata/init.lua:1: in function 'GAME.Think'\n"},
  };
  for (const Case &c : cases) {
    DataTree tree;
    write_game(tree, c.init, "Debug = { Traceback = true }");
    tree.write("data/a.lua", c.a);
    tree.write("data/b.lua", "local t = nil\nreturn t.x");
    // One tick is enough: the first two cases fail while init.lua is loading, the third in the
    // first Think. The client comes first in both, hence the "Client" label in the expected text.
    ChildResult r = run_ticks(tree, 1);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("Client: data/b.lua:2: attempt to index local 't' (a nil value)\n"
                                 "stack traceback:\n") + c.traceback)
        << c.init;
  }
}

// The first three cases tell a missing hook from a value that is not a function; the fourth keeps
// Lua's bare message when there is no Debug table. The last two fix how the setting is read: the
// string 'yes' turns the mode on, `false` leaves it off. A missing Init shows up at the start, a
// missing Think in the first tick.
TEST(Traceback, AMissingHookIsNamedInDeveloperModeOnly) {
  struct Case {
    const char *game, *config, *message;
  } cases[] = {
      {"GAME = { Init = function() end }", "Debug = { Traceback = true }", "Client: GAME.Think is missing (a nil value)"},
      {"GAME = { Init = function() end, Think = 5 }", "Debug = { Traceback = true }",
       "Client: GAME.Think is not a function (a number value)"},
      {"GAME = { Think = function() end }", "Debug = { Traceback = true }", "Client: GAME.Init is missing (a nil value)"},
      {"GAME = { Init = function() end }", "", "Client: attempt to call a nil value"},
      {"GAME = { Init = function() end }", "Debug = { Traceback = 'yes' }", "Client: GAME.Think is missing (a nil value)"},
      {"GAME = { Init = function() end }", "Debug = { Traceback = false }", "Client: attempt to call a nil value"},
  };
  for (const Case &c : cases) {
    DataTree tree;
    write_game(tree, c.game, c.config);
    ChildResult r = run_ticks(tree, 1);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.message) << c.game << " with " << c.config;
  }
}

// A stack that ran away: the handler runs on the full stack and must neither change
// the message nor print thousands of levels.
TEST(Traceback, AStackOverflowKeepsItsMessageAndAShortTraceback) {
  DataTree tree;
  // The addition in `1 + f()` matters: `return f()` would be a tail call, which uses no new stack
  // level, and the script would loop for ever instead of overflowing.
  write_game(tree, "local function f() return 1 + f() end\nGAME = { Init = function() f() end }",
             "Debug = { Traceback = true }");
  ChildResult r = run_ticks(tree, 1);
  EXPECT_EQ(r.exit_code, 1);
  // Searching backwards from position 0 can match only at the very start, so this is a test of the
  // prefix. The levels that follow are left open.
  EXPECT_EQ(r.err.rfind("Client: data/init.lua:1: stack overflow\nstack traceback:\n", 0), 0u) << r.err.substr(0, 300);
  // Lua's own mark for levels left out of the middle of a long traceback.
  EXPECT_NE(r.err.find("\n\t...\n"), std::string::npos);
  EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 30);
}

// ---- the error screen ---------------------------------------------------------------------

TEST(ErrorScreen, WrapsTheMessageAndTheTracebackToTheWindow) {
  // Twice the window size doubles the dot, so the characters grow while the wrapping stays the
  // same.
  ErrorScreenLayout small = error_screen_layout(640, 480), large = error_screen_layout(1280, 960);
  EXPECT_EQ(small.columns, large.columns); // the same text per line at every scale
  EXPECT_EQ(large.dot, 2);
  // The second case wraps at 9 columns. "Server: one" would take 11, so the line breaks at the
  // space; "traceback:" has 10 characters and no space, so it is cut after the ninth and ":"
  // stands alone. The tab becomes two spaces, which makes "  x.lua:1" exactly 9 wide. The third
  // case shows that a null traceback counts as none, that an empty line inside the message stays,
  // and that a line break at its end adds no line. The closing hint is not wrapped, even at 4
  // columns.
  struct Case {
    const char *message, *traceback;
    int columns;
    std::vector<std::string> lines;
  } cases[] = {
      {"Client: boom", "", 40, {"Client: boom", "", "Press Escape or Enter to close."}},
      {"Server: one two three", "stack traceback:\n\tx.lua:1: in main chunk", 9,
       {"Server:", "one two", "three", "", "stack", "traceback", ":", "  x.lua:1", ": in main", "chunk", "",
        "Press Escape or Enter to close."}},
      {"abcdefghij\n\nk\n", nullptr, 4, {"abcd", "efgh", "ij", "", "k", "", "Press Escape or Enter to close."}},
  };
  for (const Case &c : cases) EXPECT_EQ(error_screen_lines(c.message, c.traceback, c.columns), c.lines) << c.message;
}

// The masks give 0xRRGGBB pixels of 32 bits without alpha, the layout that pixel_at reads. The
// caller frees the surface.
SDL_Surface *new_surface(int w, int h) { return SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0xFF0000, 0xFF00, 0xFF, 0); }

// For 32-bit surfaces only, and without a check of the bounds. The pitch is in bytes, so it is
// divided by 4 to count pixels: with a pitch of 2560, the pixel at x 3, y 2 has the index 2 * 2560
// / 4 + 3 = 1283.
Uint32 pixel_at(SDL_Surface *s, int x, int y) { return ((Uint32 *)s->pixels)[y * s->pitch / 4 + x]; }

// Whether line `row` of screen shows text: in every character cell, the pixels of
// the glyph (drawn alone) have ink, all others the background (the corner's colour).
bool shows_line(SDL_Surface *screen, const ErrorScreenLayout &layout, int row, const std::string &text) {
  // Taken from the screen itself, so the comparison does not depend on which colours the error
  // screen uses. It relies on the corner lying outside the text.
  Uint32 background = pixel_at(screen, 0, 0);
  // One cell in size and reused for all characters of the text.
  SDL_Surface *glyph = new_surface(layout.cell_w, layout.cell_h);
  bool same = true;
  for (size_t i = 0; i < text.size() && same; i++) {
    // Wipes the previous character; its ink would otherwise count as part of this one.
    SDL_FillRect(glyph, nullptr, 0);
    error_font_draw(glyph, text.substr(i, 1).c_str(), 0, 0, layout.dot, 0xFFFFFF);
    // The cell's corner on the screen: character 2 of row 3 starts at margin + 2 * cell_w, margin
    // + 3 * cell_h.
    int x0 = layout.margin + (int)i * layout.cell_w, y0 = layout.margin + row * layout.cell_h;
    for (int y = 0; y < layout.cell_h && same; y++)
      for (int x = 0; x < layout.cell_w && same; x++)
        same = (pixel_at(glyph, x, y) != 0) == (pixel_at(screen, x0 + x, y0 + y) != background);
  }
  SDL_FreeSurface(glyph);
  // Cells after the end of the text are not looked at, so a longer line that begins with it passes
  // too, and an empty text is true for any row.
  return same;
}

// Long enough for two rows at the columns of a 640 pixel window; the row numbers in the next test
// count on that.
const char *const LONG_MESSAGE = "Client: data/init.lua:2: something went wrong in a message long enough that it "
                                 "has to wrap onto a second line";
const char *const TRACEBACK = "stack traceback:\n\t[C]: in function 'error'";

TEST(ErrorScreen, ShowsTheMessageAndTracebackOnTheSurfaceItDraws) {
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
  // Both sizes have the same number of columns, so the seven lines below hold for both and only
  // the dot differs.
  for (int scale : {1, 2}) {
    SDL_Surface *screen = new_surface(640 * scale, 480 * scale);
    draw_error_screen(screen, LONG_MESSAGE, TRACEBACK);
    ErrorScreenLayout layout = error_screen_layout(screen->w, screen->h);
    std::vector<std::string> lines = error_screen_lines(LONG_MESSAGE, TRACEBACK, layout.columns);
    // Two rows of message, a blank, two of traceback, a blank and the closing hint.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4], "  [C]: in function 'error'");
    // Rows 2 and 5 are the blank ones; shows_line would accept them whatever was drawn there.
    for (int row : {0, 1, 3, 4, 6}) EXPECT_TRUE(shows_line(screen, layout, row, lines[row])) << row << " at " << scale;
    // The counter-check: the second line's text must not match the first row, which shows that
    // shows_line can fail.
    EXPECT_FALSE(shows_line(screen, layout, 0, lines[1]));
    SDL_FreeSurface(screen);
  }
  SDL_Quit();
}

// At exit, before the shutdown handler closes the window (at-exit handlers run last
// registered first): the window as the player sees it, saved for the parent.
void save_window_at_exit(void) { SDL_SaveBMP(SDL_GetVideoSurface(), "window.bmp"); }

TEST(ErrorScreen, AFatalScriptErrorDrawsItAndDoesNotWaitUnderTheDummyDriver) {
  DataTree tree;
  write_game(tree, "GAME = { Init = function() end,\n Think = function() error('boom') end }", "");
  ChildResult r = run_in_child(tree.root, [] {
    alarm(20); // a screen that waits would end here with SIGALRM
    host_clock = HostClock{fake_now, fake_delay};
    LoopState loop = {};
    start_engine(&loop);
    // Must stay after start_engine: registered earlier, it would run after the shutdown handler
    // and find no window to save.
    atexit(save_window_at_exit);
    // Not expected to return: the error in Think leaves through exit with code 1, and that runs
    // the at-exit handlers.
    run_tick(&loop);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Client: data/init.lua:2: boom");
  SDL_Surface *window = SDL_LoadBMP(tree.path("window.bmp").c_str());
  ASSERT_NE(window, nullptr);
  // Serves only to lend its pixel format: the loaded picture may have another depth, and pixel_at
  // needs 32 bits.
  SDL_Surface *format = new_surface(1, 1);
  SDL_Surface *shown = SDL_ConvertSurface(window, format->format, SDL_SWSURFACE);
  SDL_FreeSurface(format);
  ErrorScreenLayout layout = error_screen_layout(shown->w, shown->h);
  // The short message fills one row, so the blank is row 1 and the traceback starts at row 2.
  EXPECT_TRUE(shows_line(shown, layout, 0, "Client: data/init.lua:2: boom"));
  EXPECT_TRUE(shows_line(shown, layout, 2, "stack traceback:"));
  EXPECT_TRUE(shows_line(shown, layout, 3, "  [C]: in function 'error'"));
  SDL_FreeSurface(shown);
  SDL_FreeSurface(window);
}

// The cases put keys that must not close the screen, a and space, before one that does.
// wait_for_dismissal is called directly, because the fatal path does not wait under the dummy
// driver.
TEST(ErrorScreen, WaitsForEscapeEnterOrClose) {
  struct Case {
    std::vector<std::pair<Uint8, SDLKey>> keys; // pushed while it waits; quit for SDL_QUIT
  } cases[] = {
      {{{SDL_KEYDOWN, SDLK_a}, {SDL_KEYUP, SDLK_a}, {SDL_KEYDOWN, SDLK_RETURN}}},
      {{{SDL_KEYDOWN, SDLK_ESCAPE}}},
      {{{SDL_KEYDOWN, SDLK_SPACE}, {SDL_QUIT, SDLK_UNKNOWN}}},
  };
  for (const Case &c : cases) {
    DataTree tree;
    ChildResult r = run_in_child(tree.root, [&] {
      // Ends the child if the wait never does; its output is then empty and the comparison below
      // fails.
      alarm(20);
      SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER);
      SDL_SetVideoMode(64, 48, 32, 0);
      EXPECT_FALSE(error_screen_waits()); // the dummy driver
      // Pending before the wait: dropped, or the screen would close at once.
      push_key(SDL_KEYDOWN, SDLK_RETURN);
      // Static, because the timer takes a plain function pointer: the lambda can capture nothing
      // and reaches the case and the flag this way.
      static const Case *keys;
      static bool all_pushed;
      keys = &c;
      all_pushed = false;
      // The delay lets the wait begin and drop the pending Return before the case's own keys
      // arrive; keys pushed at once would be dropped with it. Returning 0 keeps the timer from
      // firing again.
      SDL_AddTimer(100, [](Uint32, void *) -> Uint32 {
        for (auto [type, sym] : keys->keys) {
          // A quit event has no key, so the key in this pair is just a filler.
          if (type == SDL_QUIT) {
            SDL_Event quit = {};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
          } else {
            push_key(type, sym);
          }
        }
        all_pushed = true;
        return 0;
      }, nullptr);
      wait_for_dismissal();
      // If the stale Return had closed the screen, the flag would still be false here.
      printf(all_pushed ? "closed after the keys\n" : "closed too early\n");
    });
    EXPECT_EQ(r.out, "closed after the keys\n") << r.err;
  }
}

// ---- the reload and screenshot keys -----------------------------------------------------

// Counts its start-ups in a file, and writes a log file that it never closes: only
// closing the state (the file's finaliser) flushes it.
const char *const RELOADED_GAME = R"(
local who = CLIENT and "client" or "server"
local starts = 1
if io.exists(who .. "-starts") then
  local f = io.open(who .. "-starts", IO.READ) starts = f:getnum(1) + 1 f:close()
end
local f = io.open(who .. "-starts", IO.WRITE) f:putnum(starts, 1) f:close()
log = io.open(who .. "-log-" .. starts .. ".txt", IO.WRITE)
log:putstr("start " .. starts)
GAME = {}
function GAME:Init()
  print(who .. " init " .. starts)
  if CLIENT and starts == 1 then snd.music("tone", true) snd.noise(false) end
end
function GAME:Think() if CLIENT and input.buttons ~= 0 then print("button seen") end end
function GAME:Draw(screen) end
)";

TEST(DeveloperKeys, ReloadRebuildsBothStatesFromTheFilesOnDisk) {
  DataTree tree;
  // F5 is the reload key and also bound to a game button. The expected output has no "button
  // seen", so the press must not reach the game as a button.
  write_game(tree, RELOADED_GAME, "Debug = { ReloadKey = KEY.F5 }\nKeyboard = { [KEY.F5] = BTN.OK }");
  std::filesystem::create_directories(tree.root / "data/Music");
  std::filesystem::copy(std::filesystem::path(__FILE__).parent_path() / "data/tone.ogg", tree.root / "data/Music/tone.ogg");
  ChildResult r = run_ticks(tree, 6, [&](int tick) {
    // Tick 2 shows that the sounds started by the client's first Init are really playing; without
    // this, "off" after the reload would prove nothing. Channel -1 asks about all mixer channels.
    if (tick == 2) printf("music %s, noise %s\n", Mix_PlayingMusic() ? "on" : "off", Mix_Playing(-1) ? "on" : "off");
    if (tick == 3) {
      push_key(SDL_KEYDOWN, SDLK_F5);
      push_key(SDL_KEYUP, SDLK_F5);
    }
    if (tick == 5) {
      // "start 1" can be read here only if the first pair of states was closed, as the script
      // itself neither flushes nor closes its log.
      printf("logs %s, %s\n", read_whole_file("base/client-log-1.txt").c_str(),
             read_whole_file("base/server-log-1.txt").c_str());
      // Asks both the engine's own record and the mixer. The game starts sound only on its first
      // start-up, so nothing after the reload could have turned it on again.
      printf("music %s, noise %s\n", audio.music || Mix_PlayingMusic() ? "on" : "off",
             audio.noise || Mix_Playing(-1) ? "on" : "off");
      fflush(stdout);
      // Changed on disk before the second press: the reload reads the new file.
      tree.write("data/init.lua", std::string("print(CLIENT and 'new client' or 'new server')") + RELOADED_GAME);
      push_key(SDL_KEYDOWN, SDLK_F5);
    }
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The start counts, kept in files, show that each press rebuilds both states once. The client is
  // loaded and initialised before the server is loaded, and "new client" and "new server" come
  // from the text put in front of the script at tick 5.
  EXPECT_EQ(r.out, "client init 1\nserver init 1\nmusic on, noise on\nclient init 2\nserver init 2\n"
                   "logs start 1, start 1\nmusic off, noise off\nnew client\nclient init 3\nnew server\nserver init 3\n");
}

// The game starts well and is broken on disk at tick 2, so the error can come only from the
// reload. Debug is set but without Traceback, so the message stands alone.
TEST(DeveloperKeys, AnErrorDuringTheReloadIsFatal) {
  DataTree tree;
  write_game(tree, "GAME = { Init = function() end, Think = function() end, Draw = function() end }",
             "Debug = { ReloadKey = KEY.R }");
  ChildResult r = run_ticks(tree, 3, [&](int tick) {
    if (tick != 2) return;
    tree.write("data/init.lua", "error('broken on disk')");
    push_key(SDL_KEYDOWN, SDLK_r);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Client: data/init.lua:1: broken on disk");
}

TEST(DeveloperKeys, ScreenshotKeySavesTheWindowUnderTheNextFreeNumber) {
  DataTree tree;
  write_game(tree, "GAME = { Init = function() end, Think = function() end, Draw = function() end }",
             "Render = { Resolution = { 1280, 960 } }\nDebug = { ScreenshotKey = KEY.F12 }");
  // Occupies number 2: the press in tick 2 takes 0001, and the one in tick 3 has to pass over 0002
  // to 0003. The text lets the test see that the file was not overwritten.
  tree.write("base/screenshot-0002.bmp", "taken before");
  ChildResult r = run_ticks(tree, 4, [](int tick) {
    if (tick == 2 || tick == 3) push_key(SDL_KEYDOWN, SDLK_F12);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "base/screenshot-0001.bmp\nbase/screenshot-0003.bmp\n");
  EXPECT_EQ(read_whole_file(tree.path("base/screenshot-0002.bmp")), "taken before");
  for (const char *name : {"base/screenshot-0001.bmp", "base/screenshot-0003.bmp"}) {
    SDL_Surface *shot = SDL_LoadBMP(tree.path(name).c_str());
    ASSERT_NE(shot, nullptr) << name;
    // The size set in Render.Resolution, not a fixed 640 by 480.
    EXPECT_EQ(shot->w, 1280);
    EXPECT_EQ(shot->h, 960);
    SDL_FreeSurface(shot);
  }
}

// ---- options ------------------------------------------------------------------------------

// Draws its picture at a place that moves with the tick, so every frame differs.
const char *const MOVING_GAME = R"(
local t = 0
GAME = {}
function GAME:Init() if CLIENT then pic = pbm.load("Loading") end end
function GAME:Think() t = t + 1 end
function GAME:Draw(screen) screen.clear() screen.draw(pic, nil, { t * 4, 10 }) end
)";

TEST(Options, ScreenshotSavesTheScreenOfThatTick) {
  DataTree tree;
  write_game(tree, MOVING_GAME, "Render = { Resolution = { 1280, 960 } }");
  ChildResult r = run_in_child(tree.root, [] {
    // Laid out like main's arguments: the program name first and a null at the end, which the
    // count of 5 leaves out. The option is given twice, and both shots must be kept.
    char *argv[] = {(char *)"quillfane", (char *)"--screenshot", (char *)"3:three.bmp", (char *)"--screenshot",
                    (char *)"5:shots/five.bmp", nullptr};
    std::filesystem::create_directory("shots");
    // Returning prints nothing, so a refused command line fails the comparison of the output.
    if (parse_command_line(5, argv, stdout, stderr) != COMMAND_LINE_RUN) return;
    host_clock = HostClock{fake_now, fake_delay};
    LoopState loop = {};
    start_engine(&loop);
    for (int tick = 1; tick <= 6; tick++) {
      run_tick(&loop);
      // Right after the tick, the back buffer still holds its frame.
      const char *file = tick == 3 ? "three.bmp" : tick == 5 ? "shots/five.bmp" : nullptr;
      // Loaded straight after its tick, so the file has to be complete by the time run_tick
      // returns.
      SDL_Surface *shot = file ? SDL_LoadBMP(file) : nullptr;
      if (!file) continue;
      SDL_Surface *screen = back_buffer();
      // Brought into the back buffer's pixel format so that the rows can be compared as bytes. A
      // file that could not be loaded leaves this null and is reported as "differs".
      SDL_Surface *same = shot ? SDL_ConvertSurface(shot, screen->format, SDL_SWSURFACE) : nullptr;
      bool equal = same && same->w == screen->w && same->h == screen->h;
      // Row by row, since the two pitches may differ; the 4 bytes a pixel rely on a 32-bit back
      // buffer.
      for (int y = 0; equal && y < screen->h; y++)
        equal = memcmp((char *)same->pixels + y * same->pitch, (char *)screen->pixels + y * screen->pitch,
                       (size_t)screen->w * 4) == 0;
      printf("%s %s\n", file, equal ? "equal" : "differs");
      if (same) SDL_FreeSurface(same);
      if (shot) SDL_FreeSurface(shot);
    }
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "three.bmp equal\nshots/five.bmp equal\n");
  // The picture moves by 4 a tick, so two equal files would mean that both shots hold the same
  // frame.
  EXPECT_TRUE(read_whole_file(tree.path("three.bmp")) != read_whole_file(tree.path("shots/five.bmp")));
}

TEST(Options, TicksEndsTheProgramWithExitCodeZeroAfterTheShutdown) {
  DataTree tree;
  write_game(tree, R"(
n = 0
log = io.open("log.txt", IO.WRITE)
GAME = { Init = function() end, Draw = function() end }
function GAME:Think() if CLIENT then n = n + 1 log:putstr("tick " .. n .. "\n") end end
)", "");
  // Runs the program itself, so the option, the end of the loop and the shutdown are tested
  // together.
  ChildResult r = run_quillfane_with(tree.root, {"--ticks", "5"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The log was closed by the shutdown (the state's finaliser), after the fifth tick.
  EXPECT_EQ(read_whole_file(tree.path("base/log.txt")), "tick 1\ntick 2\ntick 3\ntick 4\ntick 5\n");
}

// "--tick" shows that shortened names are refused, "--ticks=-3" that a value may also follow an
// equals sign. 4294967296 is 2^32, one more than 32 unsigned bits hold: it must be an error, not
// wrap round to 0. In the last case each option is fine alone and only the pair is refused.
TEST(Options, UnknownOptionsAndBadValuesAreOneLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--tick", "5"}, "quillfane: unknown option '--tick' (see --help)\n"},
      {{"game"}, "quillfane: unknown option 'game' (see --help)\n"},
      {{"--ticks"}, "quillfane: --ticks needs a value (N)\n"},
      {{"--ticks", "0"}, "quillfane: --ticks needs a whole number of ticks from 1 up, not '0'\n"},
      {{"--ticks=-3"}, "quillfane: --ticks needs a whole number of ticks from 1 up, not '-3'\n"},
      {{"--ticks", "12x"}, "quillfane: --ticks needs a whole number of ticks from 1 up, not '12x'\n"},
      {{"--ticks", "4294967296"}, "quillfane: --ticks needs a whole number of ticks from 1 up, not '4294967296'\n"},
      {{"--screenshot", "shot.bmp"},
       "quillfane: --screenshot needs TICK:FILE, a tick from 1 up and a file name, not 'shot.bmp'\n"},
      {{"--screenshot", "3:"}, "quillfane: --screenshot needs TICK:FILE, a tick from 1 up and a file name, not '3:'\n"},
      {{"--record="}, "quillfane: --record needs a file name, not ''\n"},
      {{"--help=all"}, "quillfane: --help takes no value\n"},
      {{"--record", "a", "--replay", "b"}, "quillfane: --record and --replay cannot be used together\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> words = {"quillfane"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // These point into `words`, which therefore must not change until the parser has returned.
    for (std::string &word : words) argv.push_back(word.data());
    char *text = nullptr;
    size_t size = 0;
    FILE *err = open_memstream(&text, &size);
    EXPECT_EQ(parse_command_line((int)argv.size(), argv.data(), stdout, err), COMMAND_LINE_ERROR) << c.error;
    // The stream's text and size are certain only after a flush or close, so this comes before
    // they are read. The buffer then belongs to the test, which frees it.
    fclose(err);
    EXPECT_EQ(std::string(text, size), c.error);
    free(text);
  }
  // The program itself: exit code 2, nothing started.
  DataTree tree;
  ChildResult r = run_quillfane_with(tree.root, {"--ticks", "none"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quillfane: --ticks needs a whole number of ticks from 1 up, not 'none'\n");
  // A well-formed option whose file is missing ends the same way as a bad value: one line and exit
  // code 2.
  r = run_quillfane_with(tree.root, {"--replay", "missing.rec"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quillfane: missing.rec cannot be read\n");
}

// --help wins over the --ticks before it: the list goes to standard output and the exit code is 0.
// The spaces around each option in the search make it match a whole entry of the list, not a part
// of a longer one.
TEST(Options, HelpListsEveryOption) {
  DataTree tree;
  ChildResult r = run_quillfane_with(tree.root, {"--ticks", "3", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char *option : {"--ticks N", "--screenshot TICK:FILE", "--record FILE", "--replay FILE", "--help"})
    EXPECT_NE(r.out.find(std::string("  ") + option + " "), std::string::npos) << option;
  EXPECT_EQ(r.err, "");
}

} // namespace
