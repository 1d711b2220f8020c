// Host API behaviour seen through the public headers only: index rules, stack limits,
// conversions, the string hook, collector control, loading, dumping and upvalues.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

namespace {

// Gives each test a fresh state with the base library opened. The constructor calls the opener
// with zero results, so the stack starts empty and tests can address their values by absolute
// index from 1. The state is closed after the test body, so metatables, globals and registry
// entries set by one test don't reach the next.
struct ApiTest : ::testing::Test {
  lua_State *L = luaL_newstate();
  ApiTest() {
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
  }
  ~ApiTest() override { lua_close(L); }

  // Compiles and runs text, failing the test with the message on error.
  void run(const char *text, int nresults = 0) {
    // ASSERT_EQ returns from run alone, not from the test that called it. After a failure the
    // caller carries on with the error message still on the stack.
    ASSERT_EQ(luaL_loadstring(L, text), 0) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, nresults, 0), 0) << lua_tostring(L, -1);
  }
};

// A native function that records what it sees into the probe passed as upvalue 1.
struct FrameProbe {
  // Filled in while the native call runs and read after it has returned, so the probe must outlive
  // the call.
  int type_at_3;
  bool tolstring_at_3_null;
  size_t len_at_3;
  int top_after_settop;
  int type_3_after, type_4_after;
};

int probe_frame(lua_State *L) {
  // Passing the probe as an upvalue keeps it out of the argument slots: with two arguments the top
  // is 2, so index 3 is the first one above it.
  FrameProbe *p = static_cast<FrameProbe *>(lua_touserdata(L, lua_upvalueindex(1)));
  p->type_at_3 = lua_type(L, 3);
  // Preset to a value the test doesn't expect, so a final 0 shows that lua_tolstring wrote the
  // length even though it returned null.
  p->len_at_3 = 99;
  p->tolstring_at_3_null = lua_tolstring(L, 3, &p->len_at_3) == nullptr;
  lua_settop(L, 4);
  p->top_after_settop = lua_gettop(L);
  p->type_3_after = lua_type(L, 3);
  p->type_4_after = lua_type(L, 4);
  return 0;
}

TEST_F(ApiTest, IndicesAboveTheTopAreNoneUntilSettopFillsThemWithNil) {
  FrameProbe probe{};
  lua_pushlightuserdata(L, &probe);
  // Pops the light userdata into the closure, so the two numbers pushed next become arguments 1
  // and 2.
  lua_pushcclosure(L, probe_frame, 1);
  lua_pushnumber(L, 1);
  lua_pushnumber(L, 2);
  ASSERT_EQ(lua_pcall(L, 2, 0, 0), 0) << lua_tostring(L, -1);
  EXPECT_EQ(probe.type_at_3, LUA_TNONE);
  EXPECT_TRUE(probe.tolstring_at_3_null);
  EXPECT_EQ(probe.len_at_3, 0u);
  EXPECT_EQ(probe.top_after_settop, 4);
  EXPECT_EQ(probe.type_3_after, LUA_TNIL);
  EXPECT_EQ(probe.type_4_after, LUA_TNIL);
}

TEST_F(ApiTest, TypeNames) {
  EXPECT_STREQ(lua_typename(L, LUA_TNONE), "no value");
  EXPECT_STREQ(lua_typename(L, LUA_TNIL), "nil");
  EXPECT_STREQ(lua_typename(L, LUA_TLIGHTUSERDATA), "userdata");
  EXPECT_STREQ(lua_typename(L, LUA_TUSERDATA), "userdata");
  EXPECT_STREQ(lua_typename(L, LUA_TTHREAD), "thread");
}

