// fuzz_state.h — a script state on a budget, shared by the interpreter's fuzz targets.
//
// Fuzzed programs may loop for ever or try to allocate without end, so every state
// made here has a memory cap (its allocator refuses growth beyond it) and an
// instruction budget (a count hook that raises once the budget is spent). The state
// opens the language libraries of a game state, minus what reaches the file system
// (dofile, loadfile) and with a print that discards its output.
//
// Properties every target checks through these helpers (a violation aborts, which
// libFuzzer reports as a crash):
// - closing the state gives back every byte it allocated;
// - after any error, the state still runs a small chunk correctly.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

struct FuzzBudget {
  size_t bytes;             // bytes the state holds now
  size_t byte_cap;          // growth beyond this is refused
  long instructions;        // instructions counted by the hook so far
  long instruction_cap;     // the hook raises once this is passed
};

enum {
  FUZZ_HOOK_INTERVAL = 1000,           // instructions between two hook calls
  FUZZ_BYTE_CAP = 48 << 20,            // memory cap of a fuzzed state
  FUZZ_INSTRUCTION_CAP = 400000,       // instruction budget of one input
};

[[noreturn]] static inline void fuzz_fail(const char *what) {
  fprintf(stderr, "fuzz property violated: %s\n", what);
  fflush(stderr);
  abort();
}

static inline void *fuzz_alloc(void *ud, void *block, size_t old_size, size_t new_size) {
  FuzzBudget *b = static_cast<FuzzBudget *>(ud);
  if (block == nullptr) old_size = 0;
  if (new_size == 0) {
    free(block);
    b->bytes -= old_size;
    return nullptr;
  }
  if (new_size > old_size && b->bytes - old_size + new_size > b->byte_cap) return nullptr;
  void *result = realloc(block, new_size);
  if (result != nullptr) b->bytes = b->bytes - old_size + new_size;
  return result;
}

static inline FuzzBudget *fuzz_budget(lua_State *L) {
  void *ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<FuzzBudget *>(ud);
}

// Once the budget is spent the hook fires at every instruction of every thread it
// reaches, so a script that catches the error (pcall, a coroutine) cannot go on
// running in its caller either.
static inline void fuzz_budget_hook(lua_State *L, lua_Debug *) {
  FuzzBudget *b = fuzz_budget(L);
  b->instructions += FUZZ_HOOK_INTERVAL;
  if (b->instructions > b->instruction_cap) {
    lua_sethook(L, fuzz_budget_hook, LUA_MASKCOUNT, 1);
    luaL_error(L, "instruction budget spent");
  }
}

static inline int fuzz_discard(lua_State *) { return 0; }

// Finalisers run with hooks forbidden, so the count hook cannot stop them. What makes
// that unbounded is a finaliser that collects and makes more finalised userdata: each
// full collection runs the finalisers of the last, which collect again (a tree of
// collections as deep as the native call limit) and double the userdata. So
// collectgarbage (by the size of the heap it walks) and newproxy are charged to the
// instruction budget, and refused once it is spent, in finalisers too.
static inline int fuzz_charged(lua_State *L) {
  FuzzBudget *b = fuzz_budget(L);
  b->instructions += static_cast<long>(lua_tointeger(L, lua_upvalueindex(2)));
  if (lua_toboolean(L, lua_upvalueindex(3))) b->instructions += static_cast<long>(b->bytes / 64);
  if (b->instructions > b->instruction_cap) {
    lua_sethook(L, fuzz_budget_hook, LUA_MASKCOUNT, 1);
    return luaL_error(L, "instruction budget spent");
  }
  int arguments = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, arguments, LUA_MULTRET);
  return lua_gettop(L);
}

// Replaces the global function `name` by a charged call of it.
static inline void fuzz_charge_global(lua_State *L, const char *name, int units, bool by_heap) {
  lua_getglobal(L, name);
  lua_pushinteger(L, units);
  lua_pushboolean(L, by_heap);
  lua_pushcclosure(L, fuzz_charged, 3);
  lua_setglobal(L, name);
}

// The script tests load their helper with dofile; these stand-ins let their bodies
// run as seeds without touching files.
static const char fuzz_check_helpers[] =
    "function check() end "
    "function check_error(name, fn) pcall(fn) end "
    "function summary() end";

