// gc_generations.cpp — the collector's generational mode seen from inside: which
// objects a minor collection frees, keeps and leaves unswept, switching modes at
// every point of an incremental cycle, failing finalisers and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quill_aux.h"
#include "quill.h"
#include "runtime/gc.h"
#include "test_state.h"

namespace {

bool in_all_objects(lua_State *L, const void *o) {
  for (ObjectHeader *p = G(L)->all_objects; p != nullptr; p = p->next)
    if (p == o) return true;
  return false;
}

// The int body of every finalised userdata, in order; id 2 fails when asked.
struct Finalised {
  std::vector<int> ids;
  bool fail_two = false;
};

int record(lua_State *L) {
  auto *f = static_cast<Finalised *>(lua_touserdata(L, lua_upvalueindex(1)));
  int id = *static_cast<int *>(lua_touserdata(L, 1));
  f->ids.push_back(id);
  if (id == 2 && f->fail_two) return luaL_error(L, "finaliser 2 failed");
  if (id >= 10) lua_gc(L, LUA_GCSTEP, 0);  // a minor collection inside the finaliser
  return 0;
}

class GenerationsTest : public StateTest {
 protected:
  Finalised finalised;

  void SetUp() override {
    StateTest::SetUp();
    lua_newtable(L);
    lua_pushlightuserdata(L, &finalised);
    lua_pushcclosure(L, record, 1);
    lua_setfield(L, -2, "__gc");
    lua_setfield(L, LUA_REGISTRYINDEX, "mt");
  }
  void push_userdata(int id) {
    *static_cast<int *>(lua_newuserdata(L, sizeof(int))) = id;
    lua_getfield(L, LUA_REGISTRYINDEX, "mt");
    lua_setmetatable(L, -2);
  }
  // A table anchored in the registry under key; returns its record.
  const void *anchored_table(const char *key) {
    lua_newtable(L);
    const void *t = lua_topointer(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
    return t;
  }
  void drop(const char *key) {
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
  }
  void minor() { collector_step(L); }
  void close_now() {
    lua_close(L);
    L = nullptr;
  }
};

TEST_F(GenerationsTest, SwitchingReportsTheModeLeft) {
  EXPECT_EQ(lua_gc(L, LUA_GCINC, 0), LUA_GCINC);
  EXPECT_EQ(lua_gc(L, LUA_GCGEN, 0), LUA_GCINC);
  EXPECT_EQ(lua_gc(L, LUA_GCGEN, 0), LUA_GCGEN);
  EXPECT_EQ(lua_gc(L, LUA_GCINC, 0), LUA_GCGEN);
  EXPECT_FALSE(G(L)->gc_generational);
}

// After a collection every survivor is old (black; threads gray on the gray-again
// list) and the young stretches are empty; a minor frees young garbage only, and a
// major the old garbage too.
TEST_F(GenerationsTest, MinorFreesTheYoungAndLeavesTheOldToAMajor) {
  lua_gc(L, LUA_GCSTOP, 0);  // only the test's own collections
  lua_gc(L, LUA_GCGEN, 0);
  const void *old_garbage = anchored_table("old");
  const void *old_live = anchored_table("live");
  minor();
  SharedState *g = G(L);
  EXPECT_EQ(g->young_end, g->all_objects);
  EXPECT_EQ(g->young_userdata_end, g->main_thread->next);
  EXPECT_TRUE(is_black(static_cast<const ObjectHeader *>(old_live)));
  EXPECT_FALSE(is_white(g->main_thread));
  EXPECT_FALSE(is_black(g->main_thread));
  drop("old");
  lua_newtable(L);
  const void *young_garbage = lua_topointer(L, -1);
  lua_pop(L, 1);
  minor();
  EXPECT_FALSE(in_all_objects(L, young_garbage));
  EXPECT_TRUE(in_all_objects(L, old_garbage)) << "a minor freed an old object";
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_FALSE(in_all_objects(L, old_garbage));
  EXPECT_TRUE(in_all_objects(L, old_live));
}

// Growth over the last major's live bytes by the pause brings a major of its own.
// A weak table sees the old garbage go (its block may be reused at once).
bool probe_holds(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "probe");
  lua_rawgeti(L, -1, 1);
  bool held = !lua_isnil(L, -1);
  lua_pop(L, 2);
  return held;
}

// Growth brings a major that frees old garbage: whole when the host asked for
// nothing (lua_gc's data 0), in steps between the allocations with data 1.
TEST_F(GenerationsTest, GrowthBringsAMajor) {
  for (int stepped : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "stepped majors " << stepped);
    lua_gc(L, LUA_GCINC, 0);
    lua_gc(L, LUA_GCGEN, stepped);
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, "old");
    lua_rawseti(L, -2, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, "probe");
    minor();
    drop("old");  // old garbage from here on
    minor();
    ASSERT_TRUE(probe_holds(L)) << "a minor freed an old object";
    lua_newtable(L);  // live data that doubles the heap, with collections on the way
    int i = 1;
    bool saw_steps = false;
    for (; i <= 20000 && probe_holds(L); i++) {
      lua_newtable(L);
      lua_rawseti(L, -2, i);
      saw_steps = saw_steps || G(L)->gc_major_phase != MAJOR_NONE;
    }
    EXPECT_FALSE(probe_holds(L));
    EXPECT_LT(i, 20000);
    EXPECT_EQ(saw_steps, stepped == 1);
    lua_pop(L, 1);
    drop("probe");
  }
}

