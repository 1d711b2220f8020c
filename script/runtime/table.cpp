// table.cpp — tables: an array part for the keys 1..n and a hash part of chained
// nodes inside one node array.
//
// Each key of the hash part has a main position (a node chosen by its hash). A key
// whose main position is taken either displaces an occupant that is out of its own
// place, or is chained behind the occupant in a free node. Free nodes are found by
// a pointer that only moves down; when it reaches the bottom the table is rehashed:
// both parts are sized anew from a count of the keys, the array part being the
// largest power of two that would be more than half full.
#include "runtime/table.h"

#include <climits>
#include <cstring>

#include "runtime/debug.h"
#include "runtime/gc.h"
#include "runtime/memory.h"

DummyNodeArray dummy_nodes = {{&dummy_nodes.node}, {{{nullptr}, LUA_TNIL}, {{nullptr}, LUA_TNIL}, nullptr}};
static_assert(offsetof(DummyNodeArray, node) == sizeof(NodeArrayHeader), "the dummy node follows its header");

// ---- keys -------------------------------------------------------------------------

// A number is an integer key when converting it to a 32-bit int and back gives the
// same number. For an integral value truncation and rounding agree, so a plain
// range check and cast suffice.
static inline bool number_as_int(lua_Number n, int *out) {
  if (!(n >= static_cast<lua_Number>(INT_MIN) && n <= static_cast<lua_Number>(INT_MAX))) return false;
  int i = static_cast<int>(n);
  if (static_cast<lua_Number>(i) != n) return false;
  *out = i;
  return true;
}

static inline TableNode *node_at(const TableObject *t, uint32_t index) { return t->nodes + index; }

static inline TableNode *hash_modulo(const TableObject *t, uint32_t h) {
  uint32_t n = static_cast<uint32_t>(table_node_count(t));
  return node_at(t, h % ((n - 1) | 1));
}

static inline TableNode *hash_pow2(const TableObject *t, uint32_t h) {
  return node_at(t, h & static_cast<uint32_t>(table_node_count(t) - 1));
}

static TableNode *hash_number(const TableObject *t, lua_Number n) {
  if (n == 0) return node_at(t, 0);  // 0 and -0 are one key
  uint64_t bits;
  memcpy(&bits, &n, sizeof bits);
  uint32_t h = static_cast<uint32_t>(bits) + static_cast<uint32_t>(bits >> 32);
  return hash_modulo(t, h);
}

