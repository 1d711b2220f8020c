// table.h — tables: an array part for keys 1..n and a hash part of chained nodes.
#pragma once

#include "runtime/state.h"

constexpr int MAX_TABLE_BITS = 26;

// A node array is preceded by the pointer below which free nodes are searched (it
// only moves down). Insertion alone reads it, so it stays out of the table record.
// Sized to the node's alignment so the nodes follow it without a gap.
struct alignas(TableNode) NodeArrayHeader {
  TableNode *last_free;
};

// The node of every table without hash part, with its header (last_free pointing at
// the node itself: nothing below it). Shared, read-only in practice: never written.
struct DummyNodeArray {
  NodeArrayHeader header;
  TableNode node;
};
extern DummyNodeArray dummy_nodes;
inline constexpr TableNode *DUMMY_NODE = &dummy_nodes.node;

TableObject *new_table(lua_State *L, int array_size, int hash_size);
void free_table(lua_State *L, TableObject *t);

// Lookups: the value slot, or &nil_object. Never allocate, never fail.
const ScriptValue *table_get(TableObject *t, const ScriptValue *key);
const ScriptValue *table_get_int(TableObject *t, int key);
static inline const ScriptValue *table_get_str(TableObject *t, StringObject *key);

// The slot for key, created when absent (value nil). The caller stores the value
// and applies the back barrier. table_set clears the absence cache and refuses nil
// and NaN keys; the _int/_str forms skip both (keys that cannot be nil, NaN or events).
ScriptValue *table_set(lua_State *L, TableObject *t, const ScriptValue *key);
ScriptValue *table_set_int(lua_State *L, TableObject *t, int key);
ScriptValue *table_set_str(lua_State *L, TableObject *t, StringObject *key);

void table_resize_array(lua_State *L, TableObject *t, int array_size);
// Writes the key after *key_slot and its value into key_slot[0..1]; 0 at the end.
int table_next(lua_State *L, TableObject *t, ScriptValue *key_slot);
int table_length(TableObject *t);

// The mask costs nothing on x86: the shift masks its count the same way.
static inline int table_log2_node_count(const TableObject *t) { return t->size_bits & NODE_BITS_MASK; }
static inline int table_node_count(const TableObject *t) { return 1 << table_log2_node_count(t); }
static inline bool table_has_hash_part(const TableObject *t) { return t->nodes != DUMMY_NODE; }

// Inline: field and method names, globals and metamethod lookups all come here. A
// string's main position is its hash masked by the node count; the dummy node
// (nil key, no next) ends the walk of a table without hash part.
static inline const ScriptValue *table_get_str(TableObject *t, StringObject *key) {
  const TableNode *node = t->nodes + (key->hash & static_cast<uint32_t>(table_node_count(t) - 1));
  do {
    if (node->key.tag == LUA_TSTRING && node->key.value.object == key) return &node->value;
    node = node->next;
  } while (node != nullptr);
  return &nil_object;
}
