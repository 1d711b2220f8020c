// memory.cpp — the one memory primitive of an interpreter and the vector growth rule.
//
// Every block of an interpreter is allocated, resized and freed here with its exact
// size, so the shared state's byte count is exact and drives the collector's pacing.
#include "runtime/memory.h"

#include "runtime/call.h"
#include "runtime/debug.h"
#include "runtime/state.h"

void *reallocate(lua_State *L, void *block, size_t old_size, size_t new_size) {
  SharedState *g = G(L);
  void *result = g->alloc(g->alloc_ud, block, old_size, new_size);
  // Raising the memory error allocates nothing: its message is a fixed string.
  if (result == nullptr && new_size > 0) throw_error(L, LUA_ERRMEM);
  g->total_bytes = g->total_bytes - old_size + new_size;
  return result;
}

void *allocate_or_null(lua_State *L, size_t size) {
  SharedState *g = G(L);
  void *result = g->alloc(g->alloc_ud, nullptr, 0, size);
  if (result != nullptr) g->total_bytes += size;
  return result;
}

void raise_block_too_big(lua_State *L) {
  runtime_error(L, "memory allocation error: block too big");
}

// Doubling (at least 4) while below half the limit, then the limit itself.
void *grow_vector(lua_State *L, void *block, int *count, size_t element_size, int limit, const char *message) {
  int n = *count;
  int new_count;
  if (n < limit / 2) {
    new_count = n * 2;
    if (new_count < 4) new_count = 4;
  } else if (n >= limit) {
    runtime_error(L, "%s", message);
  } else {
    new_count = limit;
  }
  if (static_cast<size_t>(new_count) + 1 > MAX_SIZET / element_size) raise_block_too_big(L);
  void *result = reallocate(L, block, static_cast<size_t>(n) * element_size,
                            static_cast<size_t>(new_count) * element_size);
  *count = new_count;
  return result;
}
