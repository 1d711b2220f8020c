// regressions.cpp — interpreter faults found by fuzzing and fault injection, each
// pinned by the smallest program that showed it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

namespace {

struct Refusing {
  bool refuse_growth = false;
};

void *refusing_alloc(void *ud, void *block, size_t old_size, size_t new_size) {
  if (new_size == 0) {
    free(block);
    return nullptr;
  }
  if (static_cast<Refusing *>(ud)->refuse_growth && (block == nullptr || new_size > old_size)) return nullptr;
  return realloc(block, new_size);
}

// A full collection with every new block refused (the call itself is set up first).
int collect_refusing(lua_State *L) {
  Refusing *r = static_cast<Refusing *>(lua_touserdata(L, 1));
  r->refuse_growth = true;
  lua_gc(L, LUA_GCCOLLECT, 0);
  r->refuse_growth = false;
  return 0;
}

int open_base(lua_State *L) {
  luaopen_base(L);
  return 0;
}

}  // namespace

// The collector halves the stack and call records of a thread that a deep recursion
// left large. It did so with a fresh allocation on that thread, so a refusal raised
// the memory error on a suspended coroutine with no protected run: the process
// ended through the panic path. Now the shrink is skipped and the thread is intact.
TEST(Regression, CollectorShrinkingASuspendedCoroutineNeverRaises) {
  Refusing r;
  lua_State *L = lua_newstate(refusing_alloc, &r);
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(lua_cpcall(L, open_base, nullptr), 0);
  const char *setup =
      "co = coroutine.create(function()\n"
      "  local function deep(n) if n == 0 then return 0 end return 1 + deep(n - 1) end\n"
      "  local depth = deep(3000)\n"
      "  coroutine.yield()\n"
      "  return depth\n"
      "end)\n"
      "assert(coroutine.resume(co))";
  ASSERT_EQ(luaL_loadstring(L, setup) || lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);

  int status = lua_cpcall(L, collect_refusing, &r);
  r.refuse_growth = false;
  EXPECT_TRUE(status == 0 || status == LUA_ERRMEM) << status;
  lua_settop(L, 0);

  ASSERT_EQ(luaL_loadstring(L, "local ok, depth = coroutine.resume(co) return ok, depth"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 2, 0), 0) << lua_tostring(L, -1);
  EXPECT_TRUE(lua_toboolean(L, 1));
  EXPECT_EQ(lua_tonumber(L, 2), 3000);
  lua_close(L);
}