static inline TableNode *hash_pointer(const TableObject *t, const void *p) {
  return hash_modulo(t, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

static TableNode *main_position(const TableObject *t, const ScriptValue *key) {
  switch (key->tag) {
    case LUA_TNUMBER: return hash_number(t, key->value.number);
    case LUA_TSTRING: return hash_pow2(t, as_string(key)->hash);
    case LUA_TBOOLEAN: return hash_pow2(t, static_cast<uint32_t>(key->value.boolean));
    case LUA_TLIGHTUSERDATA: return hash_pointer(t, key->value.pointer);
    default: return hash_pointer(t, key->value.object);
  }
}

// ---- lookups ------------------------------------------------------------------------

const ScriptValue *table_get_int(TableObject *t, int key) {
  if (static_cast<unsigned>(key) - 1u < static_cast<unsigned>(t->array_size)) return &t->array[key - 1];
  lua_Number n = static_cast<lua_Number>(key);
  for (TableNode *node = hash_number(t, n); node != nullptr; node = node->next)
    if (node->key.tag == LUA_TNUMBER && node->key.value.number == n) return &node->value;
  return &nil_object;
}

const ScriptValue *table_get(TableObject *t, const ScriptValue *key) {
  switch (key->tag) {
    case LUA_TNIL: return &nil_object;
    case LUA_TSTRING: return table_get_str(t, as_string(key));
    case LUA_TNUMBER: {
      int k;
      if (number_as_int(key->value.number, &k)) return table_get_int(t, k);
      break;
    }
    default: break;
  }
  for (TableNode *node = main_position(t, key); node != nullptr; node = node->next)
    if (raw_equal(&node->key, key)) return &node->value;
  return &nil_object;
}

// ---- sizing -------------------------------------------------------------------------

static inline NodeArrayHeader *node_header(const TableObject *t) {
  return reinterpret_cast<NodeArrayHeader *>(t->nodes) - 1;
}

static inline size_t node_array_bytes(int count) {
  return sizeof(NodeArrayHeader) + sizeof(TableNode) * static_cast<size_t>(count);
}

static inline void set_log2_node_count(TableObject *t, int lsize) {
  t->size_bits = static_cast<uint8_t>((t->size_bits & ~NODE_BITS_MASK) | lsize);
}

static void free_node_array(lua_State *L, TableNode *nodes, int count) {
  free_block(L, reinterpret_cast<NodeArrayHeader *>(nodes) - 1, node_array_bytes(count));
}

// Fills a new node array of at least size nodes (the dummy node for 0).
static void set_node_vector(lua_State *L, TableObject *t, int size) {
  if (size == 0) {
    t->nodes = DUMMY_NODE;  // its last_free has nothing below it: the first insertion rehashes
    set_log2_node_count(t, 0);
    return;
  }
  int lsize = ceil_log2(static_cast<unsigned>(size));
  if (lsize > MAX_TABLE_BITS) runtime_error(L, "table overflow");
  int count = 1 << lsize;
  if (static_cast<size_t>(count) + 1 > (MAX_SIZET - sizeof(NodeArrayHeader)) / sizeof(TableNode)) raise_block_too_big(L);
  auto *header = static_cast<NodeArrayHeader *>(reallocate(L, nullptr, 0, node_array_bytes(count)));
  TableNode *nodes = reinterpret_cast<TableNode *>(header + 1);
  for (int i = 0; i < count; i++) {
    set_nil(&nodes[i].value);
    set_nil(&nodes[i].key);
    nodes[i].next = nullptr;
  }
  header->last_free = nodes + count;
  t->nodes = nodes;
  set_log2_node_count(t, lsize);
}

// ---- the array part ------------------------------------------------------------------
//
// A table made with a small array part gets it in the same block as the record,
// rounded up to a power of two (at least 2): one allocation instead of two, the
// slots next to the header, and room to grow for the common constructor that ends
// in a call ({x, f()} is sized for x alone) and for a rehash to the next power of
// two. An array that outgrows the inline slots moves to a block of its own; the
// inline slots then stay unused until the table is freed.

constexpr int MAX_INLINE_SLOTS = 16;
static_assert(MAX_INLINE_SLOTS <= (1 << (0xFF >> INLINE_BITS_SHIFT)), "the inline capacity's log2 fits in size_bits");

static inline ScriptValue *inline_slots(TableObject *t) { return reinterpret_cast<ScriptValue *>(t + 1); }

// 0, or 2..16 slots: the high bits of size_bits hold its log2.
static inline int inline_capacity(const TableObject *t) {
  int log2 = t->size_bits >> INLINE_BITS_SHIFT;
  return log2 == 0 ? 0 : 1 << log2;
}

// The capacity test comes first: with none, t + 1 may well be another block.
static inline bool array_is_inline(TableObject *t) { return inline_capacity(t) > 0 && t->array == inline_slots(t); }

static inline size_t table_record_size(const TableObject *t) {
  return sizeof(TableObject) + sizeof(ScriptValue) * static_cast<size_t>(inline_capacity(t));
}

// Grows the array part to n > array_size slots, the new ones nil. Nothing changes
// when the allocation fails.
static void grow_array(lua_State *L, TableObject *t, int n) {
  int old = t->array_size;
  if (!array_is_inline(t)) {
    t->array = resize_array(L, t->array, static_cast<size_t>(old), static_cast<size_t>(n));
  } else if (n > inline_capacity(t)) {
    ScriptValue *moved = allocate_array<ScriptValue>(L, static_cast<size_t>(n));
    std::memcpy(moved, t->array, sizeof(ScriptValue) * static_cast<size_t>(old));
    t->array = moved;
  }
  for (int i = old; i < n; i++) set_nil(&t->array[i]);
  t->array_size = n;
}

// Gives back the slots beyond n of an array part whose size is already cut to n.
static void shrink_array(lua_State *L, TableObject *t, int old, int n) {
  if (!array_is_inline(t)) t->array = resize_array(L, t->array, static_cast<size_t>(old), static_cast<size_t>(n));
}

static void resize(lua_State *L, TableObject *t, int array_size, int hash_size) {
  // "table overflow" before anything changes.
  if (hash_size > 0 && ceil_log2(static_cast<unsigned>(hash_size)) > MAX_TABLE_BITS) runtime_error(L, "table overflow");
  int old_array_size = t->array_size;
  if (array_size > old_array_size) {
    grow_array(L, t, array_size);
    // Keys now inside the array move there at once, leaving vacated nodes: should
    // the new node array fail to allocate, the table is still consistent.
    for (int i = table_node_count(t) - 1; i >= 0; i--) {
      TableNode *node = &t->nodes[i];
      int k;
      if (node->value.tag != LUA_TNIL && node->key.tag == LUA_TNUMBER && number_as_int(node->key.value.number, &k) &&
          k > old_array_size && k <= array_size) {
        t->array[k - 1] = node->value;
        set_nil(&node->value);
      }
    }
  }
  TableNode *old_nodes = t->nodes;
  int old_node_count = table_node_count(t);
  set_node_vector(L, t, hash_size);
  if (array_size < old_array_size) {
    // The keys beyond the new size move into the new hash part.
    t->array_size = array_size;
    for (int i = array_size; i < old_array_size; i++)
      if (t->array[i].tag != LUA_TNIL) *table_set_int(L, t, i + 1) = t->array[i];
    shrink_array(L, t, old_array_size, array_size);
  }
  for (int i = old_node_count - 1; i >= 0; i--) {
    TableNode *old = &old_nodes[i];
    if (old->value.tag != LUA_TNIL) *table_set(L, t, &old->key) = old->value;
  }
  if (old_nodes != DUMMY_NODE) free_node_array(L, old_nodes, old_node_count);
}

// nums[i] counts the integer keys k with 2^(i-1) < k <= 2^i (nums[0]: k = 1).
static int count_integer_key(const ScriptValue *key, int *nums) {
  int k;
  if (key->tag == LUA_TNUMBER && number_as_int(key->value.number, &k) && k >= 1 && k <= (1 << MAX_TABLE_BITS)) {
    nums[ceil_log2(static_cast<unsigned>(k))]++;
    return 1;
  }
  return 0;
}

// Counts the array part slice by slice; returns the keys counted into nums and adds
// every used slot to *total (slots beyond 2^26, which only an explicit size can
// create, count towards the total alone so the hash part gets room for them).
static int count_array_part(const TableObject *t, int *nums, int *total) {
  int counted = 0;
  int first = 1;
  for (int i = 0; i <= MAX_TABLE_BITS && first <= t->array_size; i++) {
    int last = 1 << i;
    if (last > t->array_size) last = t->array_size;
    int used = 0;
    for (int k = first; k <= last; k++)
      if (t->array[k - 1].tag != LUA_TNIL) used++;
    nums[i] += used;
    counted += used;
    first = (1 << i) + 1;
  }
  *total += counted;
  for (int k = first; k <= t->array_size; k++)
    if (t->array[k - 1].tag != LUA_TNIL) (*total)++;
  return counted;
}

// nums may be null when only the total is wanted.
static int count_hash_part(const TableObject *t, int *nums, int *total) {
  int integer_keys = 0;
  for (int i = table_node_count(t) - 1; i >= 0; i--) {
    const TableNode *node = &t->nodes[i];
    if (node->value.tag == LUA_TNIL) continue;
    if (nums != nullptr) integer_keys += count_integer_key(&node->key, nums);
    (*total)++;
  }
  return integer_keys;
}

// The largest power of two n such that more than half of the slots 1..n would be
// in use; *in_array receives the number of keys that would go there.
static int compute_array_size(const int *nums, int integer_keys, int *in_array) {
  int a = 0;
  int best = 0;
  int size = 0;
  for (int i = 0; i <= MAX_TABLE_BITS; i++) {
    int two_to_i = 1 << i;
    if (two_to_i / 2 >= integer_keys) break;
    a += nums[i];
    if (nums[i] > 0 && a > two_to_i / 2) {
      size = two_to_i;
      best = a;
    }
    if (a == integer_keys) break;
  }
  *in_array = best;
  return size;
}

static void rehash(lua_State *L, TableObject *t, const ScriptValue *extra_key) {
  int nums[MAX_TABLE_BITS + 1] = {};
  int total = 0;
  int integer_keys = count_array_part(t, nums, &total);
  integer_keys += count_hash_part(t, nums, &total);
  integer_keys += count_integer_key(extra_key, nums);
  total++;
  int in_array;
  int array_size = compute_array_size(nums, integer_keys, &in_array);
  resize(L, t, array_size, total - in_array);
}

// ---- insertion ----------------------------------------------------------------------

static TableNode *find_free_node(TableObject *t) {
  NodeArrayHeader *header = node_header(t);
  while (header->last_free > t->nodes) {
    header->last_free--;
    if (header->last_free->key.tag == LUA_TNIL) return header->last_free;
  }
  return nullptr;
}

// key is absent, not nil and not NaN.
static ScriptValue *insert_new_key(lua_State *L, TableObject *t, const ScriptValue *key) {
  TableNode *mp = main_position(t, key);
  if (mp->value.tag != LUA_TNIL || mp == DUMMY_NODE) {
    TableNode *free_node = find_free_node(t);
    if (free_node == nullptr) {
      rehash(L, t, key);
      return table_set(L, t, key);
    }
    TableNode *other = main_position(t, &mp->key);
    if (other != mp) {
      // The occupant is out of its place: move it to the free node.
      while (other->next != mp) other = other->next;
      other->next = free_node;
      *free_node = *mp;
      mp->next = nullptr;
      set_nil(&mp->value);
    } else {
      // The occupant is in place: chain the new key behind it.
      free_node->next = mp->next;
      mp->next = free_node;
      mp = free_node;
    }
  }
  mp->key = *key;
  barrier_table(L, t, key);
  return &mp->value;
}

ScriptValue *table_set(lua_State *L, TableObject *t, const ScriptValue *key) {
  const ScriptValue *slot = table_get(t, key);
  t->absent_events = 0;  // the store may add a metamethod
  if (slot != &nil_object) return const_cast<ScriptValue *>(slot);
  if (key->tag == LUA_TNIL) runtime_error(L, "table index is nil");
  if (key->tag == LUA_TNUMBER && key->value.number != key->value.number) runtime_error(L, "table index is NaN");
  return insert_new_key(L, t, key);
}

ScriptValue *table_set_int(lua_State *L, TableObject *t, int key) {
  const ScriptValue *slot = table_get_int(t, key);
  if (slot != &nil_object) return const_cast<ScriptValue *>(slot);
  ScriptValue k;
  set_number(&k, static_cast<lua_Number>(key));
  return insert_new_key(L, t, &k);
}

ScriptValue *table_set_str(lua_State *L, TableObject *t, StringObject *key) {
  const ScriptValue *slot = table_get_str(t, key);
  if (slot != &nil_object) return const_cast<ScriptValue *>(slot);
  ScriptValue k;
  set_string(&k, key);
  return insert_new_key(L, t, &k);
}

// ---- creation -----------------------------------------------------------------------

TableObject *new_table(lua_State *L, int array_size, int hash_size) {
  int capacity = 0;
  int capacity_log2 = 0;
  if (array_size > 0 && array_size <= MAX_INLINE_SLOTS) {
    capacity_log2 = array_size <= 2 ? 1 : ceil_log2(static_cast<unsigned>(array_size));
    capacity = 1 << capacity_log2;
  }
  size_t record_size = sizeof(TableObject) + sizeof(ScriptValue) * static_cast<size_t>(capacity);
  TableObject *t = static_cast<TableObject *>(reallocate(L, nullptr, 0, record_size));
  t->absent_events = 0xFF;
  t->size_bits = static_cast<uint8_t>(capacity_log2 << INLINE_BITS_SHIFT);
  t->metatable = nullptr;
  t->array = nullptr;
  t->nodes = DUMMY_NODE;
  t->gray_link = nullptr;
  t->array_size = 0;
  link_object(L, t, LUA_TTABLE);
  // Linked first, so a memory error below leaves a valid (smaller) table behind.
  if (capacity > 0) {
    t->array = inline_slots(t);
    for (int i = 0; i < array_size; i++) set_nil(&t->array[i]);
    t->array_size = array_size;
  } else if (array_size > 0) {
    t->array = allocate_array<ScriptValue>(L, static_cast<size_t>(array_size));
    for (int i = 0; i < array_size; i++) set_nil(&t->array[i]);
    t->array_size = array_size;
  }
  set_node_vector(L, t, hash_size);
  return t;
}

void free_table(lua_State *L, TableObject *t) {
  if (table_has_hash_part(t)) free_node_array(L, t->nodes, table_node_count(t));
  if (!array_is_inline(t)) free_array(L, t->array, static_cast<size_t>(t->array_size));
  free_block(L, t, table_record_size(t));
}

// Keeps the node count. Shrinking must also leave room in the hash part for the
// keys that move out of the array: a rehash in the middle of resize would size the
// table from half-moved parts.
void table_resize_array(lua_State *L, TableObject *t, int array_size) {
  // Growing a table without a hash part only grows the array (SETLIST after a
  // constructor's trailing call): no node to re-insert, so skip the rebuild.
  if (!table_has_hash_part(t) && array_size > t->array_size) {
    grow_array(L, t, array_size);
    return;
  }
  int hash_size = table_has_hash_part(t) ? table_node_count(t) : 0;
  if (array_size < t->array_size) {
    int needed = 0;
    count_hash_part(t, nullptr, &needed);
    for (int i = array_size; i < t->array_size; i++)
      if (t->array[i].tag != LUA_TNIL) needed++;
    if (needed > hash_size) hash_size = needed;
  }
  resize(L, t, array_size, hash_size);
}

// ---- length -------------------------------------------------------------------------

static int unbound_search(TableObject *t, unsigned j) {
  unsigned i = j;
  j++;
  while (table_get_int(t, static_cast<int>(j))->tag != LUA_TNIL) {
    i = j;
    j *= 2;
    if (j > 2147483645u) {
      // Pathological table: count up from 1.
      int k = 1;
      while (table_get_int(t, k)->tag != LUA_TNIL) k++;
      return k - 1;
    }
  }
  while (j - i > 1) {
    unsigned m = (i + j) / 2;
    if (table_get_int(t, static_cast<int>(m))->tag == LUA_TNIL) j = m;
    else i = m;
  }
  return static_cast<int>(i);
}

int table_length(TableObject *t) {
  int j = t->array_size;
  if (j > 0 && t->array[j - 1].tag == LUA_TNIL) {
    // Written so the compiler picks conditional moves: which half holds the border
    // is a coin toss for the branch predictor, and # of a growing array (the
    // t[#t + 1] = v idiom) spent most of its time on mispredictions.
    // Unsigned, so that the halving is one shift (a signed one costs three more).
    unsigned i = 0, k = static_cast<unsigned>(j);
    while (k - i > 1) {
      unsigned m = (i + k) / 2;
      bool empty = t->array[m - 1].tag == LUA_TNIL;
      k = empty ? m : k;
      i = empty ? i : m;
    }
    return static_cast<int>(i);
  }
  if (!table_has_hash_part(t)) return j;
  return unbound_search(t, static_cast<unsigned>(j));
}

// ---- traversal ----------------------------------------------------------------------

// Position of key in the traversal order: array slots first, then nodes.
static int traversal_index(lua_State *L, TableObject *t, const ScriptValue *key) {
  if (key->tag == LUA_TNIL) return -1;
  int k;
  if (key->tag == LUA_TNUMBER && number_as_int(key->value.number, &k) && k >= 1 && k <= t->array_size) return k - 1;
  for (TableNode *node = main_position(t, key); node != nullptr; node = node->next) {
    // A key collected during the traversal left a dead key holding its pointer.
    if (raw_equal(&node->key, key) ||
        (node->key.tag == TAG_DEADKEY && is_collectable(key) && node->key.value.object == key->value.object))
      return t->array_size + static_cast<int>(node - t->nodes);
  }
  runtime_error(L, "invalid key to 'next'");
}

int table_next(lua_State *L, TableObject *t, ScriptValue *key_slot) {
  int i = traversal_index(L, t, key_slot) + 1;
  for (; i < t->array_size; i++) {
    if (t->array[i].tag != LUA_TNIL) {
      set_number(key_slot, static_cast<lua_Number>(i + 1));
      key_slot[1] = t->array[i];
      return 1;
    }
  }
  int node_count = table_node_count(t);
  for (i -= t->array_size; i < node_count; i++) {
    TableNode *node = &t->nodes[i];
    if (node->value.tag != LUA_TNIL) {
      key_slot[0] = node->key;
      key_slot[1] = node->value;
      return 1;
    }
  }
  return 0;
}
