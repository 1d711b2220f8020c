// exhaustion.cpp — running out of every resource: call depth, native depth, string and
// table sizes, memory, coroutines and stack slots. Each ends in its own error, and the
// state goes on working afterwards and gives back every byte when closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

namespace {

struct Capped {
  size_t bytes = 0;
  size_t cap;
};

void *capped_alloc(void *ud, void *block, size_t old_size, size_t new_size) {
  Capped *c = static_cast<Capped *>(ud);
  if (block == nullptr) old_size = 0;
  if (new_size == 0) {
    free(block);
    c->bytes -= old_size;
    return nullptr;
  }
  if (new_size > old_size && c->bytes - old_size + new_size > c->cap) return nullptr;
  void *result = realloc(block, new_size);
  if (result != nullptr) c->bytes = c->bytes - old_size + new_size;
  return result;
}

int open_libraries(lua_State *L) {
  static const lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_string, luaopen_math};
  for (lua_CFunction opener : openers) {
    lua_pushcfunction(L, opener);
    lua_call(L, 0, 0);
  }
  return 0;
}

class Exhaustion : public ::testing::Test {
 protected:
  Capped memory;
  lua_State *L = nullptr;

  void open(size_t cap) {
    memory.cap = cap;
    L = lua_newstate(capped_alloc, &memory);
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(lua_cpcall(L, open_libraries, nullptr), 0);
  }
  void SetUp() override { open(64u << 20); }
  void TearDown() override {
    lua_close(L);
    EXPECT_EQ(memory.bytes, 0u);
  }

  // Runs code; returns "" on success, else the error message (status in *status).
  std::string run(const std::string &code, int *status = nullptr) {
    lua_settop(L, 0);
    int s = luaL_loadbuffer(L, code.data(), code.size(), "=test");
    if (s == 0) s = lua_pcall(L, 0, 1, 0);
    if (status != nullptr) *status = s;
    if (s == 0) return "";
    const char *m = lua_tostring(L, -1);
    return m ? m : "(no message)";
  }

  // The state still runs deep (but allowed) recursion, tables and strings.
  void expect_usable() {
    EXPECT_EQ(run("local function g(n) if n == 0 then return 0 end return 1 + g(n - 1) end "
                  "local t = {} for i = 1, 1000 do t[i] = ('x'):rep(i % 7) end "
                  "return g(10000) + #table.concat(t)"),
              "");
    EXPECT_EQ(lua_tonumber(L, -1), 10000 + 3003);  // 3003: the sum of i % 7 up to 1000
  }
};

TEST_F(Exhaustion, RunawayRecursionEndsInItsOverflowError) {
  struct Case {
    const char *what, *code, *message;
  };
  const Case cases[] = {
      {"script recursion", "local function f() return 1 + f() end f()", "stack overflow"},
      {"__index recursion", "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x",
       "C stack overflow"},
      {"native callback recursion", "local function f(s) return (string.gsub(s, '.', f)) end f('x')",
       "C stack overflow"},
      {"nested resumes", "local function nest() return coroutine.wrap(nest)() end nest()", "C stack overflow"},
      {"sort comparator recursion",
       "local function f(a, b) table.sort({3, 2, 1}, f) return a < b end table.sort({3, 2, 1}, f)",
       "C stack overflow"},
  };
  for (const Case &c : cases) {
    int status = 0;
    std::string message = run(c.code, &status);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(status, LUA_ERRRUN) << c.what;
    expect_usable();
  }
  // A message handler that itself overflows: error in error handling.
  int status = 0;
  std::string message = run(
      "local ok, m = xpcall(function() error('x') end, function(m) local function r() return 1 + r() end return r() end) "
      "return m",
      &status);
  EXPECT_EQ(status, 0) << message;
  EXPECT_STREQ(lua_tostring(L, -1), "error in error handling");
  expect_usable();
}

