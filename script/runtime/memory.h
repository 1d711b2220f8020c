// memory.h — the one memory primitive of an interpreter and the vector growth rule.
#pragma once

#include "runtime/object.h"

constexpr size_t MAX_SIZET = 4294967293u;  // largest record size that 32-bit sizes allow

// Resizes block through the state's allocator (exact old size); throws the memory
// error when it fails. Keeps the state's total byte count exact.
void *reallocate(lua_State *L, void *block, size_t old_size, size_t new_size);

// The same primitive for optional work (the collector giving memory back): answers
// null instead of raising when the allocator refuses, keeping the byte count exact.
void *allocate_or_null(lua_State *L, size_t size);

// Grows an array of *count elements by the doubling rule towards limit; raises
// message (a runtime error) at the limit, "memory allocation error: block too big"
// when the size cannot be represented. *count changes only on success.
void *grow_vector(lua_State *L, void *block, int *count, size_t element_size, int limit, const char *message);

// Raises "memory allocation error: block too big".
[[noreturn]] void raise_block_too_big(lua_State *L);

// Typed helpers over reallocate; n elements of T, guarded against overflow.
template <typename T>
static inline T *allocate_array(lua_State *L, size_t n) {
  if (n + 1 > MAX_SIZET / sizeof(T)) raise_block_too_big(L);
  return static_cast<T *>(reallocate(L, nullptr, 0, n * sizeof(T)));
}
template <typename T>
static inline T *resize_array(lua_State *L, T *block, size_t old_n, size_t new_n) {
  if (new_n + 1 > MAX_SIZET / sizeof(T)) raise_block_too_big(L);
  return static_cast<T *>(reallocate(L, block, old_n * sizeof(T), new_n * sizeof(T)));
}
template <typename T>
static inline void free_array(lua_State *L, T *block, size_t n) {
  reallocate(L, block, n * sizeof(T), 0);
}
static inline void free_block(lua_State *L, void *block, size_t size) { reallocate(L, block, size, 0); }