static inline int fuzz_open_libraries(lua_State *L) {
  static const lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_string, luaopen_math};
  for (lua_CFunction opener : openers) {
    lua_pushcfunction(L, opener);
    lua_call(L, 0, 0);
  }
  lua_pushcfunction(L, fuzz_discard);
  lua_setglobal(L, "dofile");
  lua_pushnil(L);
  lua_setglobal(L, "loadfile");
  lua_pushcfunction(L, fuzz_discard);
  lua_setglobal(L, "print");
  fuzz_charge_global(L, "collectgarbage", FUZZ_HOOK_INTERVAL, true);
  fuzz_charge_global(L, "newproxy", FUZZ_HOOK_INTERVAL / 10, false);
  if (luaL_loadbuffer(L, fuzz_check_helpers, sizeof fuzz_check_helpers - 1, "=helpers") != 0)
    return lua_error(L);
  lua_call(L, 0, 0);
  return 0;
}

// Gives the state a fresh instruction budget on its main thread.
static inline void fuzz_refill(lua_State *L) {
  FuzzBudget *b = fuzz_budget(L);
  b->instructions = 0;
  lua_sethook(L, fuzz_budget_hook, LUA_MASKCOUNT, FUZZ_HOOK_INTERVAL);
}

// A state with the libraries open, or null when even that does not fit (never with
// the default caps). QUILL_COLLECTOR=generational puts its collector in that mode,
// as the runner does.
static inline lua_State *fuzz_new_state(FuzzBudget *b) {
  *b = FuzzBudget{0, FUZZ_BYTE_CAP, 0, FUZZ_INSTRUCTION_CAP};
  lua_State *L = lua_newstate(fuzz_alloc, b);
  if (L == nullptr) fuzz_fail("lua_newstate failed within the cap");
  const char *collector = getenv("QUILL_COLLECTOR");
  if (collector != nullptr && strcmp(collector, "generational") == 0) lua_gc(L, LUA_GCGEN, 0);
  if (lua_cpcall(L, fuzz_open_libraries, nullptr) != 0) fuzz_fail("opening the libraries failed");
  fuzz_refill(L);
  return L;
}

// After whatever the input did, the state must still compute: a fresh budget, an
// empty stack, and a chunk that uses no globals (the input may have replaced them).
static inline void fuzz_check_usable(lua_State *L) {
  lua_settop(L, 0);
  fuzz_refill(L);
  fuzz_budget(L)->byte_cap += 1 << 20;  // the input may have filled memory up to the cap
  static const char probe[] = "local t = {} for i = 1, 10 do t[i] = i * 2 end return #t + t[10]";
  if (luaL_loadbuffer(L, probe, sizeof probe - 1, "=probe") != 0) fuzz_fail("the probe did not compile");
  if (lua_pcall(L, 0, 1, 0) != 0) fuzz_fail("the probe raised an error");
  if (lua_tonumber(L, -1) != 30) fuzz_fail("the probe computed a wrong result");
  lua_settop(L, 0);
}

// An error must leave a message or some value on the stack, never garbage.
static inline void fuzz_check_error_value(lua_State *L, int status) {
  if (status == 0) return;
  if (status != LUA_ERRRUN && status != LUA_ERRSYNTAX && status != LUA_ERRMEM && status != LUA_ERRERR)
    fuzz_fail("unknown error status");
  if (lua_gettop(L) < 1) fuzz_fail("an error left no value");
  const char *message = lua_tostring(L, -1);
  if (status == LUA_ERRMEM && (message == nullptr || strcmp(message, "not enough memory") != 0))
    fuzz_fail("a memory error with another message");
}

static inline void fuzz_close(lua_State *L, FuzzBudget *b) {
  lua_close(L);
  if (b->bytes != 0) fuzz_fail("closing the state left bytes allocated");
}

// Loads the bytes (source text or a binary chunk, by their first byte) and runs what
// loads under the budget; then checks the state and closes it.
static inline void fuzz_load_and_run(const uint8_t *data, size_t size) {
  FuzzBudget b;
  lua_State *L = fuzz_new_state(&b);
  int status = luaL_loadbuffer(L, reinterpret_cast<const char *>(data), size, "=fuzz");
  if (status == 0) {
    status = lua_pcall(L, 0, 0, 0);
    if (status == LUA_ERRSYNTAX) fuzz_fail("running a chunk gave a syntax status");
  } else if (status == LUA_ERRRUN) {
    // A binary chunk's count whose array cannot have a 32-bit size.
    const char *message = lua_tostring(L, -1);
    if (message == nullptr || strcmp(message, "memory allocation error: block too big") != 0)
      fuzz_fail("loading raised a runtime error other than a block too big");
  } else if (status != LUA_ERRSYNTAX && status != LUA_ERRMEM) {
    fuzz_fail("loading gave a status other than a syntax or memory error");
  }
  fuzz_check_error_value(L, status);
  fuzz_check_usable(L);
  fuzz_close(L, &b);
}
