// block_pool.cpp — size-class pool allocator for luaL_newstate.
//
// Blocks of up to 512 bytes are served from 32 size classes, 16 bytes apart. Each
// class hands out freed blocks first (a LIFO list threaded through the blocks
// themselves), then carves new ones from its current slab; slabs grow from 4 KB to
// 64 KB per class and are only returned when the pool goes. Larger blocks go to
// the C library. On binarytrees (6.5 million short-lived tables) this took the
// allocator from about 35% of the run to under 10%, and the blocks, which carry no
// header of the C library's, sit closer together.
//
// Under AddressSanitizer every block comes from the C library instead, so the
// sanitizer still sees each one.
#include "api/block_pool.h"

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define QUILL_POOL_DISABLED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_POOL_DISABLED 1
#endif
#endif

namespace {

constexpr size_t GRAIN = 16;
constexpr size_t LARGEST_POOLED = 512;
constexpr int CLASS_COUNT = static_cast<int>(LARGEST_POOLED / GRAIN);
constexpr size_t FIRST_SLAB = 4096;
[[maybe_unused]] constexpr size_t LARGEST_SLAB = 65536; // unused where the pool is off

struct FreeBlock {
  FreeBlock *next;
};

// Every slab starts with this header (padded to the grain); its blocks follow.
struct alignas(16) Slab {
  Slab *next;
};

struct SizeClass {
  FreeBlock *free;     // freed blocks of this class, most recent first
  char *carve;         // next unused byte of the current slab
  char *carve_end;     // end of the current slab
  size_t slab_size;    // size of the next slab
};

}  // namespace

struct BlockPool {
  SizeClass classes[CLASS_COUNT];
  Slab *slabs;         // every slab of every class, to free them with the pool
  size_t live_blocks;  // blocks handed out and not yet freed
};

BlockPool *block_pool_create() {
  BlockPool *pool = static_cast<BlockPool *>(std::malloc(sizeof(BlockPool)));
  if (pool == nullptr) return nullptr;
  for (SizeClass &c : pool->classes) {
    c.free = nullptr;
    c.carve = nullptr;
    c.carve_end = nullptr;
    c.slab_size = FIRST_SLAB;
  }
  pool->slabs = nullptr;
  pool->live_blocks = 0;
  return pool;
}

static void destroy_pool(BlockPool *pool) {
  Slab *s = pool->slabs;
  while (s != nullptr) {
    Slab *next = s->next;
    std::free(s);
    s = next;
  }
  std::free(pool);
}

#ifndef QUILL_POOL_DISABLED

static inline bool is_pooled(size_t size) { return size <= LARGEST_POOLED; }
static inline int class_of(size_t size) { return static_cast<int>((size - 1) / GRAIN); }

// Starts a new slab for class c; false when the C library has no memory.
static bool add_slab(BlockPool *pool, SizeClass *c, size_t block_size) {
  size_t size = c->slab_size;
  Slab *s = static_cast<Slab *>(std::malloc(size));
  if (s == nullptr) return false;
  s->next = pool->slabs;
  pool->slabs = s;
  c->carve = reinterpret_cast<char *>(s) + sizeof(Slab);
  c->carve_end = reinterpret_cast<char *>(s) + size - (size - sizeof(Slab)) % block_size;
  if (c->slab_size < LARGEST_SLAB) c->slab_size *= 2;
  return true;
}

static void *take(BlockPool *pool, size_t size) {
  if (!is_pooled(size)) return std::malloc(size);
  SizeClass *c = &pool->classes[class_of(size)];
  if (FreeBlock *b = c->free) {
    c->free = b->next;
    return b;
  }
  size_t block_size = (static_cast<size_t>(class_of(size)) + 1) * GRAIN;
  if (c->carve == c->carve_end && !add_slab(pool, c, block_size)) return nullptr;
  void *b = c->carve;
  c->carve += block_size;
  return b;
}

static void give_back(BlockPool *pool, void *block, size_t size) {
  if (!is_pooled(size)) {
    std::free(block);
    return;
  }
  SizeClass *c = &pool->classes[class_of(size)];
  FreeBlock *b = static_cast<FreeBlock *>(block);
  b->next = c->free;
  c->free = b;
}

static void *resize(BlockPool *pool, void *block, size_t old_size, size_t new_size) {
  if (is_pooled(old_size) && is_pooled(new_size) && class_of(old_size) == class_of(new_size)) return block;
  if (!is_pooled(old_size) && !is_pooled(new_size)) return std::realloc(block, new_size);
  void *moved = take(pool, new_size);
  if (moved == nullptr) return nullptr;  // the old block stays valid
  std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
  give_back(pool, block, old_size);
  return moved;
}

#else

static void *take(BlockPool *, size_t size) { return std::malloc(size); }
static void give_back(BlockPool *, void *block, size_t) { std::free(block); }
static void *resize(BlockPool *, void *block, size_t, size_t new_size) { return std::realloc(block, new_size); }

#endif

// Everything but the two common cases: resizes, large blocks, new slabs, the
// pool's first and last blocks.
[[gnu::noinline]] static void *allocate_slow(BlockPool *pool, void *block, size_t old_size, size_t new_size) {
  if (new_size == 0) {
    if (block == nullptr) return nullptr;
    give_back(pool, block, old_size);
    if (--pool->live_blocks == 0) destroy_pool(pool);
    return nullptr;
  }
  if (block != nullptr) return resize(pool, block, old_size, new_size);
  void *fresh = take(pool, new_size);
  if (fresh != nullptr) {
    pool->live_blocks++;
  } else if (pool->live_blocks == 0) {
    destroy_pool(pool);  // the interpreter's first block: lua_newstate gives up
  }
  return fresh;
}

void *block_pool_allocate(void *ud, void *block, size_t old_size, size_t new_size) {
  BlockPool *pool = static_cast<BlockPool *>(ud);
#ifndef QUILL_POOL_DISABLED
  // Inline: a new small block from its free list, and a small block freed while
  // others remain. Sizes 0 wrap around and fail the range tests.
  if (block == nullptr && new_size - 1 < LARGEST_POOLED) {
    SizeClass *c = &pool->classes[(new_size - 1) / GRAIN];
    if (FreeBlock *b = c->free) {
      c->free = b->next;
      pool->live_blocks++;
      return b;
    }
  } else if (new_size == 0 && block != nullptr && old_size - 1 < LARGEST_POOLED && pool->live_blocks > 1) {
    SizeClass *c = &pool->classes[(old_size - 1) / GRAIN];
    FreeBlock *b = static_cast<FreeBlock *>(block);
    b->next = c->free;
    c->free = b;
    pool->live_blocks--;
    return nullptr;
  }
#endif
  return allocate_slow(pool, block, old_size, new_size);
}

#undef QUILL_POOL_DISABLED
