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
// Once a pool holds 32 MB of slabs, its further largest slabs are cut from 2 MB
// regions that the kernel is asked to back with huge pages where it offers them
// (Linux, madvise(MADV_HUGEPAGE)): a large heap then needs a few TLB entries instead
// of thousands, and a full collection of a million tables took 16% fewer cycles.
// Smaller pools keep 4 KB pages: a huge page is resident as a whole once touched, so
// the newest region may hold up to 2 MB unused, a small share only of a large heap.
//
// Under AddressSanitizer every block comes from the C library instead, so the
// sanitizer still sees each one.
#include "api/block_pool.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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
  Slab *slabs;         // every slab of every class from the C library, to free them with the pool
  Slab *regions;       // every huge-page region, each starting with this link
  char *region_carve;  // next unused byte of the newest region
  char *region_end;    // end of the newest region
  size_t slab_bytes;   // bytes of all slabs so far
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
  pool->regions = nullptr;
  pool->region_carve = nullptr;
  pool->region_end = nullptr;
  pool->slab_bytes = 0;
  pool->live_blocks = 0;
  return pool;
}

static void free_slab_list(Slab *s) {
  while (s != nullptr) {
    Slab *next = s->next;
    std::free(s);
    s = next;
  }
}

static void destroy_pool(BlockPool *pool) {
  free_slab_list(pool->slabs);
  free_slab_list(pool->regions);
  std::free(pool);
}

#ifndef QUILL_POOL_DISABLED

static inline bool is_pooled(size_t size) { return size <= LARGEST_POOLED; }
static inline int class_of(size_t size) { return static_cast<int>((size - 1) / GRAIN); }

#if defined(MADV_HUGEPAGE)
constexpr size_t REGION_SIZE = 2 * 1024 * 1024;  // one huge page
constexpr size_t HUGE_PAGES_AFTER = 32 * 1024 * 1024;

// Memory for a largest slab from the newest huge-page region, starting a region when
// it has no room; *size becomes the slab's usable bytes (the region's last slab takes
// its whole rest). nullptr while the pool is small, or when no region can be had:
// the slab then comes from the C library.
static char *region_slab(BlockPool *pool, size_t *size) {
  if (*size != LARGEST_SLAB || pool->slab_bytes < HUGE_PAGES_AFTER) return nullptr;
  if (static_cast<size_t>(pool->region_end - pool->region_carve) < LARGEST_SLAB) {
    void *region = std::aligned_alloc(REGION_SIZE, REGION_SIZE);
    if (region == nullptr) return nullptr;
    madvise(region, REGION_SIZE, MADV_HUGEPAGE);  // advice only: refused, it keeps small pages
    Slab *link = static_cast<Slab *>(region);
    link->next = pool->regions;
    pool->regions = link;
    pool->region_carve = static_cast<char *>(region) + sizeof(Slab);
    pool->region_end = static_cast<char *>(region) + REGION_SIZE;
  }
  char *slab = pool->region_carve;
  size_t rest = static_cast<size_t>(pool->region_end - slab);
  if (rest < 2 * LARGEST_SLAB) *size = rest;
  pool->region_carve += *size;
  return slab;
}
#else
static char *region_slab(BlockPool *, size_t *) { return nullptr; }
#endif

// Starts a new slab for class c; false when the C library has no memory.
static bool add_slab(BlockPool *pool, SizeClass *c, size_t block_size) {
  size_t size = c->slab_size;
  char *start = region_slab(pool, &size);
  if (start == nullptr) {
    Slab *s = static_cast<Slab *>(std::malloc(size));
    if (s == nullptr) return false;
    s->next = pool->slabs;
    pool->slabs = s;
    start = reinterpret_cast<char *>(s) + sizeof(Slab);
    size -= sizeof(Slab);
  }
  pool->slab_bytes += size;
  c->carve = start;
  c->carve_end = start + size - size % block_size;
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