bool at_state(lua_State *L, uint8_t state) { return G(L)->gc_state == state; }

// Entering the generations from any point of an incremental cycle, and leaving them
// again, keeps every reachable object and its contents.
TEST_F(GenerationsTest, SwitchingFromEveryPointOfACycle) {
  const uint8_t states[] = {GC_PROPAGATE, GC_SWEEP_STRINGS, GC_SWEEP, GC_FINALISE};
  for (uint8_t state : states) {
    SCOPED_TRACE(static_cast<int>(state));
    lua_gc(L, LUA_GCSTOP, 0);
    lua_gc(L, LUA_GCSETSTEPMUL, 1);
    lua_newtable(L);
    for (int i = 1; i <= 200; i++) {
      lua_pushfstring(L, "value %d", i);
      lua_rawseti(L, -2, i);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, "live");
    push_userdata(7);  // a finaliser pending while the cycle finalises
    lua_pop(L, 1);
    for (int i = 0; i < 100000 && !at_state(L, state); i++) collector_step(L);
    ASSERT_TRUE(at_state(L, state));
    EXPECT_EQ(lua_gc(L, LUA_GCGEN, 0), LUA_GCINC);
    minor();
    EXPECT_EQ(lua_gc(L, LUA_GCINC, 0), LUA_GCGEN);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_getfield(L, LUA_REGISTRYINDEX, "live");
    for (int i = 1; i <= 200; i++) {
      lua_rawgeti(L, -1, i);
      lua_pushfstring(L, "value %d", i);
      ASSERT_TRUE(lua_rawequal(L, -1, -2)) << i;
      lua_pop(L, 2);
    }
    lua_pop(L, 1);
    EXPECT_EQ(finalised.ids, std::vector<int>{7});
    finalised.ids.clear();
    lua_gc(L, LUA_GCRESTART, 0);
    lua_gc(L, LUA_GCSETSTEPMUL, 200);
  }
}

int drop_three_and_minor(lua_State *L) {
  for (int id = 1; id <= 3; id++) {
    *static_cast<int *>(lua_newuserdata(L, sizeof(int))) = id;
    lua_getfield(L, LUA_REGISTRYINDEX, "mt");
    lua_setmetatable(L, -2);
  }
  lua_settop(L, 0);
  collector_step(L);
  return 0;
}

// A failing finaliser propagates out of the minor and the others run at the next
// collection, which finds the generations in order; closing runs each only once.
TEST_F(GenerationsTest, FailingFinaliserLeavesTheGenerationsInOrder) {
  lua_gc(L, LUA_GCSTOP, 0);
  lua_gc(L, LUA_GCGEN, 0);
  finalised.fail_two = true;
  lua_pushcfunction(L, drop_three_and_minor);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "finaliser 2 failed");
  lua_pop(L, 1);
  EXPECT_EQ(finalised.ids, (std::vector<int>{3, 2}));
  EXPECT_EQ(G(L)->gc_state, GC_FINALISE);
  const void *live = anchored_table("live");
  minor();
  EXPECT_EQ(finalised.ids, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(G(L)->gc_state, GC_PAUSE);
  EXPECT_TRUE(in_all_objects(L, live));
  close_now();
  EXPECT_EQ(finalised.ids.size(), 3u) << "a finaliser ran twice";
}

// Closing in the generational mode runs the finaliser of every userdata, old or
// young, reachable or not, once; the fixture's allocator sees every byte back.
TEST_F(GenerationsTest, CloseFinalisesOldAndYoungUserdata) {
  lua_gc(L, LUA_GCGEN, 0);
  push_userdata(1);
  lua_setfield(L, LUA_REGISTRYINDEX, "kept_old");
  push_userdata(2);
  lua_pop(L, 1);
  minor();  // 1 is old; 2 was finalised
  EXPECT_EQ(finalised.ids, std::vector<int>{2});
  push_userdata(3);
  lua_setfield(L, LUA_REGISTRYINDEX, "kept_young");
  push_userdata(4);
  lua_pop(L, 1);
  close_now();
  std::vector<int> ids = finalised.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
}

