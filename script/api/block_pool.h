// block_pool.h — the allocator behind luaL_newstate: small blocks from per-size
// free lists carved out of larger slabs, everything else from the C library.
//
// An interpreter allocates and frees small records (tables, strings, closures, node
// arrays) at a very high rate and always passes the exact old size, so a block
// needs no header and a freed block can go straight back to the list of its size
// class. The pool lives as long as the blocks it has handed out: it releases its
// slabs and itself when the last block comes back, which lua_close guarantees.
#pragma once

#include <cstddef>

struct BlockPool;

// A new, empty pool, or nullptr when the C library has no memory.
BlockPool *block_pool_create();

// The lua_Alloc function of a pool (ud is the BlockPool). When the last live block
// is freed, or when the first allocation of a pool fails, the pool frees itself.
void *block_pool_allocate(void *ud, void *block, size_t old_size, size_t new_size);
