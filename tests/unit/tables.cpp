// Tables: placement of keys in the two parts, rehash sizes, borders, traversal and
// the errors of set and next.
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/strings.h"
#include "runtime/table.h"
#include "test_state.h"

class Tables : public StateTest {
 protected:
  TableObject *t = nullptr;

  void SetUp() override {
    StateTest::SetUp();
    t = new_table(L, 0, 0);
    set_table(L->top++, t);  // anchored on the stack
  }

  static ScriptValue num(lua_Number n) { ScriptValue v; set_number(&v, n); return v; }
  ScriptValue str(const char *s) { ScriptValue v; set_string(&v, intern_cstring(L, s)); return v; }

  void put(ScriptValue key, lua_Number value) { set_number(table_set(L, t, &key), value); }
  void put_int(int key, lua_Number value) { set_number(table_set_int(L, t, key), value); }
  lua_Number get(ScriptValue key) {
    const ScriptValue *v = table_get(t, &key);
    return v->tag == LUA_TNUMBER ? v->value.number : -12345;
  }
  std::vector<ScriptValue> keys_in_order() {
    std::vector<ScriptValue> keys;
    ScriptValue slot[2];
    set_nil(&slot[0]);
    while (table_next(L, t, slot)) keys.push_back(slot[0]);
    return keys;
  }
};

TEST_F(Tables, SequentialIntegerKeysEndInArrayOfSixteen) {
  for (int i = 1; i <= 10; i++) put(num(i), i * 10);
  EXPECT_EQ(t->array_size, 16);
  EXPECT_FALSE(table_has_hash_part(t));
  for (int i = 1; i <= 10; i++) EXPECT_EQ(get(num(i)), i * 10);
  EXPECT_EQ(table_length(t), 10);
}

TEST_F(Tables, RehashSizesBothParts) {
  // Five string keys: the node array doubles 1, 2, 4, 8.
  const char *names[] = {"a", "b", "c", "d", "e"};
  for (const char *n : names) put(str(n), 1);
  EXPECT_EQ(t->array_size, 0);
  EXPECT_EQ(table_node_count(t), 8);
  for (const char *n : names) EXPECT_EQ(get(str(n)), 1);

  // 1 and 2 fill an array of 2; 1000 is too sparse and stays in the hash part.
  TableObject *u = new_table(L, 0, 0);
  set_table(L->top++, u);
  std::swap(t, u);
  put(num(1), 1);
  put(num(2), 2);
  put(num(1000), 3);
  EXPECT_EQ(t->array_size, 2);
  EXPECT_EQ(table_node_count(t), 1);
  EXPECT_TRUE(table_has_hash_part(t));
  EXPECT_EQ(get(num(1000)), 3);
}

TEST_F(Tables, NonIntegralAndHugeKeysGoToTheHashPart) {
  put(num(1.5), 7);
  EXPECT_EQ(t->array_size, 0);
  EXPECT_EQ(get(num(1.5)), 7);
  EXPECT_EQ(get(num(1)), -12345);

  // Above 2^26 an integer key never enters the array part, however dense.
  const int big = (1 << 26) + 1;
  for (int k = big; k < big + 8; k++) put(num(k), k);
  EXPECT_EQ(t->array_size, 0);
  for (int k = big; k < big + 8; k++) EXPECT_EQ(get(num(k)), k);
}

TEST_F(Tables, ZeroAndNegativeZeroAreOneKey) {
  put(num(0.0), 1);
  put(num(-0.0), 2);
  EXPECT_EQ(get(num(0.0)), 2);
  EXPECT_EQ(keys_in_order().size(), 1u);
}

TEST_F(Tables, NilAndNaNKeys) {
  ScriptValue nan = num(NAN);
  EXPECT_EQ(table_get(t, &nan), &nil_object);
  ScriptValue nil;
  set_nil(&nil);
  EXPECT_EQ(table_get(t, &nil), &nil_object);

  struct Case { ScriptValue key; const char *message; } cases[] = {
      {nan, "table index is NaN"},
      {nil, "table index is nil"},
  };
  for (auto &c : cases) {
    struct Ud { TableObject *t; ScriptValue *key; } ud{t, &c.key};
    std::string message;
    int status = run_protected([](lua_State *L, void *p) {
      auto *u = static_cast<Ud *>(p);
      table_set(L, u->t, u->key);
    }, &ud, &message);
    EXPECT_EQ(status, LUA_ERRRUN);
    EXPECT_EQ(message, c.message);
  }
  EXPECT_TRUE(keys_in_order().empty());
}