TEST_F(ApiTest, StackManipulation) {
  for (int i = 1; i <= 5; i++) lua_pushinteger(L, i);
  lua_remove(L, 1);     // 2 3 4 5
  lua_insert(L, 2);     // 2 5 3 4
  lua_pushinteger(L, 9);
  lua_replace(L, 1);    // 9 5 3 4
  lua_pushvalue(L, -2); // 9 5 3 4 3
  // A negative argument counts from the top, so -2 drops exactly one value, the copy just pushed.
  lua_settop(L, -2);    // 9 5 3 4
  int want[] = {9, 5, 3, 4};
  ASSERT_EQ(lua_gettop(L), 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(lua_tointeger(L, i + 1), want[i]) << "slot " << i + 1;
  lua_pop(L, 4);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(ApiTest, CheckstackLimits) {
  // The limit is 8000 slots, so 8001 is refused even on an empty stack. Zero and negative requests
  // succeed and leave the top alone.
  EXPECT_EQ(lua_checkstack(L, 8001), 0);
  EXPECT_EQ(lua_checkstack(L, 0), 1);
  EXPECT_EQ(lua_checkstack(L, -5), 1);
  EXPECT_EQ(lua_gettop(L), 0);
  // The room has to be reserved before the loop, because pushing does not enlarge the stack by
  // itself.
  ASSERT_EQ(lua_checkstack(L, 8000), 1);
  for (int i = 0; i < 7990; i++) lua_pushinteger(L, i);  // the granted room is usable
  EXPECT_EQ(lua_tointeger(L, -1), 7989);
  EXPECT_EQ(lua_checkstack(L, 11), 0);  // 7990 + 11 would exceed 8000
  // 7990 values in use plus 10 lands exactly on the limit of 8000, which is still allowed.
  EXPECT_EQ(lua_checkstack(L, 10), 1);
}

TEST_F(ApiTest, TointegerRoundsToNearestEven) {
  // Ties go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4, and the negative cases mirror
  // this. The next row holds both ends of the 32-bit range, and 2^32 + 5 wraps to 5.
  struct { double in; lua_Integer want; } cases[] = {
      {2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {2.4, 2}, {2.6, 3},
      {2147483647.0, 2147483647}, {-2147483648.0, -2147483647 - 1},
      {4294967296.0 + 5, 5},  // the low 32 bits above 2^31
  };
  for (auto &c : cases) {
    lua_pushnumber(L, c.in);
    EXPECT_EQ(lua_tointeger(L, -1), c.want) << c.in;
    lua_pop(L, 1);
  }
  // Strings are converted by the number syntax: a hex prefix and surrounding spaces are accepted,
  // while a trailing letter makes the whole string fail. Failure yields 0, which a caller can't
  // tell from a real zero.
  lua_pushstring(L, "0x10");
  EXPECT_EQ(lua_tointeger(L, -1), 16);
  lua_pushstring(L, " 12 ");
  EXPECT_EQ(lua_tointeger(L, -1), 12);
  lua_pushstring(L, "12a");
  EXPECT_EQ(lua_tointeger(L, -1), 0);
  lua_newtable(L);
  EXPECT_EQ(lua_tointeger(L, -1), 0);
  EXPECT_EQ(lua_tonumber(L, -1), 0);
}

TEST_F(ApiTest, TolstringConvertsNumbersInPlace) {
  lua_pushnumber(L, 10);
  size_t len = 0;
  EXPECT_STREQ(lua_tolstring(L, -1, &len), "10");
  EXPECT_EQ(len, 2u);
  // The slot itself now holds the string, so a caller that still needs the number must convert a
  // copy.
  EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
  lua_pushnumber(L, 0.1);
  EXPECT_EQ(lua_objlen(L, -1), 3u);  // "0.1", also converted in place
  EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
  // The explicit length carries the embedded zero byte: the size is 3, where strlen would stop at
  // 1.
  lua_pushlstring(L, "a\0b", 3);
  EXPECT_EQ(lua_objlen(L, -1), 3u);
  lua_pushboolean(L, 1);
  EXPECT_EQ(lua_tostring(L, -1), nullptr);
}

// Upvalue 1 is the number to convert; upvalue 2 holds many tables, so that once the
// closure is blackened the collector still has a long propagation ahead of it. For
// every step count k from a cycle's start, the number is converted in place at step k
// and must still read back after two further cycles and some string churn.
int convert_upvalue_mid_cycle(lua_State *L) {
  // Index 1 is the call's argument, the test's failure counter; it is separate from upvalue 1,
  // which holds the value being converted.
  int *bad_steps = static_cast<int *>(lua_touserdata(L, 1));
  for (int k = 0; k < 400; k++) {
    // The previous round left a string in the upvalue, so a new number is needed for the
    // conversion to create a string again.
    lua_pushnumber(L, 12345);
    lua_replace(L, lua_upvalueindex(1));
    // Runs to the end of the current cycle first, so that the k steps that follow are counted from
    // a known starting point.
    while (!lua_gc(L, LUA_GCSTEP, 0)) {}
    for (int i = 0; i < k; i++) lua_gc(L, LUA_GCSTEP, 0);
    // Creates a string and stores it in the closure's upvalue. If the collector has already
    // visited the closure in this cycle, it won't look there again by itself, so the store has to
    // tell it about the new string.
    lua_tolstring(L, lua_upvalueindex(1), nullptr);
    // The first pass finishes the cycle that was under way, whose sweep would free a string the
    // marking had missed. The second pass takes the value through one more whole cycle.
    for (int cycles = 0; cycles < 2; cycles++) {
      while (!lua_gc(L, LUA_GCSTEP, 0)) {}
      // New strings of similar size are likely to reuse freed memory, so a string that was wrongly
      // released would tend to show other contents in the comparison below.
      for (int i = 0; i < 100; i++) {
        lua_pushfstring(L, "churn %d", i);
        lua_pop(L, 1);
      }
    }
    const char *s = lua_tostring(L, lua_upvalueindex(1));
    if (s == nullptr || strcmp(s, "12345") != 0) ++*bad_steps;
  }
  return 0;
}

TEST_F(ApiTest, NumberUpvalueConvertedMidCycleStaysAlive) {
  lua_gc(L, LUA_GCSETSTEPMUL, 1);  // one object per step: the cycle is walked slowly
  // A placeholder for upvalue 1, overwritten at the start of each round. The table of 200 tables
  // pushed after it becomes upvalue 2.
  lua_pushnil(L);
  lua_createtable(L, 200, 0);
  for (int i = 1; i <= 200; i++) {
    lua_newtable(L);
    lua_rawseti(L, -2, i);
  }
  lua_pushcclosure(L, convert_upvalue_mid_cycle, 2);
  int bad_steps = 0;
  lua_pushlightuserdata(L, &bad_steps);
  ASSERT_EQ(lua_pcall(L, 1, 0, 0), 0) << lua_tostring(L, -1);
  EXPECT_EQ(bad_steps, 0);
}

// The registry is a root with no object around it to take a barrier: a table put in
// its place at any step of a cycle must survive the cycle.
TEST(ApiRegistry, ReplacedMidCycleStaysAlive) {
  int bad_steps = 0;
  // Tries the replacement after 0, 3, 6 and so on up to 297 steps. Each round needs its own state
  // because it discards the registry the state was created with.
  for (int k = 0; k < 300; k += 3) {
    lua_State *L = luaL_newstate();
    lua_gc(L, LUA_GCSETSTEPMUL, 1);
    lua_createtable(L, 200, 0);  // a long propagation after the registry is traversed
    for (int i = 1; i <= 200; i++) {
      lua_newtable(L);
      lua_rawseti(L, -2, i);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, "bulk");
    while (!lua_gc(L, LUA_GCSTEP, 0)) {}
    for (int i = 0; i < k; i++) lua_gc(L, LUA_GCSTEP, 0);
    lua_newtable(L);
    lua_pushstring(L, "kept");
    lua_setfield(L, -2, "x");
    // Pops the new table into the registry's place. From here on the registry slot is the one
    // thing that keeps the table and its string reachable.
    lua_replace(L, LUA_REGISTRYINDEX);
    for (int cycles = 0; cycles < 2; cycles++) {
      while (!lua_gc(L, LUA_GCSTEP, 0)) {}
      for (int i = 0; i < 100; i++) {
        lua_pushfstring(L, "churn %d", i);
        lua_pop(L, 1);
      }
    }
    lua_getfield(L, LUA_REGISTRYINDEX, "x");
    const char *s = lua_tostring(L, -1);
    if (s == nullptr || strcmp(s, "kept") != 0) bad_steps++;
    lua_close(L);
  }
  EXPECT_EQ(bad_steps, 0);
}

TEST_F(ApiTest, ObjlenOfUserdataAndTables) {
  lua_newuserdata(L, 8);
  EXPECT_EQ(lua_objlen(L, -1), 8u);
  run("t = {1, 2, 3}");
  lua_getglobal(L, "t");
  EXPECT_EQ(lua_objlen(L, -1), 3u);
  // A boolean has no length, and the answer is 0 rather than an error.
  lua_pushboolean(L, 1);
  EXPECT_EQ(lua_objlen(L, -1), 0u);
}

// ---- the string hook --------------------------------------------------------------

const char *hook_text(lua_State *L, int idx, size_t *len) {
  // The buffer is static so that the returned pointer stays valid after the hook returns, but the
  // next call overwrites it. The text must therefore be used or copied before another userdata is
  // converted. The length is optional, as callers may pass null for it.
  int *value = static_cast<int *>(lua_touserdata(L, idx));
  static char text[32];
  snprintf(text, sizeof text, "ud<%d>", *value);
  if (len != nullptr) *len = strlen(text);
  return text;
}

// Serves as a hook value of the wrong kind; just its type matters to the test.
int never_called(lua_State *) { return 0; }

TEST_F(ApiTest, StrhookLightUserdataConvertsUserdata) {
  int *body = static_cast<int *>(lua_newuserdata(L, sizeof(int)));
  *body = 7;
  lua_newtable(L);
  // The hook is a C function pointer wrapped in a light userdata, not a callable Lua value. That
  // type is what makes lua_tolstring accept it, as the next test shows with a real function.
  lua_pushlightuserdata(L, reinterpret_cast<void *>(hook_text));
  lua_setfield(L, -2, "__strhook");
  lua_setmetatable(L, -2);
  size_t len = 0;
  EXPECT_STREQ(lua_tolstring(L, -1, &len), "ud<7>");
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(lua_type(L, -1), LUA_TUSERDATA);  // not replaced in place
  EXPECT_STREQ(luaL_checkstring(L, -1), "ud<7>");
}

TEST_F(ApiTest, StrhookThatIsAFunctionIsIgnored) {
  lua_newuserdata(L, 4);
  lua_newtable(L);
  lua_pushcfunction(L, never_called);
  lua_setfield(L, -2, "__strhook");
  lua_setmetatable(L, -2);
  // Starts at a nonzero value so that the 0 checked below proves the failed conversion reset the
  // length.
  size_t len = 5;
  EXPECT_EQ(lua_tolstring(L, -1, &len), nullptr);
  EXPECT_EQ(len, 0u);
}

// ---- comparisons ------------------------------------------------------------------

TEST_F(ApiTest, EqualityAndOrderWithNoneAndMetamethods) {
  // Both tables share one metatable, so they have the same __eq function, which Lua 5.1 semantics
  // require before it is consulted. Raw equality ignores it and still sees two distinct tables.
  run("mt = {__eq = function() return true end, __lt = function() return true end}"
      " a = setmetatable({}, mt) b = setmetatable({}, mt)");
  lua_getglobal(L, "a");
  lua_getglobal(L, "b");
  EXPECT_EQ(lua_equal(L, 1, 2), 1);
  EXPECT_EQ(lua_rawequal(L, 1, 2), 0);
  EXPECT_EQ(lua_lessthan(L, 1, 2), 1);
  // The top is 2 here, so index 5 holds no value; the comparison gives 0 without calling __eq.
  EXPECT_EQ(lua_equal(L, 1, 5), 0);
  EXPECT_EQ(lua_rawequal(L, 5, 5), 0);  // none is equal to nothing, itself included
  lua_pushinteger(L, 1);
  lua_pushstring(L, "1");
  EXPECT_EQ(lua_equal(L, -1, -2), 0);  // different types
}

// Light and full userdata share one type name, so ordering them is a comparison of
// two values of the same type.
TEST_F(ApiTest, OrderingLightAndFullUserdataNamesOneType) {
  ASSERT_EQ(luaL_loadstring(L, "local a, b = ... return a < b"), 0);
  int x = 0;
  lua_pushlightuserdata(L, &x);
  lua_newuserdata(L, 1);
  ASSERT_EQ(lua_pcall(L, 2, 1, 0), LUA_ERRRUN);
  // The operands have different type tags but the same type name, so the message takes the "two
  // userdata values" form instead of naming both sides. The prefix is the chunk's own source text,
  // since luaL_loadstring uses it as the chunk name.
  EXPECT_STREQ(lua_tostring(L, -1), "[string \"local a, b = ... return a < b\"]:1: attempt to compare two userdata values");
}

TEST_F(ApiTest, LessthanRaisesTheComparisonError) {
  run("function cmp(a, b) return a < b end");
  lua_getglobal(L, "cmp");
  lua_pushinteger(L, 1);
  lua_newtable(L);
  ASSERT_EQ(lua_pcall(L, 2, 1, 0), LUA_ERRRUN);
  // Searches for a part of the message because a source position comes before it. The types are
  // named in operand order.
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("attempt to compare number with table"), std::string::npos);
}

// ---- pseudo-indices, closures and environments ------------------------------------

int read_upvalues(lua_State *L) {
  lua_pushinteger(L, lua_type(L, lua_upvalueindex(1)));
  lua_pushinteger(L, lua_type(L, lua_upvalueindex(2)));
  lua_pushinteger(L, lua_type(L, lua_upvalueindex(3)));  // beyond the count
  lua_pushvalue(L, LUA_ENVIRONINDEX);
  return 4;
}

TEST_F(ApiTest, UpvalueIndicesAndEnvironment) {
  lua_pushstring(L, "up1");
  lua_pushinteger(L, 2);
  lua_pushcclosure(L, read_upvalues, 2);
  ASSERT_EQ(lua_pcall(L, 0, 4, 0), 0);
  EXPECT_EQ(lua_tointeger(L, 1), LUA_TSTRING);
  EXPECT_EQ(lua_tointeger(L, 2), LUA_TNUMBER);
  EXPECT_EQ(lua_tointeger(L, 3), LUA_TNONE);
  EXPECT_TRUE(lua_rawequal(L, 4, LUA_GLOBALSINDEX));  // made outside any function
}

int replace_environment(lua_State *L) {
  lua_newtable(L);
  lua_pushinteger(L, 42);
  lua_setfield(L, -2, "marker");
  // Pops the table and makes it the environment of this running function. It must come before
  // lua_newuserdata, which takes the environment in force at its creation; reading marker back
  // through the userdata gives 42.
  lua_replace(L, LUA_ENVIRONINDEX);
  lua_newuserdata(L, 1);  // inherits the running function's environment
  lua_getfenv(L, -1);
  lua_getfield(L, -1, "marker");
  return 1;
}

TEST_F(ApiTest, ReplaceEnvironmentOfRunningFunction) {
  lua_pushcfunction(L, replace_environment);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
}

TEST_F(ApiTest, ReplaceEnvironmentOutsideAnyFunctionPanics) {
  // The statement runs in a child process, so the panic ends that child and the fixture's state
  // here stays untouched. At base level no function is running, hence no environment to replace,
  // and no protected call is there to catch the error. The doubled backslashes make the
  // parentheses literal in the regular expression.
  EXPECT_EXIT(
      {
        lua_newtable(L);
        lua_replace(L, LUA_ENVIRONINDEX);
      },
      ::testing::ExitedWithCode(1), "PANIC: unprotected error in call to Lua API \\(no calling environment\\)");
}

TEST_F(ApiTest, RegistryAndGlobalsPseudoIndices) {
  lua_pushinteger(L, 5);
  lua_setfield(L, LUA_REGISTRYINDEX, "key");
  lua_getfield(L, LUA_REGISTRYINDEX, "key");
  EXPECT_EQ(lua_tointeger(L, -1), 5);
  lua_pushinteger(L, 6);
  lua_setglobal(L, "g");
  run("assert(g == 6) g = 7");
  lua_getglobal(L, "g");
  EXPECT_EQ(lua_tointeger(L, -1), 7);
}

TEST_F(ApiTest, FenvOfFunctionsUserdataThreadsAndOthers) {
  run("function f() return x end");
  lua_getglobal(L, "f");
  lua_newtable(L);
  lua_pushinteger(L, 3);
  lua_setfield(L, -2, "x");
  // Pops the environment table and leaves f on top, ready to be called. Its global x is then
  // looked up in the new table and gives 3.
  EXPECT_EQ(lua_setfenv(L, -2), 1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 3);
  lua_pop(L, 1);

  lua_pushinteger(L, 1);
  lua_newtable(L);
  EXPECT_EQ(lua_setfenv(L, -2), 0);  // numbers have no environment; the table is popped
  EXPECT_EQ(lua_gettop(L), 1);
  lua_getfenv(L, -1);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 0);

  lua_pushthread(L);
  lua_getfenv(L, -1);
  EXPECT_TRUE(lua_rawequal(L, -1, LUA_GLOBALSINDEX));
}

TEST_F(ApiTest, MetatablesPerObjectAndPerType) {
  lua_pushinteger(L, 1);
  EXPECT_EQ(lua_getmetatable(L, -1), 0);
  EXPECT_EQ(lua_gettop(L), 1);
  lua_newtable(L);
  lua_pushstring(L, "number mt");
  lua_setfield(L, -2, "name");
  // Numbers have no metatable of their own: setting one through index 1 sets it for the whole
  // number type in this state, which the unrelated value 99 then shows.
  EXPECT_EQ(lua_setmetatable(L, 1), 1);
  lua_pushinteger(L, 99);  // another number shares it
  ASSERT_EQ(lua_getmetatable(L, -1), 1);
  lua_getfield(L, -1, "name");
  EXPECT_STREQ(lua_tostring(L, -1), "number mt");
  lua_settop(L, 0);
  lua_newtable(L);
  lua_pushnil(L);
  lua_setmetatable(L, 1);  // nil removes
  EXPECT_EQ(lua_getmetatable(L, 1), 0);
}

TEST_F(ApiTest, PushthreadAndXmove) {
  EXPECT_EQ(lua_pushthread(L), 1);
  // The coroutine is kept alive by its slot on L's stack, so it must stay there for as long as co
  // is used.
  lua_State *co = lua_newthread(L);
  EXPECT_EQ(lua_pushthread(co), 0);
  // Empties the coroutine's stack so that the two moved values land at indices 1 and 2, in their
  // original order.
  lua_pop(co, 1);
  lua_pushinteger(L, 1);
  lua_pushinteger(L, 2);
  lua_xmove(L, co, 2);
  ASSERT_EQ(lua_gettop(co), 2);
  EXPECT_EQ(lua_tointeger(co, 1), 1);
  EXPECT_EQ(lua_tointeger(co, 2), 2);
  EXPECT_EQ(lua_gettop(L), 2);  // the main thread and the coroutine
  EXPECT_EQ(lua_tothread(L, -1), co);
  lua_xmove(co, co, 1);  // same thread: nothing
  EXPECT_EQ(lua_gettop(co), 2);
}

TEST_F(ApiTest, PushuserdatarefPushesTheSameObject) {
  void *block = lua_newuserdata(L, 16);
  // The block address alone is enough to get the object back on the stack; raw equality shows it
  // is the same userdata and not a copy.
  lua_pushuserdataref(L, block);
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  EXPECT_EQ(lua_touserdata(L, -1), block);
  EXPECT_EQ(lua_topointer(L, -1), block);
}

TEST_F(ApiTest, PushfstringDirectives) {
  // %f uses the Lua number format, giving 1.5 and not 1.500000. An unknown directive such as %q is
  // copied through unchanged.
  EXPECT_STREQ(lua_pushfstring(L, "%s=%d %f %c %% %q", "x", 3, 1.5, 'z'), "x=3 1.5 z % %q");
  EXPECT_STREQ(lua_pushfstring(L, "%s", static_cast<const char *>(nullptr)), "(null)");
  // A null pointer pushes nil here, unlike a null %s argument, which is printed as text.
  lua_pushstring(L, nullptr);
  EXPECT_TRUE(lua_isnil(L, -1));
}

// ---- tables -----------------------------------------------------------------------

TEST_F(ApiTest, RawAccessBypassesMetamethods) {
  run("t = setmetatable({}, {__index = function() return 'meta' end, __newindex = function() end})");
  lua_getglobal(L, "t");
  lua_getfield(L, -1, "a");
  EXPECT_STREQ(lua_tostring(L, -1), "meta");
  lua_pop(L, 1);
  lua_pushstring(L, "a");
  lua_rawget(L, -2);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_pop(L, 1);
  lua_pushinteger(L, 5);
  lua_setfield(L, -2, "a");  // swallowed by __newindex
  lua_pushinteger(L, 8);
  lua_rawseti(L, -2, 1);
  lua_rawgeti(L, -1, 1);
  EXPECT_EQ(lua_tointeger(L, -1), 8);
  lua_pop(L, 1);
  // Reads the key again without metamethods, to confirm that the earlier lua_setfield stored
  // nothing while the raw write to index 1 did.
  lua_pushstring(L, "a");
  lua_rawget(L, -2);
  EXPECT_TRUE(lua_isnil(L, -1));
}

TEST_F(ApiTest, NextVisitsEveryPairOnce) {
  run("t = {10, 20, 30, x = 1, y = 2}");
  lua_getglobal(L, "t");
  int count = 0;
  double sum = 0;
  // A nil key starts the traversal. Each round pops the value but keeps the key, since lua_next
  // needs it to find the following pair. The values add up to 10 + 20 + 30 + 1 + 2 = 63.
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    count++;
    sum += lua_tonumber(L, -1);
    lua_pop(L, 1);
  }
  EXPECT_EQ(count, 5);
  EXPECT_EQ(sum, 63);
  EXPECT_EQ(lua_gettop(L), 1);  // the key was popped at the end
}