// Closing takes every userdata off the list, the oldest among them too; a finaliser
// that collects meanwhile must find the young stretches' ends where they are.
TEST_F(GenerationsTest, MinorInsideAFinaliserWhileClosing) {
  lua_gc(L, LUA_GCGEN, 0);
  for (int id = 10; id < 13; id++) {
    push_userdata(id);
    lua_rawseti(L, LUA_REGISTRYINDEX, id);
  }
  minor();  // all three are old now, the first of them the end of the young userdata
  push_userdata(13);
  lua_rawseti(L, LUA_REGISTRYINDEX, 13);
  close_now();
  std::vector<int> ids = finalised.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{10, 11, 12, 13}));
}

// ---- the stepped major ----

// Builds an old table of 300 tables and an old closure with an upvalue, and steps
// a major in small steps (a step multiplier of 10: a few objects each, more than the
// stores in between make) so that the program runs between them in every phase.
class SteppedMajorTest : public GenerationsTest {
 protected:
  void SetUp() override {
    GenerationsTest::SetUp();
    lua_gc(L, LUA_GCSTOP, 0);  // only the test's own steps
    lua_gc(L, LUA_GCGEN, 1);
    lua_newtable(L);
    for (int i = 1; i <= 300; i++) {
      lua_newtable(L);
      lua_rawseti(L, -2, i);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, "live");
    // An old closure whose upvalue takes new values: a forward barrier.
    ASSERT_EQ(luaL_loadstring(L, "local up; return function(v) up = v end, function() return up end"), 0);
    lua_call(L, 0, 2);
    lua_setfield(L, LUA_REGISTRYINDEX, "get");
    lua_setfield(L, LUA_REGISTRYINDEX, "set");
    minor();
    lua_gc(L, LUA_GCSETSTEPMUL, 10);
  }
  void make_major_due() { G(L)->gc_major_base = 0; }
  uint8_t phase() { return G(L)->gc_major_phase; }
  void step_until(uint8_t wanted) {
    for (int i = 0; i < 100000 && phase() != wanted; i++) collector_step(L);
    ASSERT_EQ(phase(), wanted);
  }
  // A new table holding a new string, stored into the old table at slot.
  void store_fresh(int slot, int n) {
    lua_getfield(L, LUA_REGISTRYINDEX, "live");
    lua_newtable(L);
    lua_pushfstring(L, "fresh %d", n);
    lua_setfield(L, -2, "s");
    lua_rawseti(L, -2, slot);
    lua_pop(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, "set");
    lua_newtable(L);
    lua_pushfstring(L, "fresh %d", n);
    lua_setfield(L, -2, "s");
    lua_call(L, 1, 0);
    last_upvalue = n;
  }
  int last_upvalue = -1;
  // Whether live[slot].s is "fresh n" for the last n stored at each slot.
  void expect_fresh(const std::vector<int> &last) {
    lua_getfield(L, LUA_REGISTRYINDEX, "live");
    for (int slot = 1; slot <= 300; slot++) {
      if (last[slot] < 0) continue;
      lua_rawgeti(L, -1, slot);
      lua_getfield(L, -1, "s");
      lua_pushfstring(L, "fresh %d", last[slot]);
      ASSERT_TRUE(lua_rawequal(L, -1, -2)) << "slot " << slot;
      lua_pop(L, 3);
    }
    lua_pop(L, 1);
    if (last_upvalue < 0) return;
    lua_getfield(L, LUA_REGISTRYINDEX, "get");
    lua_call(L, 0, 1);
    lua_getfield(L, -1, "s");
    lua_pushfstring(L, "fresh %d", last_upvalue);
    ASSERT_TRUE(lua_rawequal(L, -1, -2)) << "the upvalue's table";
    lua_pop(L, 3);
  }
};