TEST_F(Tables, SetClearsTheAbsenceCache) {
  EXPECT_EQ(t->absent_events, 0xFF);
  put(str("__index"), 1);
  EXPECT_EQ(t->absent_events, 0);
  t->absent_events = 0xFF;
  put(str("__index"), 2);  // an existing key clears it too
  EXPECT_EQ(t->absent_events, 0);
}

TEST_F(Tables, LengthIsABorder) {
  struct Case {
    const char *name;
    int array_size, hash_size;
    std::vector<int> keys;  // stored with table_set_int
    int want;
  } cases[] = {
      {"empty", 0, 0, {}, 0},
      {"full array with a hole, like {1, 2, nil, 4}", 4, 0, {1, 2, 4}, 4},
      {"array ending in nil", 8, 0, {1, 2, 3}, 3},
      {"first slot nil", 4, 0, {}, 0},
      {"array continued in the hash part", 2, 4, {1, 2, 3, 4}, 4},
      {"hash part only", 0, 8, {1, 2, 3, 4, 5}, 5},
      {"hash part without 1", 0, 4, {2, 3}, 0},
  };
  for (auto &c : cases) {
    TableObject *u = new_table(L, c.array_size, c.hash_size);
    set_table(L->top++, u);
    for (int k : c.keys) set_number(table_set_int(L, u, k), k);
    int n = table_length(u);
    EXPECT_EQ(n, c.want) << c.name;
    // Whatever border is chosen, it must be one.
    if (n > 0) {
      EXPECT_NE(table_get_int(u, n)->tag, LUA_TNIL) << c.name;
    }
    EXPECT_EQ(table_get_int(u, n + 1)->tag, LUA_TNIL) << c.name;
    L->top--;
  }
}

TEST_F(Tables, NextVisitsArrayThenNodes) {
  t = new_table(L, 3, 4);
  set_table(L->top++, t);
  for (int i = 1; i <= 3; i++) put_int(i, i);
  put(str("x"), 10);
  put(str("y"), 20);
  std::vector<ScriptValue> keys = keys_in_order();
  ASSERT_EQ(keys.size(), 5u);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(keys[i].tag, LUA_TNUMBER);
    EXPECT_EQ(keys[i].value.number, i + 1);
  }
  std::set<std::string> rest;
  for (int i = 3; i < 5; i++) {
    ASSERT_EQ(keys[i].tag, LUA_TSTRING);
    rest.insert(string_bytes(as_string(&keys[i])));
  }
  EXPECT_EQ(rest, (std::set<std::string>{"x", "y"}));
}

