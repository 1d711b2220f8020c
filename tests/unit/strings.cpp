// Interned strings and the string table; userdata placement.
#include <set>
#include <string>
#include <vector>

#include "runtime/strings.h"
#include "test_state.h"

class Strings : public StateTest {};

TEST(StringHash, ShortStringsKeepTheirHashAndLongOnesSeeEveryByte) {
  // Short strings' hashes decide table order that games may have come to rely on.
  EXPECT_EQ(string_hash("abc", 3), 198887u);
  EXPECT_EQ(string_hash("", 0), 0u);
  EXPECT_EQ(string_hash("0123456789abcdefghijklmnopqrstu", 31), 3042442732u);
  // From 32 bytes on a change to any single byte changes the hash.
  for (size_t length : {32, 33, 64, 1000}) {
    std::string base(length, 'x');
    uint32_t h = string_hash(base.data(), length);
    for (size_t at = 0; at < length; at++) {
      std::string changed = base;
      changed[at] = 'y';
      ASSERT_NE(string_hash(changed.data(), length), h) << "length " << length << ", byte " << at;
    }
  }
}

// The longest chain of the string table: the comparisons the worst lookup makes.
static int longest_chain(lua_State *L) {
  const StringTable *st = &G(L)->strings;
  int longest = 0;
  for (int i = 0; i < st->size; i++) {
    int n = 0;
    for (ObjectHeader *o = st->buckets[i]; o != nullptr; o = o->next) n++;
    if (n > longest) longest = n;
  }
  return longest;
}

// Regression: long strings that differ only in bytes the sampling hash skipped all
// shared one hash, so interning n of them walked one chain of up to n strings each
// time. Now the chains stay as short as for any other strings.
TEST_F(Strings, FloodOfLongStringsDifferingInFormerlySkippedBytesSpreadsOut) {
  struct Flood {
    size_t length;
    int count;
    std::vector<size_t> positions;  // bytes the sampling hash did not read
  };
  const Flood floods[] = {
      {64, 20000, {1, 2, 4}},          // every third byte from the end was read
      {1000, 5000, {0, 1, 2, 500}},    // every 32nd
  };
  for (const Flood &f : floods) {
    SCOPED_TRACE(f.length);
    std::set<uint32_t> hashes;
    for (int i = 0; i < f.count; i++) {
      std::string s(f.length, 'x');
      for (size_t k = 0; k < f.positions.size(); k++) s[f.positions[k]] = static_cast<char>(i >> (8 * k));
      hashes.insert(intern_string(L, s.data(), s.size())->hash);
    }
    EXPECT_EQ(hashes.size(), static_cast<size_t>(f.count));
    EXPECT_LE(longest_chain(L), 16);
  }
}

TEST_F(Strings, EqualBytesAreOneObject) {
  StringObject *s = intern_string(L, "hello", 5);
  EXPECT_EQ(intern_string(L, "hello", 5), s);
  EXPECT_EQ(intern_cstring(L, "hello"), s);
  EXPECT_EQ(s->length, 5u);
  EXPECT_EQ(string_bytes(s)[5], '\0');
  EXPECT_EQ(s->reserved, 0);

  // Bytes after a zero byte count; the stored length covers them.
  StringObject *z1 = intern_string(L, "a\0b", 3);
  StringObject *z2 = intern_string(L, "a\0c", 3);
  EXPECT_NE(z1, z2);
  EXPECT_EQ(z1->length, 3u);
  EXPECT_EQ(intern_string(L, "a\0b", 3), z1);
  EXPECT_NE(intern_string(L, "a", 1), z1);

  StringObject *e = intern_string(L, "", 0);
  EXPECT_EQ(e->length, 0u);
  EXPECT_EQ(intern_string(L, nullptr, 0), e);

  // Long strings that differ in one byte are told apart.
  std::string a(64, 'x'), b(64, 'x');
  b[1] = 'y';
  EXPECT_NE(intern_string(L, a.data(), a.size()), intern_string(L, b.data(), b.size()));
}

TEST_F(Strings, FreshStateHoldsTheFixedStringsAndTableGrows) {
  StringTable *st = &G(L)->strings;
  EXPECT_EQ(st->count, 48u);  // 25 event names, 22 reserved words, the memory message
  EXPECT_EQ(st->size, 64);
  int fixed = 0, reserved = 0;
  for (int i = 0; i < st->size; i++)
    for (ObjectHeader *o = st->buckets[i]; o != nullptr; o = o->next) {
      if (o->mark & MARK_FIXED) fixed++;
      if (static_cast<StringObject *>(o)->reserved) reserved++;
    }
  EXPECT_EQ(fixed, 48);
  EXPECT_EQ(reserved, 22);
  EXPECT_EQ(intern_cstring(L, "while")->reserved, 22);
  EXPECT_EQ(intern_cstring(L, "and")->reserved, 1);
  EXPECT_EQ(intern_cstring(L, "__index"), G(L)->event_names[0]);

  // Keep the new strings reachable from the stack while counting.
  for (int i = 0; st->count < 64; i++) {
    std::string s = "s" + std::to_string(i);
    set_string(L->top++, intern_string(L, s.data(), s.size()));
  }
  EXPECT_EQ(st->size, 64);
  set_string(L->top++, intern_cstring(L, "the 65th"));
  EXPECT_EQ(st->count, 65u);
  EXPECT_EQ(st->size, 128);
  // Every string is still found after the move.
  EXPECT_EQ(intern_cstring(L, "s0"), as_string(&L->base[0]));
  EXPECT_EQ(st->count, 65u);
}

TEST_F(Strings, NoResizeWhileStringsAreSwept) {
  SharedState *g = G(L);
  g->gc_state = GC_SWEEP_STRINGS;
  resize_string_table(L, 256);
  EXPECT_EQ(g->strings.size, 64);
  g->gc_state = GC_PAUSE;
  resize_string_table(L, 256);
  EXPECT_EQ(g->strings.size, 256);
  EXPECT_EQ(intern_cstring(L, "while")->reserved, 22);
}

TEST_F(Strings, DeadStringIsRevivedByInterning) {
  SharedState *g = G(L);
  StringObject *s = intern_cstring(L, "doomed");
  uint8_t current = g->current_white & MARK_WHITES;
  s->mark = current ^ MARK_WHITES;  // what the collector leaves on a dead string
  EXPECT_EQ(intern_cstring(L, "doomed"), s);
  EXPECT_EQ(s->mark & MARK_WHITES, current);
}

TEST_F(Strings, UserdataStandBehindTheMainThread) {
  SharedState *g = G(L);
  TableObject *env = globals_table(L);
  UserdataObject *u1 = new_userdata(L, 3, env);
  UserdataObject *u2 = new_userdata(L, 0, env);
  EXPECT_EQ(g->main_thread->next, u2);
  EXPECT_EQ(u2->next, u1);
  EXPECT_EQ(u1->length, 3u);
  EXPECT_EQ(u1->env, env);
  EXPECT_EQ(u1->metatable, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(userdata_body(u1)) % 8, 0u);
  EXPECT_EQ(userdata_of_body(userdata_body(u1)), u1);
  EXPECT_EQ(u1->mark & MARK_WHITES, g->current_white & MARK_WHITES);
}

TEST_F(Strings, OversizedRequestsRaiseBlockTooBig) {
  std::string message;
  int status = run_protected([](lua_State *L, void *) { new_userdata(L, 4294967290u, globals_table(L)); }, nullptr,
                             &message);
  EXPECT_EQ(status, LUA_ERRRUN);
  EXPECT_EQ(message, "memory allocation error: block too big");
}
