// tests/engine/script_state.h — a script state with the language libraries and a
// chosen set of engine libraries, for testing those libraries directly: scripts run
// with eval, their results come back as text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

struct ScriptState {
  lua_State *L;

  explicit ScriptState(std::initializer_list<void (*)(lua_State *, bool)> engine_libraries, bool is_client = true) {
    L = luaL_newstate();
    for (lua_CFunction open : {luaopen_base, luaopen_table, luaopen_string, luaopen_math}) {
      lua_pushcfunction(L, open);
      lua_call(L, 0, 0);
    }
    for (auto open : engine_libraries) {
      open(L, is_client);
      lua_settop(L, 0);
    }
  }
  ~ScriptState() { lua_close(L); }
  ScriptState(const ScriptState &) = delete;
  ScriptState &operator=(const ScriptState &) = delete;

  // Runs code and gives its results through tostring joined by ","; "" for no
  // results, "error: <message>" when the code raised one.
  std::string eval(const std::string &code) {
    int base = lua_gettop(L);
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      std::string message = std::string("error: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
      lua_settop(L, base);
      return message;
    }
    std::string out;
    for (int i = base + 1; i <= lua_gettop(L); i++) {
      lua_getglobal(L, "tostring");
      lua_pushvalue(L, i);
      lua_call(L, 1, 1);
      if (i > base + 1) out += ",";
      out += lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    lua_settop(L, base);
    return out;
  }
};