// Light userdata keys have main positions we can choose: the pointer modulo 3 in a
// part of 4 nodes. The node order that next walks then shows where each collision
// put its key: behind an occupant in its own place, in the free node the last-free
// pointer finds going down, or in the main position of an occupant moved away.
TEST_F(Tables, CollisionsPlaceKeysWhereNextFindsThem) {
  auto ptr = [](uintptr_t p) { ScriptValue v; set_light_userdata(&v, reinterpret_cast<void *>(p)); return v; };
  struct Case {
    const char *name;
    std::vector<uintptr_t> inserted;
    std::vector<uintptr_t> order;  // keys as next visits them
  };
  const Case cases[] = {
      // 4 collides with 1 in place: chained into the top node, the first one free.
      {"chained behind an occupant", {3, 1, 4, 2}, {3, 1, 2, 4}},
      // 7 is chained into node 2; 2 then claims its main position and 7 moves to
      // node 0, the next free node down.
      {"occupant out of place moves", {1, 4, 7, 2}, {7, 1, 2, 4}},
      // No free node left for 5: the rehash doubles the part (modulo 7).
      {"full part rehashes", {1, 4, 7, 2, 5}, {7, 1, 2, 4, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    t = new_table(L, 0, 4);
    set_table(L->top++, t);
    for (size_t i = 0; i < c.inserted.size(); i++) put(ptr(c.inserted[i]), static_cast<lua_Number>(i));
    std::vector<uintptr_t> order;
    for (const ScriptValue &k : keys_in_order()) order.push_back(reinterpret_cast<uintptr_t>(k.value.pointer));
    EXPECT_EQ(order, c.order);
    for (size_t i = 0; i < c.inserted.size(); i++) EXPECT_EQ(get(ptr(c.inserted[i])), static_cast<lua_Number>(i));
  }
}

TEST_F(Tables, NextContinuesAfterTheCurrentKeyIsCleared) {
  for (int i = 1; i <= 4; i++) put_int(i, i);
  const char *names[] = {"p", "q", "r", "s", "t"};
  for (const char *n : names) put(str(n), 1);
  size_t visited = 0;
  ScriptValue slot[2];
  set_nil(&slot[0]);
  while (table_next(L, t, slot)) {
    set_nil(table_set(L, t, &slot[0]));
    visited++;
  }
  EXPECT_EQ(visited, 9u);
  EXPECT_TRUE(keys_in_order().empty());
}

TEST_F(Tables, NextRejectsAKeyNotInTheTable) {
  put(str("here"), 1);
  put_int(1, 1);
  ScriptValue missing[] = {str("absent"), num(2.5), num(7)};
  for (ScriptValue &key : missing) {
    struct Ud { TableObject *t; ScriptValue slot[2]; } ud{t, {key, key}};
    std::string message;
    int status = run_protected([](lua_State *L, void *p) {
      auto *u = static_cast<Ud *>(p);
      table_next(L, u->t, u->slot);
    }, &ud, &message);
    EXPECT_EQ(status, LUA_ERRRUN);
    EXPECT_EQ(message, "invalid key to 'next'");
  }
}

TEST_F(Tables, ShrinkingTheArrayMovesKeysToTheHashPart) {
  t = new_table(L, 8, 0);
  set_table(L->top++, t);
  for (int i = 1; i <= 8; i++) put_int(i, i);
  table_resize_array(L, t, 2);
  EXPECT_EQ(t->array_size, 2);
  for (int i = 1; i <= 8; i++) EXPECT_EQ(get(num(i)), i);
  table_resize_array(L, t, 16);  // and back: the hash part keeps its size
  for (int i = 1; i <= 8; i++) EXPECT_EQ(get(num(i)), i);
}

// Random stores and deletes against a model: every key is found with its value and
// a traversal sees each live key once.
TEST_F(Tables, RandomOperationsMatchAModel) {
  std::mt19937 rng(12345);
  std::vector<ScriptValue> pool;
  for (int i = -5; i <= 60; i++) pool.push_back(num(i));
  for (int i = 0; i < 20; i++) pool.push_back(num(i + 0.25));
  for (int i = 0; i < 60; i++) pool.push_back(str(("k" + std::to_string(i)).c_str()));
  ScriptValue tr, fa;
  set_boolean(&tr, 1);
  set_boolean(&fa, 0);
  pool.push_back(tr);
  pool.push_back(fa);
  // Keep the pool's strings alive: they are all reachable from this table.
  TableObject *anchor = new_table(L, 0, 0);
  set_table(L->top++, anchor);
  for (auto &k : pool) set_boolean(table_set(L, anchor, &k), 1);

  std::vector<double> model(pool.size(), NAN);  // NaN: absent
  for (int step = 0; step < 20000; step++) {
    size_t i = rng() % pool.size();
    if (rng() % 3 == 0) {
      const ScriptValue *slot = table_get(t, &pool[i]);
      if (slot != &nil_object) set_nil(const_cast<ScriptValue *>(slot));
      model[i] = NAN;
    } else {
      double v = step;
      put(pool[i], v);
      model[i] = v;
    }
    if (step % 997 == 0 || step == 19999) {
      size_t live = 0;
      for (size_t j = 0; j < pool.size(); j++) {
        if (std::isnan(model[j])) {
          EXPECT_EQ(table_get(t, &pool[j])->tag, LUA_TNIL);
        } else {
          live++;
          EXPECT_EQ(get(pool[j]), model[j]);
        }
      }
      EXPECT_EQ(keys_in_order().size(), live);
    }
  }
}

// Small arrays live in the record's block, with the capacity kept as a log2 beside
// the node count: each capacity must come back with the block size it was made with
// (the checking allocator fails the test otherwise), whether the array stays inline,
// outgrows it or shrinks, and a hash part must keep its own size through it all.
TEST_F(Tables, InlineArraysKeepTheirSizesThroughGrowthAndShrinking) {
  struct Case { int array_size, hash_size; } cases[] = {
      {1, 0}, {2, 0}, {3, 0}, {4, 2}, {5, 0}, {8, 0}, {9, 3}, {16, 0}, {17, 0}, {16, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "array " << c.array_size << ", hash " << c.hash_size);
    t = new_table(L, c.array_size, c.hash_size);
    set_table(L->top++, t);
    int log2_nodes = table_log2_node_count(t);
    for (int i = 1; i <= c.array_size; i++) put_int(i, i);
    EXPECT_EQ(table_log2_node_count(t), log2_nodes);
    int last = 2 * c.array_size + 5;
    for (int i = c.array_size + 1; i <= last; i++) put_int(i, i);
    put(str("name"), -1);
    table_resize_array(L, t, 1);
    EXPECT_EQ(t->array_size, 1);
    for (int i = 1; i <= last; i++) EXPECT_EQ(get(num(i)), i);
    EXPECT_EQ(get(str("name")), -1);
    EXPECT_EQ(table_length(t), last);
  }
}