TEST_F(ApiTest, Concat) {
  // Concatenating zero values pushes an empty string, and a single value is left as it is. The
  // later call joins the top three, so the empty string below stays and the final top is 2.
  lua_concat(L, 0);
  EXPECT_STREQ(lua_tostring(L, -1), "");
  lua_pushstring(L, "a");
  lua_concat(L, 1);
  EXPECT_STREQ(lua_tostring(L, -1), "a");
  lua_pushinteger(L, 1);
  lua_pushstring(L, "b");
  lua_concat(L, 3);
  EXPECT_STREQ(lua_tostring(L, -1), "a1b");
  EXPECT_EQ(lua_gettop(L), 2);
}

// ---- calls ------------------------------------------------------------------------

TEST_F(ApiTest, CallWithAllResultsAndPcallWithHandler) {
  // Level 0 makes error add no source position, so the handler receives exactly "bad".
  run("function three() return 1, 2, 3 end function fail() error('bad', 0) end"
      " function handler(m) return 'handled: ' .. m end");
  lua_getglobal(L, "three");
  lua_call(L, 0, LUA_MULTRET);
  EXPECT_EQ(lua_gettop(L), 3);
  lua_settop(L, 0);
  // The handler goes below the function, where its index 1 remains valid during the call; that
  // index is the last argument of lua_pcall.
  lua_getglobal(L, "handler");
  lua_getglobal(L, "fail");
  EXPECT_EQ(lua_pcall(L, 0, 0, 1), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "handled: bad");
}

