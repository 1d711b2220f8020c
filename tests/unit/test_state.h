// test_state.h — a checking allocator and a state fixture for white-box tests.
//
// The allocator records the size of every live block and fails the test when the
// interpreter passes an old size that differs from what it allocated, so inexact
// sizes anywhere in the runtime show up at once. It can also refuse the n-th
// allocation request to inject memory errors.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "quill.h"
#include "runtime/call.h"
#include "runtime/state.h"

struct CheckingAllocator {
  std::map<void *, size_t> live;  // block -> size as allocated
  size_t outstanding = 0;         // bytes currently allocated
  long calls = 0;                 // allocation requests (nsize > 0) so far
  long fail_at = -1;              // refuse this request (1-based), -1 never
  long size_mismatches = 0;
};

static void *checking_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  auto *a = static_cast<CheckingAllocator *>(ud);
  if (ptr != nullptr) {
    auto it = a->live.find(ptr);
    if (it == a->live.end() || it->second != osize) a->size_mismatches++;
  }
  if (nsize == 0) {
    if (ptr != nullptr) {
      a->live.erase(ptr);
      a->outstanding -= osize;
      free(ptr);
    }
    return nullptr;
  }
  a->calls++;
  if (a->calls == a->fail_at && (ptr == nullptr || nsize > osize)) return nullptr;
  void *block = realloc(ptr, nsize);
  if (block == nullptr) return nullptr;
  if (ptr != nullptr) {
    a->live.erase(ptr);
    a->outstanding -= osize;
  }
  a->live[block] = nsize;
  a->outstanding += nsize;
  return block;
}

// A fresh interpreter over a checking allocator; closing it must free every byte.
class StateTest : public ::testing::Test {
 protected:
  CheckingAllocator alloc;
  lua_State *L = nullptr;

  void SetUp() override {
    L = lua_newstate(checking_alloc, &alloc);
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override {
    if (L != nullptr) lua_close(L);
    EXPECT_EQ(alloc.outstanding, 0u);
    EXPECT_EQ(alloc.size_mismatches, 0);
  }

  struct Call {
    void (*fn)(lua_State *, void *);
    void *ud;
  };
  // Runs fn in a protected run; on an error returns the status and leaves the
  // message in *message.
  int run_protected(void (*fn)(lua_State *, void *), void *ud, std::string *message = nullptr) {
    ptrdiff_t top = save_stack(L, L->top);
    int status = protected_run(L, fn, ud);
    if (status != 0 && message != nullptr && L->top > restore_stack(L, top) && L->top[-1].tag == LUA_TSTRING)
      *message = string_bytes(as_string(&L->top[-1]));
    L->top = restore_stack(L, top);
    return status;
  }
};