TEST_F(Exhaustion, GrowingPastTheMemoryCapIsAMemoryErrorAndGivesTheMemoryBack) {
  const char *const cases[] = {
      "return string.rep('x', 2^31 - 1)",
      "return string.rep('abc', 2^30)",
      "local t = {} for i = 1, 1e8 do t[i] = i end",
      "local t = {} for i = 1, 1e8 do t['k' .. i] = true end",
      "local s = 'x' while true do s = s .. s end",
      "local t = {} for i = 1, 1e6 do t[i] = coroutine.create(function() end) end",
  };
  lua_gc(L, LUA_GCCOLLECT, 0);
  int baseline = lua_gc(L, LUA_GCCOUNT, 0);
  for (const char *code : cases) {
    int status = 0;
    std::string message = run(code, &status);
    EXPECT_EQ(message, "not enough memory") << code;
    EXPECT_EQ(status, LUA_ERRMEM) << code;
    lua_settop(L, 0);
    // The shared scratch buffer shrinks step by step, one step per cycle.
    for (int i = 0; i < 10; i++) lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0), baseline + 64) << code;  // kilobytes
    expect_usable();
  }
}

TEST_F(Exhaustion, SizesPastThirtyTwoBitsAreRefusedBeforeAllocating) {
  lua_close(L);
  open(256u << 20);
  // 130 operands of 32 MB: 4.2 GB in one concatenation, refused from the lengths alone.
  std::string code = "local s = string.rep('x', 2^25) return s";
  for (int i = 0; i < 129; i++) code += " .. s";
  int status = 0;
  EXPECT_NE(run(code, &status).find("string length overflow"), std::string::npos);
  EXPECT_EQ(status, LUA_ERRRUN);
  expect_usable();

  // A hash part above 2^26 nodes.
  struct Sized {
    static int make(lua_State *L) {
      lua_createtable(L, 0, 1 << 27);
      return 0;
    }
  };
  EXPECT_EQ(lua_cpcall(L, Sized::make, nullptr), LUA_ERRRUN);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("table overflow"), std::string::npos) << lua_tostring(L, -1);
  lua_settop(L, 0);
  expect_usable();
}

TEST_F(Exhaustion, ThousandsOfCoroutinesComeAndGo) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  int baseline = lua_gc(L, LUA_GCCOUNT, 0);
  // Ten thousand suspended at once, each resumed to its end, then dropped.
  std::string message = run(
      "local cos = {} "
      "for i = 1, 10000 do cos[i] = coroutine.create(function(a) local b = coroutine.yield(a + 1) return a + b end) end "
      "local sum = 0 "
      "for i = 1, 10000 do local _, v = coroutine.resume(cos[i], i) sum = sum + v end "
      "for i = 1, 10000 do local _, v = coroutine.resume(cos[i], 1) sum = sum + v end "
      "for i = 1, 10000 do assert(coroutine.status(cos[i]) == 'dead') end "
      "return sum");
  EXPECT_EQ(message, "");
  EXPECT_EQ(lua_tonumber(L, -1), 2.0 * (10000.0 * 10001 / 2) + 2 * 10000);
  // Ten thousand left suspended for ever: the collector takes them.
  EXPECT_EQ(run("for i = 1, 10000 do local co = coroutine.wrap(function() coroutine.yield() end) co() end"), "");
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0), baseline + 64);
  expect_usable();
}

int fill_stack(lua_State *L) {
  lua_settop(L, 0);
  EXPECT_EQ(lua_checkstack(L, 8001), 0);
  EXPECT_EQ(lua_checkstack(L, 7000), 1);
  for (int i = 0; i < 7000; i++) lua_pushinteger(L, i);
  EXPECT_EQ(lua_checkstack(L, 1001), 0);  // 7000 + 1001 passes the 8000 limit
  EXPECT_EQ(lua_checkstack(L, 1000), 1);
  for (int i = 7000; i < 8000; i++) lua_pushinteger(L, i);
  EXPECT_EQ(lua_gettop(L), 8000);
  for (int i : {1, 4000, 8000}) EXPECT_EQ(lua_tointeger(L, i), i - 1);
  EXPECT_EQ(lua_checkstack(L, 1), 0);
  luaL_checkstack(L, 1, "slot 8001");
  ADD_FAILURE() << "luaL_checkstack returned past the limit";
  return 0;
}

TEST_F(Exhaustion, EightThousandStackSlotsAndNoMore) {
  EXPECT_EQ(lua_cpcall(L, fill_stack, nullptr), LUA_ERRRUN);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("stack overflow (slot 8001)"), std::string::npos)
      << lua_tostring(L, -1);
  lua_settop(L, 0);
  expect_usable();
  // The same limit holds for a script asking for that many values.
  int status = 0;
  EXPECT_NE(run("local t = {} for i = 1, 9000 do t[i] = i end return unpack(t)", &status).find("too many results"),
            std::string::npos);
  expect_usable();
}

}  // namespace
