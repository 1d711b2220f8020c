// compile.cpp — fuzz target: arbitrary bytes compiled as source text.
//
// Compiling ends in a function or in a syntax or memory error. A function that
// compiles must survive the trip through a binary chunk: its dump loads back (the
// loader's code check accepts what the code generator emits) and dumping the loaded
// function gives the same bytes. Its listing prints. The state stays usable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_state.h"
#include "quill_tools.h"

static int append_to_string(lua_State *, const void *p, size_t sz, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
  return 0;
}

static std::string dump_top(lua_State *L) {
  std::string bytes;
  if (lua_dump(L, append_to_string, &bytes) != 0) fuzz_fail("dumping a compiled function failed");
  return bytes;
}

static FILE *null_output(void) {
  static FILE *out = fopen("/dev/null", "w");
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0 && data[0] == 27) return 0;  // a binary chunk: load_chunk's input
  FuzzBudget b;
  lua_State *L = fuzz_new_state(&b);
  int status = luaL_loadbuffer(L, reinterpret_cast<const char *>(data), size, "=fuzz");
  if (status == 0) {
    std::string first = dump_top(L);
    if (luaL_loadbuffer(L, first.data(), first.size(), "=fuzz") != 0) {
      fprintf(stderr, "%s\n", lua_tostring(L, -1));
      fuzz_fail("the dump of a compiled function did not load");
    }
    if (dump_top(L) != first) fuzz_fail("dumping a reloaded function gave other bytes");
    if (null_output() != nullptr && quill_print_listing(L, null_output()) == 0)
      fuzz_fail("a compiled function had no listing");
  } else {
    if (status != LUA_ERRSYNTAX && status != LUA_ERRMEM) fuzz_fail("compiling gave an unexpected status");
    fuzz_check_error_value(L, status);
  }
  fuzz_check_usable(L);
  fuzz_close(L, &b);
  return 0;
}
