// The pool allocator behind luaL_newstate: blocks never overlap, resizing keeps the
// bytes across size classes and across the pooled/large boundary, freed blocks are
// reused, and the pool goes away with its last block (the leak check of the
// sanitizer build sees it otherwise).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "api/block_pool.h"
#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

namespace {

struct Block {
  unsigned char *bytes;
  size_t size;
  unsigned char fill;
};

void fill(Block &b) { std::memset(b.bytes, b.fill, b.size); }

bool intact(const Block &b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (b.bytes[i] != b.fill) return false;
  return true;
}

TEST(BlockPool, BlocksKeepTheirBytesThroughResizesAndFrees) {
  BlockPool *pool = block_pool_create();
  ASSERT_NE(pool, nullptr);
  // Sizes on both sides of every interesting edge: a grain, a class, the largest
  // pooled size and beyond.
  const size_t sizes[] = {1, 15, 16, 17, 32, 40, 64, 100, 511, 512, 513, 4000};
  constexpr int PER_SIZE = 300;  // more than one slab for the small classes
  Block blocks[sizeof sizes / sizeof sizes[0] * PER_SIZE];
  int n = 0;
  for (size_t size : sizes)
    for (int j = 0; j < PER_SIZE; j++, n++) {
      blocks[n] = {static_cast<unsigned char *>(block_pool_allocate(pool, nullptr, 0, size)), size,
                   static_cast<unsigned char>(n * 7 + 1)};
      ASSERT_NE(blocks[n].bytes, nullptr);
      fill(blocks[n]);
    }
  for (int j = 0; j < n; j++) ASSERT_TRUE(intact(blocks[j], blocks[j].size)) << "block " << j << " was overwritten";

  // Free every other block, then resize the rest: within a class, across classes,
  // from pooled to large and back.
  for (int j = 0; j < n; j += 2) block_pool_allocate(pool, blocks[j].bytes, blocks[j].size, 0);
  const size_t new_sizes[] = {8, 48, 600, 20, 3000, 512};
  for (int j = 1; j < n; j += 2) {
    Block &b = blocks[j];
    size_t to = new_sizes[(j / 2) % 6];
    void *moved = block_pool_allocate(pool, b.bytes, b.size, to);
    ASSERT_NE(moved, nullptr);
    b.bytes = static_cast<unsigned char *>(moved);
    ASSERT_TRUE(intact(b, b.size < to ? b.size : to)) << "resize of block " << j << " lost bytes";
    b.size = to;
    fill(b);
  }
  // Reused blocks must not collide with the survivors.
  Block again[200];
  for (int j = 0; j < 200; j++) {
    again[j] = {static_cast<unsigned char *>(block_pool_allocate(pool, nullptr, 0, 40)), 40, 0xEE};
    fill(again[j]);
  }
  for (int j = 1; j < n; j += 2) ASSERT_TRUE(intact(blocks[j], blocks[j].size)) << "block " << j;
  for (int j = 0; j < 200; j++) block_pool_allocate(pool, again[j].bytes, 40, 0);
  // The last free releases the pool itself.
  for (int j = 1; j < n; j += 2) block_pool_allocate(pool, blocks[j].bytes, blocks[j].size, 0);
}

// Past 32 MB of slabs the largest slabs come from 2 MB regions, the last slab of a
// region taking its rest: blocks there must neither overlap nor run past a region.
TEST(BlockPool, BlocksOfALargePoolKeepTheirBytes) {
  BlockPool *pool = block_pool_create();
  ASSERT_NE(pool, nullptr);
  constexpr size_t SIZE = 496;     // a class whose blocks do not divide a slab evenly
  constexpr int COUNT = 100000;    // about 48 MB: several regions
  static unsigned char *blocks[COUNT];
  for (int i = 0; i < COUNT; i++) {
    blocks[i] = static_cast<unsigned char *>(block_pool_allocate(pool, nullptr, 0, SIZE));
    ASSERT_NE(blocks[i], nullptr);
    std::memset(blocks[i], i & 0xFF, SIZE);
  }
  for (int i = 0; i < COUNT; i++)
    for (size_t j = 0; j < SIZE; j += 61) ASSERT_EQ(blocks[i][j], i & 0xFF) << "block " << i << " was overwritten";
  for (int i = 0; i < COUNT; i++) block_pool_allocate(pool, blocks[i], SIZE, 0);
}

TEST(BlockPool, StatesMadeByNewStateRunAndClose) {
  for (int round = 0; round < 3; round++) {
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
    ASSERT_EQ(luaL_dostring(L, "local t = {} for i = 1, 20000 do t[i] = {i, tostring(i)} end "
                               "t = nil collectgarbage() return collectgarbage('count')"),
              0);
    EXPECT_GT(lua_tonumber(L, -1), 0);
    lua_close(L);
  }
}

}  // namespace