// Receives the pointer given to lua_cpcall as a light userdata, its one argument. The check uses
// EXPECT because ASSERT can't be used in a function that returns a value.
int raise_value(lua_State *L) {
  EXPECT_EQ(lua_type(L, 1), LUA_TLIGHTUSERDATA);
  lua_pushstring(L, static_cast<const char *>(lua_touserdata(L, 1)));
  return lua_error(L);
}

int return_values(lua_State *L) {
  lua_pushinteger(L, 1);
  return 1;
}

TEST_F(ApiTest, CpcallPassesUserDataAndDropsResults) {
  char msg[] = "from cpcall";
  EXPECT_EQ(lua_cpcall(L, raise_value, msg), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "from cpcall");
  lua_settop(L, 0);
  EXPECT_EQ(lua_cpcall(L, return_values, nullptr), 0);
  EXPECT_EQ(lua_gettop(L), 0);
}

// ---- loading and dumping ----------------------------------------------------------

struct Pieces {
  // The text being loaded and the position of the next byte to hand out. The reader returns
  // pointers into the text, so it must stay valid for the whole load.
  const char *text;
  size_t pos;
};

// Hands over one byte per call, so every token longer than a character is split across reads. A
// null pointer with size 0 signals the end of input.
const char *one_byte_reader(lua_State *, void *ud, size_t *size) {
  Pieces *p = static_cast<Pieces *>(ud);
  if (p->text[p->pos] == '\0') {
    *size = 0;
    return nullptr;
  }
  *size = 1;
  return p->text + p->pos++;
}

