// Calls, errors and coroutines seen from native code: resume refusals, hooks (also
// one that yields), the binary-chunk switch of protected compilation, memory errors
// at every allocation of a script run, message handlers and the panic path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_aux.h"
#include "quill_libs.h"
#include "quill.h"
#include "test_state.h"

namespace {

struct LibState : StateTest {
  void SetUp() override {
    StateTest::SetUp();
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
    lua_settop(L, 0);
  }
  int load_and_run(const char *text, int nresults = 0) {
    int status = luaL_loadstring(L, text);
    if (status == 0) status = lua_pcall(L, 0, nresults, 0);
    return status;
  }
  std::string top_text() { return lua_isstring(L, -1) ? lua_tostring(L, -1) : "(not a string)"; }
};

TEST_F(LibState, ResumeRefusesThreadsThatAreNotSuspended) {
  lua_State *co = lua_newthread(L);
  ASSERT_EQ(luaL_loadstring(co, "error('dies')"), 0);
  EXPECT_EQ(lua_resume(co, 0), LUA_ERRRUN);
  EXPECT_EQ(lua_status(co), LUA_ERRRUN);
  EXPECT_NE(std::string(lua_tostring(co, -1)).find("dies"), std::string::npos);
  EXPECT_EQ(lua_resume(co, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(co, -1), "cannot resume non-suspended coroutine");
}

// The refusal's message is made on the refused thread, outside any protected run:
// running out of memory there is a memory error, not the end of the process.
TEST_F(LibState, ResumeRefusalWithoutMemoryIsAMemoryError) {
  struct Case {
    const char *what;
    bool dead;  // else at the native call depth limit
  } cases[] = {{"dead thread", true}, {"C stack overflow", false}};
  for (const Case &c : cases) {
    lua_State *co = lua_newthread(L);
    if (c.dead) {
      ASSERT_EQ(luaL_loadstring(co, "error('dies')"), 0);
      ASSERT_EQ(lua_resume(co, 0), LUA_ERRRUN);
    } else {
      co->native_depth = 200;
    }
    alloc.fail_at = alloc.calls + 1;
    EXPECT_EQ(lua_resume(co, 0), LUA_ERRMEM) << c.what;
    EXPECT_STREQ(lua_tostring(co, -1), "not enough memory") << c.what;
    alloc.fail_at = -1;
    EXPECT_EQ(lua_resume(co, 0), LUA_ERRRUN) << c.what;
    EXPECT_STREQ(lua_tostring(co, -1), c.dead ? "cannot resume non-suspended coroutine" : "C stack overflow") << c.what;
    co->native_depth = 0;
    lua_settop(L, 0);
  }
}

TEST_F(LibState, ResumeOfAFinishedThreadRunsWhatSitsBelowTheArguments) {
  lua_State *co = lua_newthread(L);
  ASSERT_EQ(luaL_loadstring(co, "return ... + 1"), 0);
  lua_pushnumber(co, 1);
  ASSERT_EQ(lua_resume(co, 1), 0);
  EXPECT_EQ(lua_tonumber(co, -1), 2);
  // Finished: status 0 with only the first record, so it counts as fresh again.
  lua_settop(co, 0);
  ASSERT_EQ(luaL_loadstring(co, "return 'again'"), 0);
  ASSERT_EQ(lua_resume(co, 0), 0);
  EXPECT_STREQ(lua_tostring(co, -1), "again");
}

TEST_F(LibState, YieldAndResumePassValues) {
  lua_State *co = lua_newthread(L);
  ASSERT_EQ(luaL_loadstring(co, "local a = coroutine.yield(1, 2) return a * 10"), 0);
  ASSERT_EQ(lua_resume(co, 0), LUA_YIELD);
  ASSERT_EQ(lua_gettop(co), 2);
  EXPECT_EQ(lua_tonumber(co, 1), 1);
  EXPECT_EQ(lua_tonumber(co, 2), 2);
  lua_settop(co, 0);
  lua_pushnumber(co, 4);
  ASSERT_EQ(lua_resume(co, 1), 0);
  EXPECT_EQ(lua_tonumber(co, -1), 40);
}

// ---- hooks ----------------------------------------------------------------------

std::vector<int> *hook_events;

void record_hook(lua_State *, lua_Debug *ar) {
  hook_events->push_back(ar->event == LUA_HOOKLINE ? 100 + ar->currentline : ar->event);
}

TEST_F(LibState, LineHookSeesEachNewLineAndBackwardJumps) {
  std::vector<int> events;
  hook_events = &events;
  ASSERT_EQ(luaL_loadstring(L, "local x = 1\nfor i = 1, 2 do\n x = x + i\nend\nreturn x"), 0);
  lua_sethook(L, record_hook, LUA_MASKLINE, 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << top_text();
  lua_sethook(L, nullptr, 0, 0);
  EXPECT_EQ(lua_tonumber(L, -1), 4);
  // The loop body's line is reported once per iteration because the loop jumps back.
  std::vector<int> lines;
  for (int e : events)
    if (e >= 100) lines.push_back(e - 100);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), 1);
  EXPECT_EQ(lines.back(), 5);
  int line3 = 0;
  for (int l : lines) line3 += l == 3;
  EXPECT_EQ(line3, 2);
}

TEST_F(LibState, CallAndReturnHooksCountTailCalls) {
  std::vector<int> events;
  hook_events = &events;
  ASSERT_EQ(load_and_run("function g() return 1 end function f() return g() end"), 0);
  lua_getglobal(L, "f");
  lua_sethook(L, record_hook, LUA_MASKCALL | LUA_MASKRET, 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << top_text();
  lua_sethook(L, nullptr, 0, 0);
  // f is called, g replaces it by a tail call; g's return reports the lost frame.
  std::vector<int> want = {LUA_HOOKCALL, LUA_HOOKCALL, LUA_HOOKRET, LUA_HOOKTAILRET};
  EXPECT_EQ(events, want);
}

TEST_F(LibState, CountHookRunsEveryNInstructions) {
  std::vector<int> events;
  hook_events = &events;
  ASSERT_EQ(luaL_loadstring(L, "local s = 0 for i = 1, 100 do s = s + i end return s"), 0);
  lua_sethook(L, record_hook, LUA_MASKCOUNT, 10);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << top_text();
  lua_sethook(L, nullptr, 0, 0);
  EXPECT_EQ(lua_tonumber(L, -1), 5050);
  // About 200 loop instructions plus a few around them.
  EXPECT_GE(events.size(), 20u);
  EXPECT_LE(events.size(), 21u);
}

// The countdown starts at the count and the hook runs when it reaches 0, which a
// count of 0 or below never does.
TEST_F(LibState, CountHookWithACountBelowOneNeverRuns) {
  std::vector<int> events;
  hook_events = &events;
  for (int count : {0, -5}) {
    ASSERT_EQ(luaL_loadstring(L, "local s = 0 for i = 1, 100 do s = s + i end return s"), 0);
    lua_sethook(L, record_hook, LUA_MASKCOUNT, count);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << top_text();
    lua_sethook(L, nullptr, 0, 0);
    EXPECT_EQ(lua_tonumber(L, -1), 5050);
    EXPECT_TRUE(events.empty()) << "count " << count << ": " << events.size() << " calls";
    events.clear();
    lua_settop(L, 0);
  }
}

void yielding_hook(lua_State *L, lua_Debug *) { lua_yield(L, 0); }

TEST_F(LibState, HookThatYieldsSuspendsAndResumesTheSameInstruction) {
  lua_State *co = lua_newthread(L);
  ASSERT_EQ(luaL_loadstring(co, "local s = 0 for i = 1, 10 do s = s + i end return s"), 0);
  lua_sethook(co, yielding_hook, LUA_MASKCOUNT, 7);
  int yields = 0;
  int status;
  while ((status = lua_resume(co, 0)) == LUA_YIELD) {
    yields++;
    ASSERT_LT(yields, 1000);
  }
  ASSERT_EQ(status, 0) << lua_tostring(co, -1);
  EXPECT_EQ(lua_tonumber(co, -1), 55);
  // 26 instructions run (5 before the loop, 2 per pass, the RETURN); a resumed
  // instruction is not counted a second time, so every 7th yields.
  EXPECT_EQ(yields, 26 / 7);
}

// ---- protected compilation ------------------------------------------------------------

TEST_F(LibState, FirstByte27GoesToTheBinaryLoader) {
  const char text[] = "\x1bprint('not text')";
  int status = luaL_loadbuffer(L, text, sizeof text - 1, "=fake");
  EXPECT_EQ(status, LUA_ERRSYNTAX);
  std::string msg = top_text();
  EXPECT_NE(msg.find("fake"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("unexpected symbol"), std::string::npos) << msg;
}

TEST_F(LibState, CompileErrorsAreSyntaxErrorsAndLeaveOneValue) {
  int top = lua_gettop(L);
  EXPECT_EQ(luaL_loadstring(L, "x = = 1"), LUA_ERRSYNTAX);
  EXPECT_EQ(lua_gettop(L), top + 1);
  EXPECT_TRUE(lua_isstring(L, -1));
  lua_pop(L, 1);
  // Loading a good chunk afterwards works; the chunk's upvalue-free closure runs.
  EXPECT_EQ(load_and_run("return 1 + 1", 1), 0);
  EXPECT_EQ(lua_tonumber(L, -1), 2);
}

// ---- errors and handlers --------------------------------------------------------------

TEST_F(LibState, HandlerThatIsNotAFunctionGivesErrorInErrorHandling) {
  lua_pushnumber(L, 42);
  ASSERT_EQ(luaL_loadstring(L, "error('x')"), 0);
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRERR);
  EXPECT_STREQ(lua_tostring(L, -1), "error in error handling");
}

TEST_F(LibState, HandlerRunsAtTheErrorAndItsResultIsReturned) {
  ASSERT_EQ(load_and_run("function handler(m) return 'seen: ' .. m end"), 0);
  lua_getglobal(L, "handler");
  ASSERT_EQ(luaL_loadstring(L, "local t = nil return t.field"), 0);
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRRUN);
  EXPECT_EQ(top_text(), "seen: [string \"local t = nil return t.field\"]:1: attempt to index local 't' (a nil value)");
}

TEST_F(LibState, CallOperationUsesCallMetamethod) {
  ASSERT_EQ(load_and_run("obj = setmetatable({}, {__call = function(self, a) return self == obj, a end})"), 0);
  lua_getglobal(L, "obj");
  lua_pushstring(L, "arg");
  lua_call(L, 1, 2);
  EXPECT_TRUE(lua_toboolean(L, -2));
  EXPECT_STREQ(lua_tostring(L, -1), "arg");
}

// Every allocation of a script run fails once in turn: each run ends in success or
// in "not enough memory", and the state stays usable and frees every byte.
TEST(CallsMemory, EveryAllocationCanFail) {
  const char *script =
      "local t = {} for i = 1, 40 do t[i] = tostring(i) .. 'x' end "
      "local function f(...) local a = {...} return select('#', ...), #a end "
      "local co = coroutine.wrap(function(a) local b = coroutine.yield(a .. 'y') return b end) "
      "local s = co('q') co(s) "
      "local function deep(n) if n == 0 then return 0 end return 1 + deep(n - 1) end "
      "return f(unpack(t)) + deep(60) + #s";
  bool saw_memory_error = false;
  for (long n = 1; n < 4000; n++) {
    CheckingAllocator alloc;
    lua_State *L = lua_newstate(checking_alloc, &alloc);
    ASSERT_NE(L, nullptr);
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
    lua_settop(L, 0);
    alloc.fail_at = alloc.calls + n;
    int status = luaL_loadstring(L, script);
    if (status == 0) status = lua_pcall(L, 0, 1, 0);
    bool reached_end = alloc.calls < alloc.fail_at;
    if (status == 0) {
      EXPECT_EQ(lua_tonumber(L, -1), 40 + 60 + 2) << "at allocation " << n;
    } else {
      // coroutine.wrap raises a failed body's error again as a runtime error.
      std::string msg = lua_tostring(L, -1);
      EXPECT_TRUE(status == LUA_ERRMEM || status == LUA_ERRRUN) << "at allocation " << n << ": " << msg;
      EXPECT_EQ(msg.substr(msg.size() - 17), "not enough memory") << "at allocation " << n;
      saw_memory_error = true;
    }
    lua_settop(L, 0);
    alloc.fail_at = -1;
    EXPECT_EQ(luaL_loadstring(L, "return 7"), 0) << "after allocation " << n << ": " << lua_tostring(L, -1);
    EXPECT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua_tonumber(L, -1), 7);
    lua_close(L);
    EXPECT_EQ(alloc.outstanding, 0u) << "at allocation " << n;
    EXPECT_EQ(alloc.size_mismatches, 0);
    if (reached_end) break;
  }
  EXPECT_TRUE(saw_memory_error);
}

int noisy_panic(lua_State *L) {
  fprintf(stderr, "panic handler: %s\n", lua_tostring(L, -1));
  return 0;
}

TEST(CallsPanic, UnprotectedErrorCallsPanicThenExitsWithOne) {
  EXPECT_EXIT(
      {
        lua_State *L = luaL_newstate();
        lua_atpanic(L, noisy_panic);
        lua_pushstring(L, "unprotected");
        lua_error(L);
      },
      ::testing::ExitedWithCode(1), "panic handler: unprotected");
}

}  // namespace