// Stores of new objects into an old table between the steps of every phase keep
// them; the old garbage goes; what was made after the atomic step is young.
TEST_F(SteppedMajorTest, KeepsWhatIsStoredInEveryPhase) {
  // probe, a weak table, sees the old garbage go (its block may be reused at once)
  lua_newtable(L);
  lua_newtable(L);
  lua_pushliteral(L, "v");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_newtable(L);
  lua_rawseti(L, -2, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, "probe");
  minor();
  ASSERT_TRUE(probe_holds(L));
  std::vector<int> last(301, -1);
  bool seen[4] = {};
  const void *young_garbage = nullptr;
  make_major_due();
  collector_step(L);
  for (int n = 0; n < 100000 && phase() != MAJOR_NONE; n++) {
    seen[phase()] = true;
    int slot = n % 300 + 1;
    store_fresh(slot, n);
    last[slot] = n;
    if (phase() == MAJOR_SWEEP && young_garbage == nullptr) {
      lua_newtable(L);
      young_garbage = lua_topointer(L, -1);
      lua_pop(L, 1);
    }
    collector_step(L);
  }
  ASSERT_EQ(phase(), MAJOR_NONE);
  EXPECT_TRUE(seen[MAJOR_UNMARK] && seen[MAJOR_MARK] && seen[MAJOR_SWEEP]);
  EXPECT_FALSE(probe_holds(L)) << "the major kept old garbage";
  ASSERT_NE(young_garbage, nullptr);
  EXPECT_TRUE(in_all_objects(L, young_garbage));
  expect_fresh(last);
  minor();
  EXPECT_FALSE(in_all_objects(L, young_garbage)) << "a minor after the major left its young garbage";
  expect_fresh(last);
  lua_gc(L, LUA_GCCOLLECT, 0);
  expect_fresh(last);
}

int step_to_the_end(lua_State *L) {
  for (int i = 0; i < 100000 && G(L)->gc_major_phase != MAJOR_NONE; i++) collector_step(L);
  return 0;
}

// The finalisers of the old garbage run when the major ends; one that fails
// propagates out of that step and leaves the generations in order.
TEST_F(SteppedMajorTest, FailingFinaliserAtItsEnd) {
  finalised.fail_two = true;
  for (int id = 1; id <= 3; id++) {
    push_userdata(id);
    lua_rawseti(L, LUA_REGISTRYINDEX, id);
  }
  minor();
  for (int id = 1; id <= 3; id++) {
    lua_pushnil(L);
    lua_rawseti(L, LUA_REGISTRYINDEX, id);
  }
  make_major_due();
  collector_step(L);
  ASSERT_NE(phase(), MAJOR_NONE);
  EXPECT_TRUE(finalised.ids.empty()) << "finalised before the major ended";
  lua_pushcfunction(L, step_to_the_end);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "finaliser 2 failed");
  lua_pop(L, 1);
  EXPECT_EQ(phase(), MAJOR_NONE);
  EXPECT_EQ(G(L)->gc_state, GC_FINALISE);
  store_fresh(1, 7);
  minor();
  std::vector<int> last(301, -1);
  last[1] = 7;
  expect_fresh(last);
  close_now();
  std::vector<int> ids = finalised.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3})) << "a finaliser ran twice or not at all";
}

// Switching to the incremental mode, a whole collection and closing, each from every
// phase of a stepped major, keep what is reachable and finalise each userdata once.
TEST_F(SteppedMajorTest, InterruptedInEveryPhase) {
  enum Action { SWITCH, COLLECT, CLOSE };
  for (Action action : {SWITCH, COLLECT, CLOSE}) {
    for (uint8_t wanted : {MAJOR_UNMARK, MAJOR_MARK, MAJOR_SWEEP}) {
      SCOPED_TRACE(testing::Message() << "action " << action << " phase " << int(wanted));
      finalised.ids.clear();
      push_userdata(1);  // old garbage by the time the major runs
      lua_rawseti(L, LUA_REGISTRYINDEX, 1);
      push_userdata(2);  // kept
      lua_rawseti(L, LUA_REGISTRYINDEX, 2);
      minor();
      lua_pushnil(L);
      lua_rawseti(L, LUA_REGISTRYINDEX, 1);
      make_major_due();
      step_until(wanted);
      store_fresh(5, 5);
      if (action == CLOSE) {
        close_now();
        std::vector<int> ids = finalised.ids;
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<int>{1, 2}));
        SetUp();
        continue;
      }
      if (action == SWITCH) {
        EXPECT_EQ(lua_gc(L, LUA_GCINC, 0), LUA_GCGEN);
        EXPECT_EQ(phase(), MAJOR_NONE);
        lua_gc(L, LUA_GCCOLLECT, 0);
      } else {
        lua_gc(L, LUA_GCCOLLECT, 0);
        EXPECT_EQ(phase(), MAJOR_NONE);
        minor();
      }
      EXPECT_EQ(finalised.ids, std::vector<int>{1});
      std::vector<int> last(301, -1);
      last[5] = 5;
      expect_fresh(last);
      lua_pushnil(L);
      lua_rawseti(L, LUA_REGISTRYINDEX, 2);
      lua_gc(L, LUA_GCCOLLECT, 0);
      EXPECT_EQ(finalised.ids, (std::vector<int>{1, 2}));
      lua_gc(L, LUA_GCSTOP, 0);
      lua_gc(L, LUA_GCGEN, 1);
      lua_gc(L, LUA_GCSETSTEPMUL, 10);
    }
  }
}

}  // namespace
