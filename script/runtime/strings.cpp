// strings.cpp — interned strings, the string table, and full userdata.
//
// Every string is interned: equal bytes mean the same object, so string equality and
// table lookup by string compare pointers. Strings live only in the chains of the
// string table (never in the all-objects list); the collector sweeps them bucket by
// bucket.
#include "runtime/strings.h"

#include <cstring>

#include "runtime/gc.h"
#include "runtime/memory.h"

static inline uint8_t current_white(const SharedState *g) { return g->current_white & MARK_WHITES; }

// Strings above 31 bytes hash every step-th byte from the end, so long strings
// cost a bounded amount to intern.
uint32_t string_hash(const char *bytes, size_t length) {
  uint32_t h = static_cast<uint32_t>(length);
  size_t step = (length >> 5) + 1;
  for (size_t i = length; i >= step; i -= step)
    h ^= (h << 5) + (h >> 2) + static_cast<unsigned char>(bytes[i - 1]);
  return h;
}

void resize_string_table(lua_State *L, int new_size) {
  SharedState *g = G(L);
  // The string sweep walks the buckets by position; moving strings would skip some.
  if (g->gc_state == GC_SWEEP_STRINGS) return;
  ObjectHeader **buckets = allocate_array<ObjectHeader *>(L, static_cast<size_t>(new_size));
  for (int i = 0; i < new_size; i++) buckets[i] = nullptr;
  StringTable *st = &g->strings;
  for (int i = 0; i < st->size; i++) {
    ObjectHeader *o = st->buckets[i];
    while (o != nullptr) {
      ObjectHeader *next = o->next;
      uint32_t h = static_cast<StringObject *>(o)->hash & static_cast<uint32_t>(new_size - 1);
      o->next = buckets[h];
      buckets[h] = o;
      o = next;
    }
  }
  free_array(L, st->buckets, static_cast<size_t>(st->size));
  st->buckets = buckets;
  st->size = new_size;
}

static StringObject *new_string_record(lua_State *L, const char *bytes, size_t length, uint32_t h) {
  SharedState *g = G(L);
  if (length + 1 > MAX_SIZET - sizeof(StringObject)) raise_block_too_big(L);
  StringObject *s = static_cast<StringObject *>(reallocate(L, nullptr, 0, string_record_size(length)));
  s->tag = LUA_TSTRING;
  s->mark = current_white(g);
  s->reserved = 0;
  s->hash = h;
  s->length = static_cast<uint32_t>(length);
  if (length > 0) memcpy(string_bytes(s), bytes, length);  // bytes may be null when empty
  string_bytes(s)[length] = '\0';
  StringTable *st = &g->strings;
  uint32_t bucket = h & static_cast<uint32_t>(st->size - 1);
  s->next = st->buckets[bucket];
  st->buckets[bucket] = s;
  st->count++;
  if (st->count > static_cast<uint32_t>(st->size) && st->size <= 1073741822)
    resize_string_table(L, st->size * 2);
  return s;
}

StringObject *intern_string(lua_State *L, const char *bytes, size_t length) {
  SharedState *g = G(L);
  uint32_t h = string_hash(bytes, length);
  StringTable *st = &g->strings;
  for (ObjectHeader *o = st->buckets[h & static_cast<uint32_t>(st->size - 1)]; o != nullptr; o = o->next) {
    StringObject *s = static_cast<StringObject *>(o);
    // The stored hash settles most mismatches of equal length without reading bytes.
    if (s->hash == h && s->length == length && (length == 0 || memcmp(string_bytes(s), bytes, length) == 0)) {
      if (is_dead(g, s)) s->mark ^= MARK_WHITES;  // revive: the sweep will spare it
      return s;
    }
  }
  return new_string_record(L, bytes, length, h);
}

StringObject *intern_cstring(lua_State *L, const char *text) {
  return intern_string(L, text, strlen(text));
}

// All userdata stand together right behind the main thread, so the collector's
// separation of userdata to finalise walks only that stretch of the list.
UserdataObject *new_userdata(lua_State *L, size_t body_size, TableObject *env) {
  SharedState *g = G(L);
  if (body_size > MAX_SIZET - sizeof(UserdataObject)) raise_block_too_big(L);
  UserdataObject *u = static_cast<UserdataObject *>(reallocate(L, nullptr, 0, userdata_record_size(body_size)));
  u->tag = LUA_TUSERDATA;
  u->mark = current_white(g);
  u->metatable = nullptr;
  u->env = env;
  u->length = static_cast<uint32_t>(body_size);
  lua_State *main = g->main_thread;
  u->next = main->next;
  main->next = u;
  return u;
}
