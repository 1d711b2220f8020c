// host_config.cpp — fuzz target: reading the configuration from a fuzzed
// "Config.lua".
//
// Every input is written to "Config.lua" in a scratch folder and read with
// read_configuration. The configuration state is made through a wrapper of
// luaL_newstate (the link wraps it): it gets the fuzz budget and a panic function
// that throws, so a panic of the configuration state, like fatal_error, returns here
// instead of ending the process. The settings are then checked and reset.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config.h"
#include "fuzz_state.h"
#include "host_harness.h"

struct ConfigPanic {};

static FuzzBudget config_budget;
static lua_State *config_state_seen = nullptr;

static int throwing_panic(lua_State *) { throw ConfigPanic{}; }

extern "C" lua_State *__real_luaL_newstate(void);
extern "C" lua_State *__wrap_luaL_newstate(void) {
  config_budget = FuzzBudget{0, FUZZ_BYTE_CAP, 0, FUZZ_INSTRUCTION_CAP};
  lua_State *L = lua_newstate(fuzz_alloc, &config_budget);
  if (L == nullptr) fuzz_fail("no configuration state");
  lua_atpanic(L, throwing_panic);
  lua_sethook(L, fuzz_budget_hook, LUA_MASKCOUNT, FUZZ_HOOK_INTERVAL);
  config_state_seen = L;
  return L;
}

static std::string scratch_folder;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char folder[] = "/tmp/quill-fuzz-config-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) fuzz_fail("no scratch folder");
  scratch_folder = folder;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fopen("Config.lua", "wb");
  if (f == nullptr) fuzz_fail("cannot write Config.lua");
  fwrite(data, 1, size, f);
  fclose(f);

  config_state_seen = nullptr;
  bool finished = false;
  try {
    read_configuration();
    finished = true;
  } catch (const HostAbort &) {
  } catch (const ConfigPanic &) {
  }
  if (finished) {
    // read_configuration closes its state itself.
    if (config_budget.bytes != 0) fuzz_fail("the configuration state was not freed");
    // Every counted binding exists (AddressSanitizer checks the reads).
    volatile int32_t keys = 0;
    for (uint16_t i = 0; i < bindings.count; i++) keys = keys + bindings.entries[i].key;
  } else if (config_state_seen != nullptr) {
    fuzz_close(config_state_seen, &config_budget);
  }
  reset_host_settings();
  return 0;
}
