// The language's safe library parts inside the game states: require along the search
// path with a package.loaded of each state's own, and the subsets of debug and os
// (only what reads the stack or the clock). Each scenario runs in a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "game_host.h"
#include "main_loop.h"

namespace {

// The clock advances only through fake_delay, which keeps startup and the single tick independent
// of real time.
uint32_t fake_time = 0;
uint32_t fake_now(void) { return fake_time; }
void fake_delay(uint32_t millis) { fake_time += millis ? millis : 1; }

// Writes the config, the loading picture and the script, the files each scenario starts from. The
// script comes before the config in the parameters, and both are plain strings, so swapping them
// would still compile.
void write_game(const DataTree &tree, const std::string &init, const std::string &config) {
  tree.write("Config.lua", config);
  tree.write("data/Loading.bmp", make_bmp8(2, 2, std::string("\1\1\1\1", 4), {{0, 0, 0}, {255, 255, 255}}));
  tree.write("data/init.lua", init);
}

// Starts the game (both states run init.lua and Init) and runs one tick.
ChildResult start_game(const DataTree &tree) {
  // The engine starts in a forked child, so its global state and a fatal exit cannot reach the
  // test process, and the script's prints come back in ChildResult.
  return run_in_child(tree.root, [] {
    host_clock = HostClock{fake_now, fake_delay};
    LoopState loop = {};
    start_engine(&loop);
    run_tick(&loop);
  });
}

// Goes after a scenario's script, so the line numbers in that script's error messages do not move.
// The leading newline separates it from the script's last statement.
const char *const GAME_TABLE = "\nGAME = {Init = function() end, Think = function() end, Draw = function() end}\n";

TEST(GameModules, RequireFollowsTheSearchPathOncePerState) {
  DataTree tree;
  // The module prints when it runs. It is required twice in each state, yet the expected output
  // has its line once per state, which proves both the caching and that the states do not share
  // package.loaded.
  tree.write("data/lib/util.lua", R"(
local name = ...
print((CLIENT and "client" or "server") .. " runs " .. name)
local strings = require("lib.strings")
return {name = name, shout = strings.shout}
)");
  tree.write("data/lib/strings.lua", "return {shout = function(s) return s:upper() .. '!' end}");
  // The same module in three folders shows which one wins. The mod folder is searched first, then
  // base, data and wiidata, so the result is 'mod'; the modules that exist only in base or wiidata
  // show that the search goes on.
  tree.write("data/lib/where.lua", "return 'data'");
  tree.write("base/lib/where.lua", "return 'base'");
  tree.write("mymod/lib/where.lua", "return 'mod'");
  tree.write("base/lib/baseonly.lua", "return 'base only'");
  tree.write("wiidata/lib/last.lua", "return 'wiidata'");
  // This module requires itself while it is still loading, which must end in the loop error and
  // not in endless recursion.
  tree.write("data/lib/cycle.lua", "return require('lib.cycle')");
  tree.write("data/lib/bad.lua", "return {");
  // The errors are caught with pcall so that the script can go on. For lib.bad only the first line
  // is kept, which leaves the parser's own message out of the comparison.
  write_game(tree, std::string(R"(
local util = require("lib.util")
print(util.name, util.shout("hi"), require("lib.util") == util, package.loaded["lib.util"] == util)
print(require("lib.where"), require("lib.baseonly"), require("lib.last"))
print(pcall(require, "lib.cycle"))
local ok, bad = pcall(require, "lib.bad")
print(ok, bad:match("^[^\n]*"))
package.preload["made.up"] = function() return "preloaded" end
print(require("made.up"))
if CLIENT then print(select(2, pcall(require, "lib.nope"))) end
)") + GAME_TABLE,
             "Render = { Resolution = { 640, 480 } }\nModPath = 'mymod'\n");
  ChildResult r = start_game(tree);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string per_state =
      " runs lib.util\n"
      "lib.util\tHI!\ttrue\ttrue\n"
      "mod\tbase only\twiidata\n"
      "false\tdata/lib/cycle.lua:1: loop or previous error loading module 'lib.cycle'\n"
      "false\terror loading module 'lib.bad' from file 'lib/bad.lua':\n"
      "preloaded\n";
  // The missing module is tried in the client alone, so its list of places appears once. That list
  // fixes the full search order, beginning with package.preload and ending with the plain path.
  EXPECT_EQ(r.out, "client" + per_state +
                       "module 'lib.nope' not found:\n"
                       "\tno field package.preload['lib.nope']\n"
                       "\tno file 'mymod/lib/nope.lua'\n"
                       "\tno file 'base/lib/nope.lua'\n"
                       "\tno file 'data/lib/nope.lua'\n"
                       "\tno file 'wiidata/lib/nope.lua'\n"
                       "\tno file 'lib/nope.lua'\n"
                       "server" + per_state);
}

TEST(GameModules, AnUncaughtRequireErrorIsFatalWithTheStateLabel) {
  DataTree tree;
  // No GAME table is needed because the script stops at its first line. The config sets no
  // ModPath, so the list of tried files starts at base.
  write_game(tree, "require('gone')", "Render = { Resolution = { 640, 480 } }\n");
  ChildResult r = start_game(tree);
  EXPECT_EQ(r.exit_code, 1);
  // The client runs init.lua first, so the message carries its label. A search is used because the
  // error output may hold other text around it.
  EXPECT_NE(r.err.find("Client: data/init.lua:1: module 'gone' not found:\n\tno field package.preload['gone']\n"
                       "\tno file 'base/gone.lua'\n\tno file 'data/gone.lua'\n\tno file 'wiidata/gone.lua'\n"
                       "\tno file 'gone.lua'"),
            std::string::npos)
      << r.err;
}

// require takes the read rule of include: a module name that becomes a path out of
// the game's folder is refused, and a module file that is a link out is not read.
TEST(GameModules, RequireStaysInsideTheGameFolder) {
  DataTree tree;
  // The folder sits beside the tree and takes over its unique temporary name, so parallel runs do
  // not collide. DataTree removes only its own root, so this one has to be deleted separately.
  std::filesystem::path outside = tree.root.parent_path() / ("outside_" + tree.root.filename().string());
  std::filesystem::create_directories(outside);
  { std::ofstream(outside / "secret.lua") << "print('OUTSIDE WAS READ') return 1"; }
  std::filesystem::create_directories(tree.root / "data/lib");
  std::filesystem::create_symlink(outside / "secret.lua", tree.root / "data/lib/link.lua");
  // A path relative to the tree's root, which is the child's working directory: one step up and
  // into the sibling folder.
  const std::string escape = "../" + outside.filename().string() + "/secret";
  // Only the client makes the attempts, so the two refusals looked for below must come from the
  // two different names and not from one name tried in both states.
  write_game(tree, std::string("if CLIENT then\n") +
                       "  print(pcall(require, '" + escape + "'))\n"
                       "  print(pcall(require, '" + (outside / "secret").string() + "'))\n"
                       "  local ok, e = pcall(require, 'lib.link') print(ok, (e:match('^[^\\n]*')))\n"
                       "end\n" + GAME_TABLE,
             "Render = { Resolution = { 640, 480 } }\n");
  ChildResult r = start_game(tree);
  // The output is already captured in r, so the folder can go before the checks.
  std::filesystem::remove_all(outside);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The outside module prints this text when it runs, so its absence shows that none of the three
  // ways in loaded it.
  EXPECT_EQ(r.out.find("OUTSIDE WAS READ"), std::string::npos) << r.out;
  const std::string refused = "No reverse or absolute folder navigation please.";
  size_t first = r.out.find(refused);
  EXPECT_NE(first, std::string::npos) << r.out;
  // Searching from first + 1 demands a second refusal, one for the relative name and one for the
  // absolute one. If the first is missing, npos + 1 wraps to 0 and this check fails as well.
  EXPECT_NE(r.out.find(refused, first + 1), std::string::npos) << r.out;
  // The link has a harmless name, so it is not refused but reported as if no such file existed.
  EXPECT_NE(r.out.find("false\tmodule 'lib.link' not found:"), std::string::npos) << r.out;
}

// Both states have only the reading parts of debug and the clock of os.
TEST(GameModules, DebugAndOsAreSafeSubsets) {
  DataTree tree;
  write_game(tree, std::string(R"(
local function list(t, names)
  local out = {}
  for _, name in ipairs(names) do out[#out + 1] = name .. "=" .. type(t[name]) end
  return table.concat(out, " ")
end
local who = CLIENT and "client" or "server"
print(who, list(debug, {"traceback", "getinfo", "getlocal", "sethook", "gethook", "setlocal", "getupvalue",
  "setupvalue", "getmetatable", "setmetatable", "getregistry", "getfenv", "setfenv", "debug"}))
print(who, list(os, {"time", "clock", "date", "execute", "remove", "rename", "exit", "getenv", "tmpname",
  "setlocale", "difftime"}))
print(who, list(package, {"loaded", "preload", "loaders", "seeall", "path", "cpath", "loadlib"}))
local function probe() local secret = 42 return debug.getlocal(1, 1) end
print(who, probe())
print(who, debug.getinfo(1, "S").short_src, debug.traceback("trace"):gsub("\n.*", ""))
local _, trace = xpcall(function() error("oops") end, debug.traceback)
print(who, trace:match("^[^\n]*\n[^\n]*"))
print(who, os.time({year = 2000, month = 1, day = 1}) == os.time(os.date("*t", os.time({year = 2000, month = 1, day = 1}))),
  type(os.clock()), os.date("!%Y", 0))
)") + GAME_TABLE,
             "Render = { Resolution = { 640, 480 } }\n");
  ChildResult r = start_game(tree);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  // The states run one after the other, so the client's whole block precedes the server's.
  // Functions that must be absent are listed as nil, so one that slips in fails the comparison.
  // The 1 after trace is gsub's second result, its count of replacements.
  for (const char *who : {"client", "server"}) {
    std::string w = who;
    expected += w + "\ttraceback=function getinfo=function getlocal=function sethook=nil gethook=nil setlocal=nil "
                    "getupvalue=nil setupvalue=nil getmetatable=nil setmetatable=nil getregistry=nil getfenv=nil "
                    "setfenv=nil debug=nil\n" +
                w + "\ttime=function clock=function date=function execute=nil remove=nil rename=nil exit=nil "
                    "getenv=nil tmpname=nil setlocale=nil difftime=nil\n" +
                w + "\tloaded=table preload=table loaders=table seeall=function path=nil cpath=nil loadlib=nil\n" +
                w + "\tsecret\t42\n" +
                w + "\tdata/init.lua\ttrace\t1\n" +
                w + "\tdata/init.lua:16: oops\nstack traceback:\n" +
                w + "\ttrue\tnumber\t1970\n";
  }
  EXPECT_EQ(r.out, expected);
}

}  // namespace
