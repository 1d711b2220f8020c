// The debug interface of the host API: stack levels, activation records with names,
// lost tail calls, locals and temporaries, active lines, and hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

namespace {

// What a probe saw of one stack level.
struct Level {
  std::string what, source, short_src, name, namewhat;
  int currentline, linedefined, lastlinedefined, nups;
};

std::vector<Level> seen;
std::vector<std::string> locals;

std::string text(const char *s) { return s ? s : "(null)"; }

// Records every level of the stack as lua_getinfo describes it.
int probe(lua_State *L) {
  seen.clear();
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar); level++) {
    EXPECT_EQ(lua_getinfo(L, "nSlu", &ar), 1);
    seen.push_back({text(ar.what), text(ar.source), ar.short_src, text(ar.name), text(ar.namewhat), ar.currentline,
                    ar.linedefined, ar.lastlinedefined, ar.nups});
  }
  return 0;
}

// Lists the slot names of the caller and sets its first local to 100.
int probe_locals(lua_State *L) {
  locals.clear();
  lua_Debug ar;
  EXPECT_EQ(lua_getstack(L, 1, &ar), 1);
  int top = lua_gettop(L);
  for (int n = 1;; n++) {
    const char *name = lua_getlocal(L, &ar, n);
    if (name == nullptr) break;
    locals.push_back(name);
    lua_pop(L, 1);
  }
  EXPECT_EQ(lua_gettop(L), top);
  lua_pushnumber(L, 100);
  EXPECT_STREQ(lua_setlocal(L, &ar, 1), "a");
  lua_pushnumber(L, 5);
  EXPECT_EQ(lua_setlocal(L, &ar, 99), nullptr);  // no such slot: popped, nothing stored
  EXPECT_EQ(lua_gettop(L), top);
  return 0;
}

}  // namespace

class DebugApi : public ::testing::Test {
 protected:
  lua_State *L = nullptr;
  void SetUp() override {
    L = luaL_newstate();
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
    lua_register(L, "probe", probe);
    lua_register(L, "probe_locals", probe_locals);
  }
  void TearDown() override { lua_close(L); }

  void run(const char *src, const char *name = "=s") {
    ASSERT_EQ(luaL_loadbuffer(L, src, strlen(src), name), 0) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);
  }
};

TEST_F(DebugApi, LevelsDescribeEachFrame) {
  run("local up = 1\n"
      "local function f()\n"
      "  local a = up\n"
      "  probe()\n"
      "  return a\n"
      "end\n"
      "f()\n");
  ASSERT_EQ(seen.size(), 3u);
  const Level &c = seen[0];
  EXPECT_EQ(c.what, "C");
  EXPECT_EQ(c.source, "=[C]");
  EXPECT_EQ(c.short_src, "[C]");
  EXPECT_EQ(c.currentline, -1);
  EXPECT_EQ(c.linedefined, -1);
  EXPECT_EQ(c.name, "probe");
  EXPECT_EQ(c.namewhat, "global");

  const Level &f = seen[1];
  EXPECT_EQ(f.what, "Lua");
  EXPECT_EQ(f.source, "=s");
  EXPECT_EQ(f.short_src, "s");
  EXPECT_EQ(f.currentline, 4);
  EXPECT_EQ(f.linedefined, 2);
  EXPECT_EQ(f.lastlinedefined, 6);
  EXPECT_EQ(f.nups, 1);
  EXPECT_EQ(f.name, "f");
  EXPECT_EQ(f.namewhat, "local");

  const Level &main = seen[2];
  EXPECT_EQ(main.what, "main");
  EXPECT_EQ(main.currentline, 7);
  EXPECT_EQ(main.linedefined, 0);
  EXPECT_EQ(main.name, "(null)");  // called from the host: no calling instruction
  EXPECT_EQ(main.namewhat, "");
}

TEST_F(DebugApi, NamesOfCalledFunctions) {
  struct Case {
    const char *src;
    const char *name, *namewhat;
  } cases[] = {
      {"local t = {m = probe} t.m()", "m", "field"},
      {"local t = {m = probe} t:m()", "m", "method"},
      {"local g = probe g()", "g", "local"},
      {"local g = probe local function f() g() end f()", "g", "upvalue"},
      {"probe()", "probe", "global"},
      {"local t = {probe} t[1]()", "?", "field"},
      {"for _ in probe do end", "(for generator)", "local"},
  };
  for (const Case &c : cases) {
    run(c.src);
    ASSERT_FALSE(seen.empty()) << c.src;
    EXPECT_EQ(seen[0].name, c.name) << c.src;
    EXPECT_EQ(seen[0].namewhat, c.namewhat) << c.src;
  }
}

