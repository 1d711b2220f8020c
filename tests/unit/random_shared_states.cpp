// math.random draws from one generator for the whole process: seeding it in one
// script state changes the sequence that another state sees.
#include <gtest/gtest.h>

#include <cstring>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

namespace {

lua_State *new_math_state() {
  lua_State *L = luaL_newstate();
  lua_pushcfunction(L, luaopen_math);
  lua_call(L, 0, 0);
  lua_settop(L, 0);
  return L;
}

// Runs text that returns one number.
double run_number(lua_State *L, const char *text) {
  EXPECT_EQ(luaL_loadbuffer(L, text, strlen(text), "=test"), 0);
  EXPECT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
  double n = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return n;
}

TEST(RandomSharedStates, SeedInOneStateSetsTheOthersSequence) {
  lua_State *server = new_math_state();
  lua_State *client = new_math_state();

  run_number(server, "math.randomseed(99) return 0");
  double drawn_by_client = run_number(client, "return math.random(1000000)");
  double second_by_server = run_number(server, "return math.random(1000000)");

  double expected_first = run_number(client, "math.randomseed(99) return math.random(1000000)");
  double expected_second = run_number(server, "return math.random(1000000)");

  EXPECT_EQ(drawn_by_client, expected_first);
  EXPECT_EQ(second_by_server, expected_second);

  lua_close(server);
  lua_close(client);
}

}  // namespace