TEST_F(ApiTest, LoadReadsPiecesAndNamesAMissingChunk) {
  Pieces p = {"return 6 * 7", 0};
  ASSERT_EQ(lua_load(L, one_byte_reader, &p, "=pieces"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
  Pieces bad = {"x = = 1", 0};
  EXPECT_EQ(lua_load(L, one_byte_reader, &bad, nullptr), LUA_ERRSYNTAX);
  // rfind with position 0 returns 0 just when the message starts with the given prefix. The null
  // chunk name shows up there as "?".
  EXPECT_EQ(std::string(lua_tostring(L, -1)).rfind("[string \"?\"]:1:", 0), 0u) << lua_tostring(L, -1);
}

// Returning 0 asks lua_dump to go on; a nonzero result stops it and becomes its return value.
int collect_bytes(lua_State *, const void *p, size_t sz, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
  return 0;
}

int refuse_bytes(lua_State *, const void *, size_t, void *) { return 7; }

TEST_F(ApiTest, DumpScriptFunctionsOnly) {
  std::string bytes;
  lua_pushcfunction(L, return_values);
  // A native function has no bytecode, so the dump reports 1 and the writer gets no bytes.
  EXPECT_EQ(lua_dump(L, collect_bytes, &bytes), 1);
  EXPECT_TRUE(bytes.empty());
  lua_pop(L, 1);

  ASSERT_EQ(luaL_loadstring(L, "local a = ... return a * 2"), 0);
  EXPECT_EQ(lua_dump(L, collect_bytes, &bytes), 0);
  EXPECT_EQ(bytes.substr(0, 4), std::string(LUA_SIGNATURE));
  EXPECT_EQ(lua_dump(L, refuse_bytes, nullptr), 7);  // the writer's first refusal
  lua_pop(L, 1);
  // The loader accepts the dumped bytes just as it does source text. The original function has
  // been popped, so the result 21 * 2 = 42 comes from the reloaded one.
  ASSERT_EQ(luaL_loadbuffer(L, bytes.data(), bytes.size(), "=dumped"), 0) << lua_tostring(L, -1);
  lua_pushinteger(L, 21);
  ASSERT_EQ(lua_pcall(L, 1, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 42);
}

// ---- upvalues ---------------------------------------------------------------------

TEST_F(ApiTest, UpvaluesOfNativeAndScriptClosures) {
  lua_pushinteger(L, 5);
  lua_pushcclosure(L, return_values, 1);
  // Upvalues of native closures have an empty name. A null result means there is no such upvalue,
  // so the two must be told apart. Numbering starts at 1, and the failing lookups of 2 and 0 push
  // nothing.
  EXPECT_STREQ(lua_getupvalue(L, -1, 1), "");
  EXPECT_EQ(lua_tointeger(L, -1), 5);
  lua_pop(L, 1);
  EXPECT_EQ(lua_getupvalue(L, -1, 2), nullptr);
  EXPECT_EQ(lua_getupvalue(L, -1, 0), nullptr);
  EXPECT_EQ(lua_gettop(L), 1);
  lua_settop(L, 0);

  run("local count = 1 function bump() count = count + 1 return count end");
  lua_getglobal(L, "bump");
  EXPECT_STREQ(lua_getupvalue(L, 1, 1), "count");
  EXPECT_EQ(lua_tointeger(L, -1), 1);
  lua_pop(L, 1);
  lua_pushinteger(L, 100);
  // On success the new value is popped and the variable's name returned. The change is seen by the
  // closure, so the call below counts from 100 to 101.
  EXPECT_STREQ(lua_setupvalue(L, 1, 1), "count");
  EXPECT_EQ(lua_gettop(L), 1);
  lua_pushinteger(L, 0);
  EXPECT_EQ(lua_setupvalue(L, 1, 2), nullptr);
  EXPECT_EQ(lua_gettop(L), 2);  // an unknown upvalue leaves the stack alone
  lua_settop(L, 1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 101);
}

// ---- collector control ------------------------------------------------------------

TEST_F(ApiTest, GcCountsAndParameters) {
  int kb = lua_gc(L, LUA_GCCOUNT, 0);
  // The remainder below one kilobyte: the total in use is kb * 1024 + bytes.
  int bytes = lua_gc(L, LUA_GCCOUNTB, 0);
  EXPECT_GT(kb, 0);
  EXPECT_GE(bytes, 0);
  EXPECT_LT(bytes, 1024);
  // The setters return the previous value, so this reads the default of 200 and the next line both
  // restores it and reads back 150.
  EXPECT_EQ(lua_gc(L, LUA_GCSETPAUSE, 150), 200);
  EXPECT_EQ(lua_gc(L, LUA_GCSETPAUSE, 200), 150);
  EXPECT_EQ(lua_gc(L, LUA_GCSETSTEPMUL, 300), 200);
  EXPECT_EQ(lua_gc(L, 9, 0), -1);
}

// The collector stress build runs a full cycle at every collector check, stopped or
// not, so garbage never piles up and pacing cannot be observed.
bool collector_is_stressed(lua_State *L) {
  // Stops the collector, drops 2000 tables and looks at the growth. If the tables pile up, the
  // count rises by 50 KB or more; a smaller rise means they were collected anyway. The collector
  // is running again on return, so callers that need it stopped must stop it themselves.
  lua_gc(L, LUA_GCSTOP, 0);
  int before = lua_gc(L, LUA_GCCOUNT, 0);
  for (int i = 0; i < 2000; i++) {
    lua_newtable(L);
    lua_pop(L, 1);
  }
  bool stressed = lua_gc(L, LUA_GCCOUNT, 0) < before + 50;
  lua_gc(L, LUA_GCRESTART, 0);
  return stressed;
}

TEST_F(ApiTest, GcStepWithZeroRunsStepsUntilACycleEnds) {
  if (collector_is_stressed(L)) GTEST_SKIP() << "collector stress build";
  lua_gc(L, LUA_GCSTOP, 0);
  run("for i = 1, 2000 do local t = {i, tostring(i)} end");
  int before = lua_gc(L, LUA_GCCOUNT, 0);
  int ended = 0, steps = 0;
  // The step limit turns a cycle that doesn't end into a failed expectation instead of a hang.
  while (!ended && steps < 100000) {
    ended = lua_gc(L, LUA_GCSTEP, 0);
    steps++;
  }
  EXPECT_EQ(ended, 1);
  EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0), before);
}

TEST_F(ApiTest, GcStopKeepsGarbageUntilCollect) {
  if (collector_is_stressed(L)) GTEST_SKIP() << "collector stress build";
  lua_gc(L, LUA_GCSTOP, 0);
  int before = lua_gc(L, LUA_GCCOUNT, 0);
  run("for i = 1, 5000 do local t = {i} end");
  int grown = lua_gc(L, LUA_GCCOUNT, 0);
  EXPECT_GT(grown, before + 100);  // nothing was collected while stopped
  // An explicit full collection works while automatic collection is stopped.
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0), grown);
  lua_gc(L, LUA_GCRESTART, 0);
}

}  // namespace