TEST_F(DebugApi, TailCallsLeaveALostLevel) {
  run("local function g()\n"
      "  probe()\n"
      "end\n"
      "local function f() return g() end\n"
      "f()\n");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].what, "Lua");
  EXPECT_EQ(seen[1].currentline, 2);
  EXPECT_EQ(seen[1].name, "(null)");  // g replaced f's record: its caller is unknown
  EXPECT_EQ(seen[1].namewhat, "");
  const Level &lost = seen[2];
  EXPECT_EQ(lost.what, "tail");
  EXPECT_EQ(lost.source, "=(tail call)");
  EXPECT_EQ(lost.short_src, "(tail call)");
  EXPECT_EQ(lost.currentline, -1);
  EXPECT_EQ(lost.linedefined, -1);
  EXPECT_EQ(lost.name, "");
  EXPECT_EQ(lost.nups, 0);
  EXPECT_EQ(seen[3].what, "main");
}

// Only levels from 0 up exist; a negative one is not a lost tail call.
TEST_F(DebugApi, NegativeLevelsDoNotExist) {
  lua_register(L, "negative_levels", [](lua_State *L) {
    lua_Debug ar;
    lua_pushboolean(L, lua_getstack(L, -1, &ar) == 0 && lua_getstack(L, -2, &ar) == 0 && lua_getstack(L, 0, &ar) == 1);
    return 1;
  });
  run("local function f() return negative_levels() end\n"
      "ok = f()\n");
  lua_getglobal(L, "ok");
  EXPECT_TRUE(lua_toboolean(L, -1));
}

TEST_F(DebugApi, LocalsTemporariesAndSetLocal) {
  run("local function f(a, b)\n"
      "  local c = a + b\n"
      "  local t = {a, b, probe_locals()}\n"
      "  return a\n"
      "end\n"
      "result = f(1, 2)\n");
  // a, b, c are locals; the table and its two items wait in temporaries.
  EXPECT_EQ(locals, (std::vector<std::string>{"a", "b", "c", "(*temporary)", "(*temporary)", "(*temporary)"}));
  lua_getglobal(L, "result");
  EXPECT_EQ(lua_tonumber(L, -1), 100);
}

TEST_F(DebugApi, InfoOfAFunctionValue) {
  run("function target(x)\n"
      "  local y = x\n"
      "\n"
      "  return y\n"
      "end\n");
  lua_getglobal(L, "target");
  lua_pushvalue(L, -1);
  lua_Debug ar;
  EXPECT_EQ(lua_getinfo(L, ">SLf", &ar), 1);
  EXPECT_EQ(std::string(ar.what), "Lua");
  EXPECT_EQ(ar.linedefined, 1);
  EXPECT_EQ(ar.lastlinedefined, 5);
  // Pushed: the function, then the table of lines that carry code.
  ASSERT_EQ(lua_gettop(L), 3);
  EXPECT_TRUE(lua_rawequal(L, 1, 2));
  ASSERT_TRUE(lua_istable(L, 3));
  std::vector<int> lines;
  lua_pushnil(L);
  while (lua_next(L, 3)) {
    EXPECT_TRUE(lua_toboolean(L, -1));
    lines.push_back(static_cast<int>(lua_tonumber(L, -2)));
    lua_pop(L, 1);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<int>{2, 4, 5}));
  lua_settop(L, 0);

  // Native functions have no lines; an unknown option fails but the rest is served.
  lua_pushcfunction(L, probe);
  EXPECT_EQ(lua_getinfo(L, ">SLx", &ar), 0);
  EXPECT_EQ(std::string(ar.what), "C");
  EXPECT_TRUE(lua_isnil(L, -1));
}

namespace {
std::vector<int> hook_lines;
int hook_counts = 0;
void line_hook(lua_State *, lua_Debug *ar) {
  if (ar->event == LUA_HOOKLINE) {
    hook_lines.push_back(ar->currentline);
  } else if (ar->event == LUA_HOOKCOUNT) {
    hook_counts++;
  }
}
}  // namespace

TEST_F(DebugApi, Hooks) {
  EXPECT_EQ(lua_gethook(L), nullptr);
  lua_sethook(L, line_hook, LUA_MASKLINE | LUA_MASKCOUNT, 3);
  EXPECT_EQ(lua_gethook(L), line_hook);
  EXPECT_EQ(lua_gethookmask(L), LUA_MASKLINE | LUA_MASKCOUNT);
  EXPECT_EQ(lua_gethookcount(L), 3);
  hook_lines.clear();
  hook_counts = 0;
  run("local x = 1\n"
      "local y = 2\n"
      "\n"
      "x = x + y\n");
  EXPECT_EQ(hook_lines, (std::vector<int>{1, 2, 4}));
  EXPECT_GT(hook_counts, 0);

  // A zero mask or a null function clears both.
  lua_sethook(L, line_hook, 0, 5);
  EXPECT_EQ(lua_gethook(L), nullptr);
  EXPECT_EQ(lua_gethookmask(L), 0);
  lua_sethook(L, nullptr, LUA_MASKLINE, 0);
  EXPECT_EQ(lua_gethookmask(L), 0);
  hook_lines.clear();
  run("local z = 1\n");
  EXPECT_TRUE(hook_lines.empty());
}

