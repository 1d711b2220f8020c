// vm_count.cpp — runs a script with a count hook at every instruction and prints
// how many virtual machine instructions it executed, for bench/instruction_cost.sh.
//
//   vm_count FILE [ARGS...]
// Prints the script's output as usual, then "instructions N" on standard error.
#include <cstdio>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

static unsigned long long executed = 0;

static void count_instruction(lua_State *L, lua_Debug *ar) {
  (void)L;
  (void)ar;
  executed++;
}

static int run(lua_State *L) {
  char **argv = static_cast<char **>(lua_touserdata(L, 1));
  static const lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_string, luaopen_math};
  for (lua_CFunction opener : openers) {
    lua_pushcfunction(L, opener);
    lua_call(L, 0, 0);
  }
  if (luaL_loadfile(L, argv[1]) != 0) lua_error(L);
  int nargs = 0;
  for (char **a = argv + 2; *a != nullptr; a++, nargs++) lua_pushstring(L, *a);
  lua_sethook(L, count_instruction, LUA_MASKCOUNT, 1);
  lua_call(L, nargs, 0);
  lua_sethook(L, nullptr, 0, 0);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: vm_count FILE [ARGS...]\n", stderr);
    return 2;
  }
  lua_State *L = luaL_newstate();
  if (L == nullptr) return 1;
  int status = lua_cpcall(L, run, argv);
  if (status != 0) fprintf(stderr, "vm_count: %s\n", lua_tostring(L, -1));
  lua_close(L);
  fprintf(stderr, "instructions %llu\n", executed);
  return status == 0 ? 0 : 1;
}