// ---- out of memory at every allocation ------------------------------------------

struct Budget {
  int64_t remaining;  // growing allocations still allowed
};

// Size 0 frees the block. Otherwise just growth is charged, so with a budget of 2 two growing
// requests pass and the third gets null. Further requests keep failing, because the counter goes
// on falling below zero until the test resets it. Shrinking costs nothing, and realloc with a null
// pointer serves as a fresh allocation.
void *budget_allocator(void *ud, void *ptr, size_t osize, size_t nsize) {
  Budget *b = static_cast<Budget *>(ud);
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  if (nsize > osize && b->remaining-- <= 0) return nullptr;
  return realloc(ptr, nsize);
}

int upvalue_of(lua_State *L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  return 1;
}

// Exercises the creating operations of the API, a compile and a script call.
int api_workout(lua_State *L) {
  lua_settop(L, 0);  // drop cpcall's light userdata
  // This table stays at index 1 throughout and collects most of what follows, so the stored
  // objects remain reachable while later allocations trigger collections or fail.
  lua_newtable(L);
  for (int i = 0; i < 20; i++) {
    lua_pushfstring(L, "key%d", i);
    lua_pushinteger(L, i);
    lua_settable(L, 1);
  }
  lua_newuserdata(L, 64);
  lua_newtable(L);
  lua_setmetatable(L, -2);
  lua_setfield(L, 1, "ud");
  lua_pushstring(L, "a");
  lua_pushnumber(L, 1.5);
  lua_pushstring(L, "b");
  // The number is converted on the way, giving "a1.5b".
  lua_concat(L, 3);
  lua_setfield(L, 1, "cat");
  lua_pushvalue(L, 1);
  lua_pushcclosure(L, upvalue_of, 1);
  lua_setfield(L, 1, "fn");
  if (luaL_loadstring(L, "local t = ... local s = '' for i = 1, 30 do s = s .. i end t.s = s return #s") != 0)
    return lua_error(L);
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  luaL_Buffer b;
  // While the buffer is in use it may keep partial pieces on the stack, so nothing else is pushed
  // or popped until luaL_pushresult leaves the finished string.
  luaL_buffinit(L, &b);
  for (int i = 0; i < 700; i++) luaL_addchar(&b, static_cast<char>('a' + i % 26));
  luaL_pushresult(&b);
  lua_newthread(L);
  lua_pushvalue(L, 1);
  // Pops the copy and stores it in the registry, so the table outlives the call and the registry
  // takes part in the allocation failures too.
  luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

TEST(ApiMemory, EveryAllocationFailureIsACleanMemoryError) {
  bool finished = false;
  long failures = 0;
  // Allows one more growing allocation each round until the workout succeeds, so every allocation
  // point gets its turn to fail. The upper bound keeps the loop finite.
  for (long allowed = 0; allowed < 20000 && !finished; allowed++) {
    // Creating the state runs with a practically unlimited budget; the small one is set
    // afterwards, so that the failures fall inside the workout.
    Budget budget = {INT64_C(1) << 40};
    lua_State *L = lua_newstate(budget_allocator, &budget);
    ASSERT_NE(L, nullptr);
    budget.remaining = allowed;
    int status = lua_cpcall(L, api_workout, nullptr);
    if (status == 0) {
      finished = true;
    } else {
      failures++;
      const char *msg = lua_tostring(L, -1);
      ASSERT_NE(msg, nullptr) << "allowed " << allowed;
      EXPECT_STREQ(msg, "not enough memory") << "allowed " << allowed;
      // A failure during compilation first comes back as a status from luaL_loadstring and is then
      // raised again by lua_error. It therefore arrives as a runtime error with the same message,
      // and both codes are accepted.
      EXPECT_TRUE(status == LUA_ERRMEM || status == LUA_ERRRUN) << "allowed " << allowed;
      // The failed run left the state consistent: the same work now succeeds.
      budget.remaining = INT64_C(1) << 40;
      lua_settop(L, 0);
      EXPECT_EQ(lua_cpcall(L, api_workout, nullptr), 0) << "allowed " << allowed << ": " << lua_tostring(L, -1);
    }
    // Lifts the limit before closing, and the budget is declared in the loop body so that it
    // outlives the state whose allocator points at it.
    budget.remaining = INT64_C(1) << 40;
    lua_close(L);
  }
  EXPECT_TRUE(finished);
  // Each failed round stands for one more allocation the workout needed, so the count also guards
  // against a workout that has become too small to test much.
  EXPECT_GT(failures, 30);  // the workout really allocates at many points
}

// quill_format_number writes snprintf's text for every float conversion, through its
// own printing or the C library's, and refuses what is not one conversion of a double.
TEST(ApiFormatNumber, WritesTheCLibrarysTextOrRefuses) {
  const char *formats[] = {"%f",   "%.3f",  "%.0e", "%E",     "%.14g", "%G",      "%.99f", "%.f",
                           "%-10.2f", "%+e", "%#g", "%010.3f", "%.100e", "%5g",  "% .2E"};
  // Besides ordinary numbers this covers both zeros, which differ in sign, a subnormal and both
  // infinities.
  const double values[] = {2.0 / 3, -1e300, 0.0, -0.0, 1e-310, 123456789.125, 1.0 / 0.0, -1.0 / 0.0};
  for (const char *format : formats) {
    for (double x : values) {
      // The longest result is %.99f of -1e300: a sign, 301 digits, the point and 99 decimals make
      // 402 characters, which fit in 512.
      char want[512], got[512];
      int want_len = snprintf(want, sizeof want, format, x);
      ASSERT_EQ(quill_format_number(got, sizeof got, format, x), want_len) << format << " of " << x;
      EXPECT_STREQ(got, want) << format << " of " << x;
    }
  }
  char out[8] = "x";
  // Five bytes leave room for four characters and the terminator. The return value is the length
  // actually written, 4, whereas snprintf would report the full 5.
  EXPECT_EQ(quill_format_number(out, 5, "%.3f", 2.0 / 3), 4); // 0.66 of 0.667: cut as snprintf cuts
  EXPECT_STREQ(out, "0.66");
  // The full text is five spaces of padding followed by 1.000, so the cut keeps four spaces.
  EXPECT_EQ(quill_format_number(out, 5, "%10.3f", 1.0), 4);
  EXPECT_STREQ(out, "    ");
  // Text before or after the conversion is refused, as are a second conversion, a missing letter
  // and a length modifier. The buffer is refilled each time, so the empty string checked below
  // shows that a refusal clears it.
  for (const char *bad : {"", "%", "%d", "%s", "%.3q", "f", "x%f", "%f ", "%f%f", "%%", "%.3", "%lf"}) {
    strcpy(out, "x");
    EXPECT_EQ(quill_format_number(out, sizeof out, bad, 1.5), -1) << bad;
    EXPECT_STREQ(out, "") << bad;
  }
  // With size 0 there is no room even for the terminator, so a valid format is refused as well.
  EXPECT_EQ(quill_format_number(out, 0, "%f", 1.5), -1);
}