namespace {
int yield_event = -1;
int events_seen = 0;
// Yields at every other event.
void yield_on_event(lua_State *L, lua_Debug *ar) {
  if (ar->event == yield_event && events_seen++ % 2 == 0) lua_yield(L, 0);
}
}  // namespace

namespace {
std::vector<int> yielded_lines;
int yielded_counts = 0;
void record_and_yield(lua_State *L, lua_Debug *ar) {
  if (ar->event == LUA_HOOKLINE) yielded_lines.push_back(ar->currentline);
  else yielded_counts++;
  lua_yield(L, 0);
}
}  // namespace

// A hook that yields at every event still lets the thread advance: the instruction
// it stopped at runs without hooks when resumed, so each resume makes progress, the
// lines are reported once each as without yields, and a count of 1 yields once per
// instruction.
TEST_F(DebugApi, HookYieldingAtEveryEventCannotStallTheThread) {
  const char *body =
      "local s = 0\n"
      "for i = 1, 3 do\n"
      "  s = s + i\n"
      "end\n"
      "return s\n";
  struct Case {
    int mask, count;
  } cases[] = {{LUA_MASKLINE, 0}, {LUA_MASKCOUNT, 1}, {LUA_MASKLINE | LUA_MASKCOUNT, 1}};
  for (const Case &c : cases) {
    lua_State *co = lua_newthread(L);
    ASSERT_EQ(luaL_loadstring(co, body), 0);
    yielded_lines.clear();
    yielded_counts = 0;
    lua_sethook(co, record_and_yield, c.mask, c.count);
    int status, yields = 0;
    while ((status = lua_resume(co, 0)) == LUA_YIELD && yields < 1000) yields++;
    ASSERT_EQ(status, 0) << c.mask << ": " << text(lua_tostring(co, -1));
    EXPECT_EQ(lua_tonumber(co, -1), 6);
    // One yield per event; with both hooks, both may run before one yield.
    int events = static_cast<int>(yielded_lines.size()) + yielded_counts;
    if (c.mask == (LUA_MASKLINE | LUA_MASKCOUNT)) {
      EXPECT_LE(yields, events);
    } else {
      EXPECT_EQ(yields, events) << c.mask;
    }
    if (c.mask & LUA_MASKLINE) {
      EXPECT_EQ(yielded_lines, (std::vector<int>{1, 2, 3, 2, 3, 2, 3, 2, 5})) << c.mask;
    }
    if (c.mask & LUA_MASKCOUNT) {
      EXPECT_GT(yielded_counts, 9) << c.mask;
    }
    lua_pop(L, 1);
  }
}

// A call or return hook runs while a frame is half entered or left: a yield there
// is refused, and the coroutine dies with the error instead of running the frame
// on slots the collector does not see. Count and line hooks may still yield.
TEST_F(DebugApi, OnlyCountAndLineHooksMayYield) {
  const char *body =
      "local function f(a, b) local t = {a, b} return t[1] + t[2] end\n"
      "local s = 0\n"
      "for i = 1, 5 do s = s + f(i, i) end\n"
      "return s\n";
  struct Case {
    int event, mask;
    bool may_yield;
  } cases[] = {
      {LUA_HOOKCALL, LUA_MASKCALL, false},
      {LUA_HOOKRET, LUA_MASKRET, false},
      {LUA_HOOKLINE, LUA_MASKLINE, true},
      {LUA_HOOKCOUNT, LUA_MASKCOUNT, true},
  };
  for (const Case &c : cases) {
    lua_State *co = lua_newthread(L);
    ASSERT_EQ(luaL_loadstring(co, body), 0);
    lua_gc(L, LUA_GCSETPAUSE, 0);  // a cycle at every check: unmarked slots are freed at once
    yield_event = c.event;
    events_seen = 0;
    lua_sethook(co, yield_on_event, c.mask, 5);
    int status, yields = 0;
    while ((status = lua_resume(co, 0)) == LUA_YIELD && yields < 10000) yields++;
    lua_gc(L, LUA_GCSETPAUSE, 200);
    if (c.may_yield) {
      ASSERT_EQ(status, 0) << c.event << ": " << text(lua_tostring(co, -1));
      EXPECT_GT(yields, 0) << c.event;
      EXPECT_EQ(lua_tonumber(co, -1), 30) << c.event;
    } else {
      ASSERT_EQ(status, LUA_ERRRUN) << c.event;
      EXPECT_EQ(yields, 0) << c.event;
      EXPECT_NE(std::string(text(lua_tostring(co, -1))).find("attempt to yield across metamethod/C-call boundary"),
                std::string::npos)
          << text(lua_tostring(co, -1));
    }
    lua_pop(L, 1);
  }
}
