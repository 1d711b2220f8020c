// gc.cpp — the collector seen from inside: finaliser order and closing,
// barriers at chosen points of an incremental cycle, stack shrinking, pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"
#include "runtime/stream.h"
#include "runtime/function.h"
#include "runtime/gc.h"
#include "runtime/strings.h"
#include "test_state.h"

namespace {

// What the native finaliser saw, through a light userdata upvalue.
struct FinaliserLog {
  std::vector<int> ids;  // the int body of every finalised userdata, in order
  bool hooks_allowed_inside = true;
  bool threshold_out_of_reach = false;
  int fail_id = -1;       // this id raises an error from its finaliser
  int resurrect_id = -1;  // this id stores itself in the registry field "saved"
  int spawn_below = 0;    // ids below this make userdata id + 1 with the same metatable
};

int record_finaliser(lua_State *L) {
  auto *log = static_cast<FinaliserLog *>(lua_touserdata(L, lua_upvalueindex(1)));
  int id = *static_cast<int *>(lua_touserdata(L, 1));
  log->ids.push_back(id);
  log->hooks_allowed_inside = L->allow_hook != 0;
  log->threshold_out_of_reach = G(L)->gc_threshold > G(L)->total_bytes;
  if (id == log->resurrect_id) {
    lua_pushvalue(L, 1);
    lua_setfield(L, LUA_REGISTRYINDEX, "saved");
  }
  if (id < log->spawn_below) {
    *static_cast<int *>(lua_newuserdata(L, sizeof(int))) = id + 1;
    lua_getfield(L, LUA_REGISTRYINDEX, "mt");
    lua_setmetatable(L, -2);
  }
  if (id == log->fail_id) return luaL_error(L, "finaliser %d failed", id);
  return 0;
}

bool in_all_objects(lua_State *L, const void *o) {
  for (ObjectHeader *p = G(L)->all_objects; p != nullptr; p = p->next)
    if (p == o) return true;
  return false;
}

class CollectorTest : public StateTest {
 protected:
  FinaliserLog log;

  // Leaves a metatable whose __gc records into log in the registry field "mt".
  void make_finaliser_metatable() {
    lua_newtable(L);
    lua_pushlightuserdata(L, &log);
    lua_pushcclosure(L, record_finaliser, 1);
    lua_setfield(L, -2, "__gc");
    lua_setfield(L, LUA_REGISTRYINDEX, "mt");
  }
  // Pushes a userdata holding id with the recording metatable.
  void push_userdata(int id) {
    *static_cast<int *>(lua_newuserdata(L, sizeof(int))) = id;
    lua_getfield(L, LUA_REGISTRYINDEX, "mt");
    lua_setmetatable(L, -2);
  }
  // Makes the step do about one object's worth of work.
  void small_steps() { lua_gc(L, LUA_GCSETSTEPMUL, 1); }
  // One step driven by the test alone: the collector stays stopped in between, so
  // no allocation of the test (nor collector stress) moves the cycle on.
  void step() {
    collector_step(L);
    lua_gc(L, LUA_GCSTOP, 0);
  }
  void step_until(bool (*done)(lua_State *, void *), void *arg) {
    lua_gc(L, LUA_GCSTOP, 0);
    for (int i = 0; i < 100000 && !done(L, arg); i++) step();
    ASSERT_TRUE(done(L, arg)) << "collector never reached the wanted point";
  }
  void finish_cycle() {
    for (int i = 0; i < 100000 && G(L)->gc_state != GC_PAUSE; i++) step();
    ASSERT_EQ(G(L)->gc_state, GC_PAUSE);
  }
  void close_now() {
    lua_close(L);
    L = nullptr;
  }
};

bool propagating_and_black(lua_State *L, void *o) {
  return G(L)->gc_state == GC_PROPAGATE && is_black(static_cast<ObjectHeader *>(o));
}
bool sweeping_and_black(lua_State *L, void *o) {
  return G(L)->gc_state == GC_SWEEP_STRINGS && is_black(static_cast<ObjectHeader *>(o));
}

// ---- finalisers ---------------------------------------------------------------------------

TEST_F(CollectorTest, FinalisersRunNewestFirstOnceEachInProtectedHooklessState) {
  make_finaliser_metatable();
  lua_newtable(L);
  for (int id = 1; id <= 3; id++) {
    push_userdata(id);
    lua_rawseti(L, -2, id);
  }
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_TRUE(log.ids.empty()) << "reachable userdata were finalised";
  lua_pop(L, 1);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(log.ids, (std::vector<int>{3, 2, 1}));
  EXPECT_FALSE(log.hooks_allowed_inside);
  EXPECT_TRUE(log.threshold_out_of_reach);
  EXPECT_EQ(L->allow_hook, 1) << "hooks not allowed again after the finaliser";
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(log.ids.size(), 3u);
}

TEST_F(CollectorTest, CloseFinalisesReachableAndPendingUserdataOnceEach) {
  make_finaliser_metatable();
  push_userdata(1);
  lua_setfield(L, LUA_REGISTRYINDEX, "reachable");
  push_userdata(2);
  lua_pop(L, 1);  // unreachable, not collected yet
  push_userdata(3);
  lua_setfield(L, LUA_REGISTRYINDEX, "also reachable");
  push_userdata(4);
  lua_pop(L, 1);
  lua_gc(L, LUA_GCCOLLECT, 0);  // finalises 2 and 4 now (under collector stress, earlier)
  std::vector<int> early = log.ids;
  std::sort(early.begin(), early.end());
  ASSERT_EQ(early, (std::vector<int>{2, 4}));
  push_userdata(5);
  lua_pop(L, 1);
  close_now();
  ASSERT_EQ(log.ids.size(), 5u);
  EXPECT_EQ(std::vector<int>(log.ids.begin() + 2, log.ids.end()), (std::vector<int>{5, 3, 1}));
}

TEST_F(CollectorTest, FailingFinaliserAtCloseDoesNotStopTheOthers) {
  make_finaliser_metatable();
  log.fail_id = 2;
  for (int id = 1; id <= 3; id++) {
    push_userdata(id);
    lua_setfield(L, LUA_REGISTRYINDEX, ("u" + std::to_string(id)).c_str());
  }
  close_now();
  EXPECT_EQ(log.ids, (std::vector<int>{3, 2, 1}));
}

// Userdata that finalisers make while the state closes are finalised too, in rounds;
// a chain that never ends is cut off and everything is still freed.
TEST_F(CollectorTest, CloseFinalisesUserdataMadeByFinalisers) {
  make_finaliser_metatable();
  log.spawn_below = 3;
  push_userdata(1);
  lua_setfield(L, LUA_REGISTRYINDEX, "u1");
  push_userdata(10);
  lua_pop(L, 1);
  close_now();
  EXPECT_EQ(log.ids, (std::vector<int>{10, 1, 2, 3}));
}

TEST_F(CollectorTest, CloseEndsAChainOfFinalisersThatAlwaysMakeAnother) {
  make_finaliser_metatable();
  log.spawn_below = 1 << 30;
  push_userdata(1);
  lua_setfield(L, LUA_REGISTRYINDEX, "u1");
  close_now();  // the fixture checks that every byte was freed
  ASSERT_GT(log.ids.size(), 2u);
  EXPECT_LT(log.ids.size(), 10000u);
  for (size_t i = 0; i < log.ids.size(); i++) EXPECT_EQ(log.ids[i], static_cast<int>(i) + 1);
}

// Makes three userdata with the recording metatable (registry "mt"), drops them
// and collects; everything that can run a finaliser happens under protection.
int drop_three_and_collect(lua_State *L) {
  for (int id = 1; id <= 3; id++) {
    *static_cast<int *>(lua_newuserdata(L, sizeof(int))) = id;
    lua_getfield(L, LUA_REGISTRYINDEX, "mt");
    lua_setmetatable(L, -2);
  }
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

TEST_F(CollectorTest, FailingFinaliserPropagatesAndTheRestRunLater) {
  make_finaliser_metatable();
  log.fail_id = 2;
  lua_pushcfunction(L, drop_three_and_collect);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "finaliser 2 failed");
  lua_pop(L, 1);
  EXPECT_EQ(log.ids, (std::vector<int>{3, 2}));
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(log.ids, (std::vector<int>{3, 2, 1}));
  close_now();
  EXPECT_EQ(log.ids.size(), 3u) << "a finaliser ran twice";
}

// Whether allocation runs the collector: 20000 dropped tables are far more than the
// pause lets accumulate, so a running collector frees most of them on the way.
bool collector_runs(lua_State *L) {
  size_t before = G(L)->total_bytes;
  for (int i = 0; i < 20000; i++) {
    lua_newtable(L);
    lua_pop(L, 1);
  }
  return G(L)->total_bytes < before + 20000 * sizeof(TableObject) / 2;
}

int pcall_collect(lua_State *L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
int pcall_step(lua_State *L) {
  for (int i = 0; i < 50; i++) lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}

// Only LUA_GCRESTART restarts a stopped collector: neither explicit steps nor a
// finaliser that fails inside an explicit collection (which used to leave its
// raised threshold behind in place of the stop) do.
TEST_F(CollectorTest, StoppedCollectorStaysStoppedUntilRestarted) {
  make_finaliser_metatable();
  log.fail_id = 1;
  struct Case {
    const char *name;
    lua_CFunction work;
    bool fails;  // a userdata whose finaliser fails is dropped first
  } cases[] = {{"steps", pcall_step, false}, {"failing finaliser", pcall_collect, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      push_userdata(1);
      lua_pop(L, 1);
    }
    lua_gc(L, LUA_GCSTOP, 0);
    lua_pushcfunction(L, c.work);
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), c.fails ? LUA_ERRRUN : 0);
    lua_settop(L, 0);
    EXPECT_FALSE(collector_runs(L));
    lua_gc(L, LUA_GCRESTART, 0);
    EXPECT_TRUE(collector_runs(L));
  }
}

// The byte counts are as wide as the host's sizes. Pretending that much more is in
// use than fits in 32 bits (3 GiB on 32-bit hosts, where the pause threshold then
// saturates) must keep the count exact, the debt whole and the pause threshold
// above the total.
TEST_F(CollectorTest, ByteCountsBeyondThirtyTwoBitsDoNotWrap) {
  const size_t extra = sizeof(size_t) == 8 ? static_cast<size_t>(5) << 30 : static_cast<size_t>(3) << 30;
  SharedState *g = G(L);
  lua_gc(L, LUA_GCCOLLECT, 0);
  g->total_bytes += extra;
  lua_newtable(L);  // the memory primitive counts on from there
  const size_t expected = alloc.outstanding + extra;
  EXPECT_EQ(static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)), expected >> 10);
  EXPECT_EQ(lua_gc(L, LUA_GCCOUNTB, 0), static_cast<int>(expected & 0x3FF));

  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_GE(g->gc_estimate, extra);
  EXPECT_GT(g->gc_threshold, g->total_bytes) << "the next cycle must wait for growth";
  collector_check(L);
  EXPECT_EQ(g->gc_state, GC_PAUSE);

  small_steps();
  const size_t lag = extra - 4096;
  g->gc_threshold = g->total_bytes - lag;
  collector_step(L);
  EXPECT_EQ(g->gc_debt, lag - 1024);
  EXPECT_EQ(g->gc_threshold, g->total_bytes);
  g->total_bytes -= extra;
}

TEST_F(CollectorTest, ResurrectedUserdataStaysValidUntilDroppedAgain) {
  make_finaliser_metatable();
  log.resurrect_id = 7;
  push_userdata(7);
  void *body = lua_touserdata(L, -1);
  lua_pop(L, 1);
  lua_gc(L, LUA_GCCOLLECT, 0);
  ASSERT_EQ(log.ids, (std::vector<int>{7}));
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_getfield(L, LUA_REGISTRYINDEX, "saved");
  ASSERT_EQ(lua_touserdata(L, -1), body);
  EXPECT_EQ(*static_cast<int *>(body), 7);  // the sanitizers catch a freed body
  lua_pop(L, 1);
  EXPECT_TRUE(in_all_objects(L, userdata_of_body(body)));
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "saved");
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_FALSE(in_all_objects(L, userdata_of_body(body)));
  EXPECT_EQ(log.ids.size(), 1u);
}

// ---- barriers -------------------------------------------------------------------------------

// Every way of storing into a table while it is black must keep the stored value.
TEST_F(CollectorTest, BackBarrierKeepsValuesStoredIntoBlackTables) {
  using Store = void (*)(lua_State *);
  const struct {
    const char *name;
    Store store;  // stores the value on top into the table just below it
  } cases[] = {
      {"setfield", [](lua_State *L) { lua_setfield(L, -2, "field"); }},
      {"rawseti array", [](lua_State *L) { lua_rawseti(L, -2, 1); }},
      {"rawseti hash", [](lua_State *L) { lua_rawseti(L, -2, 1000); }},
      {"rawset new key", [](lua_State *L) {
         lua_newtable(L);  // a white key as well
         lua_insert(L, -2);
         lua_rawset(L, -3);
       }},
      {"settable", [](lua_State *L) {
         lua_pushstring(L, "key");
         lua_insert(L, -2);
         lua_settable(L, -3);
       }},
  };
  small_steps();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_settop(L, 0);
    lua_createtable(L, 4, 0);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, "old");
    TableObject *old = static_cast<TableObject *>(const_cast<void *>(lua_topointer(L, -1)));
    step_until(propagating_and_black, old);
    lua_newtable(L);
    const void *fresh = lua_topointer(L, -1);
    c.store(L);
    EXPECT_FALSE(is_black(old)) << "the table was not made gray again";
    lua_settop(L, 0);
    finish_cycle();
    EXPECT_TRUE(in_all_objects(L, fresh)) << "a stored value was collected";
    finish_cycle();  // a second cycle sees it from the start
    EXPECT_TRUE(in_all_objects(L, fresh));
  }
}

TEST_F(CollectorTest, ForwardBarrierOnUserdataMetatable) {
  small_steps();
  for (bool sweeping : {false, true}) {
    SCOPED_TRACE(sweeping ? "sweeping" : "propagating");
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_settop(L, 0);
    lua_newuserdata(L, 8);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, "holder");
    UserdataObject *u = userdata_of_body(lua_touserdata(L, -1));
    step_until(sweeping ? sweeping_and_black : propagating_and_black, u);
    lua_newtable(L);
    TableObject *mt = static_cast<TableObject *>(const_cast<void *>(lua_topointer(L, -1)));
    lua_setmetatable(L, -2);
    if (sweeping)
      EXPECT_TRUE(is_white(u)) << "the userdata should have been whitened";
    else
      EXPECT_FALSE(is_white(mt)) << "the metatable should have been marked";
    lua_settop(L, 0);
    finish_cycle();
    lua_gc(L, LUA_GCCOLLECT, 0);
    ASSERT_TRUE(in_all_objects(L, mt));
    EXPECT_EQ(u->metatable, mt);
  }
}

bool upvalue_black(lua_State *L, void *u) {
  return G(L)->gc_state == GC_PROPAGATE && is_black(static_cast<UpvalueObject *>(u));
}

TEST_F(CollectorTest, ForwardBarrierOnClosedUpvalue) {
  ASSERT_EQ(luaL_loadstring(L, "local v = {} return function() return v end"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, "getter");
  ScriptClosure *f = static_cast<ScriptClosure *>(const_cast<void *>(lua_topointer(L, -1)));
  UpvalueObject *u = script_upvalues(f)[0];
  ASSERT_EQ(u->value, &u->closed);
  small_steps();
  lua_gc(L, LUA_GCCOLLECT, 0);
  step_until(upvalue_black, u);
  lua_newtable(L);
  const void *fresh = lua_topointer(L, -1);
  ASSERT_NE(lua_setupvalue(L, -2, 1), nullptr);
  lua_settop(L, 0);
  finish_cycle();
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_TRUE(in_all_objects(L, fresh));
  EXPECT_EQ(u->closed.value.object, fresh);
}

// ---- cycles and pacing -------------------------------------------------------------------------

int count_objects(lua_State *L) {
  int n = 0;
  for (ObjectHeader *p = G(L)->all_objects; p != nullptr; p = p->next) n++;
  return n;
}

TEST_F(CollectorTest, FullCollectionInTheMiddleOfACycleFreesAllGarbage) {
  small_steps();
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "kept");
  for (uint8_t wanted : {GC_PROPAGATE, GC_SWEEP_STRINGS, GC_SWEEP}) {
    SCOPED_TRACE(static_cast<int>(wanted));
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    int objects = count_objects(L);
    uint32_t strings = G(L)->strings.count;
    for (int i = 0; i < 200; i++) {
      lua_newtable(L);
      lua_pushfstring(L, "garbage %d", i);
      lua_setfield(L, -2, "s");
      lua_pop(L, 1);
    }
    auto at_state = [](lua_State *L, void *w) { return G(L)->gc_state == *static_cast<uint8_t *>(w); };
    step_until(at_state, &wanted);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(G(L)->gc_state, GC_PAUSE);
    EXPECT_EQ(count_objects(L), objects);
    EXPECT_EQ(G(L)->strings.count, strings);
    lua_getfield(L, LUA_REGISTRYINDEX, "kept");
    EXPECT_TRUE(lua_istable(L, -1));
  }
}

TEST_F(CollectorTest, PauseSetsWhenTheNextCycleStarts) {
  lua_gc(L, LUA_GCSETPAUSE, 100);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_LE(G(L)->gc_threshold, G(L)->total_bytes) << "pause 100 must start a cycle at once";
  lua_gc(L, LUA_GCSETPAUSE, 200);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_GT(G(L)->gc_threshold, G(L)->total_bytes * 3 / 2);
  EXPECT_LE(G(L)->gc_threshold, G(L)->total_bytes * 2);
}

// A step pays for the bytes allocated past the threshold. A lag of less than one step
// size sets the next step a step size away; a larger lag is kept as debt, paid off a
// step size at a time, with the next step due at once.
TEST_F(CollectorTest, StepPacingKeepsTheLagAsDebt) {
  small_steps();  // the cycle stays unfinished through every step below
  lua_gc(L, LUA_GCCOLLECT, 0);
  SharedState *g = G(L);
  struct Case {
    uint32_t lag;   // bytes in use past the threshold when the step runs
    uint32_t debt;  // debt after the step
    uint32_t next;  // threshold after the step, above the bytes in use
  } cases[] = {{0, 0, 1024}, {1000, 1000, 1024}, {3000, 2976, 0}, {0, 1952, 0}, {2000, 2928, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lag);
    ASSERT_GT(g->total_bytes, c.lag);
    g->gc_threshold = g->total_bytes - c.lag;
    collector_step(L);
    ASSERT_NE(g->gc_state, GC_PAUSE);
    EXPECT_EQ(g->gc_debt, c.debt);
    EXPECT_EQ(g->gc_threshold - g->total_bytes, c.next);
  }
  // Finishing the cycle clears the debt and sets the threshold by the pause.
  lua_gc(L, LUA_GCSETSTEPMUL, 0);  // no work limit: one step ends the cycle
  g->gc_threshold = g->total_bytes;
  collector_step(L);
  EXPECT_EQ(g->gc_state, GC_PAUSE);
  EXPECT_EQ(g->gc_debt, 0u);
  EXPECT_EQ(g->gc_threshold, g->gc_estimate / 100 * 200);
}

TEST_F(CollectorTest, StepsAreBoundedAndFinishACycle) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  ASSERT_TRUE(lua_checkstack(L, 2010));
  for (int i = 0; i < 2000; i++) lua_newtable(L);  // a big live graph on the stack
  collector_step(L);  // root marking starts the cycle
  int steps = 0;
  while (G(L)->gc_state != GC_PAUSE && steps < 100000) {
    collector_step(L);
    steps++;
  }
  EXPECT_EQ(G(L)->gc_state, GC_PAUSE);
  EXPECT_GT(steps, 20) << "a cycle over 2000 tables should take many small steps";
  EXPECT_EQ(lua_gettop(L), 2000);
}

// The end of a sweep halves the scratch buffer whenever it is larger than 64 bytes.
TEST_F(CollectorTest, SweepHalvesTheScratchBufferAboveSixtyFourBytes) {
  small_steps();  // the end of the sweep is seen before the cycle moves on
  struct Case {
    size_t before, after;
  };
  for (Case c : {Case{40, 40}, Case{64, 64}, Case{65, 32}, Case{100, 50}, Case{128, 64}, Case{1000, 500}}) {
    SCOPED_TRACE(c.before);
    lua_gc(L, LUA_GCCOLLECT, 0);
    buffer_resize(L, &G(L)->scratch, c.before);
    uint8_t finalising = GC_FINALISE;  // one cycle's sweep has just ended
    step_until([](lua_State *L, void *w) { return G(L)->gc_state == *static_cast<uint8_t *>(w); }, &finalising);
    EXPECT_EQ(G(L)->scratch.capacity, c.after);
  }
}

// The end of a sweep halves the string table, once, when fewer than a quarter of its
// buckets' worth of strings are left and it has more than 64 buckets.
TEST_F(CollectorTest, SweepHalvesASparseStringTableOnce) {
  small_steps();
  struct Case {
    int before;
    uint32_t strings;  // live strings when the sweep ends
    int after;
  };
  for (Case c : {Case{256, 63, 128}, Case{256, 64, 256}, Case{512, 127, 256}, Case{512, 128, 512},
                 Case{4096, 100, 2048}}) {
    SCOPED_TRACE(c.before);
    int top = lua_gettop(L);
    lua_gc(L, LUA_GCCOLLECT, 0);
    resize_string_table(L, c.before);
    StringTable *st = &G(L)->strings;
    ASSERT_EQ(st->size, c.before);
    ASSERT_LE(st->count, c.strings);
    ASSERT_TRUE(lua_checkstack(L, static_cast<int>(c.strings)));
    for (int i = 0; st->count < c.strings; i++) lua_pushstring(L, ("live " + std::to_string(i)).c_str());
    uint8_t finalising = GC_FINALISE;
    step_until([](lua_State *L, void *w) { return G(L)->gc_state == *static_cast<uint8_t *>(w); }, &finalising);
    ASSERT_EQ(st->count, c.strings);
    EXPECT_EQ(st->size, c.after);
    lua_settop(L, top);
  }
}

// ---- threads ------------------------------------------------------------------------------------

TEST_F(CollectorTest, TraversalShrinksStackAndCallRecordsAfterDeepRecursion) {
  ASSERT_EQ(luaL_loadstring(L, "local function f(n) if n == 0 then return 0 end return 1 + f(n - 1) end "
                               "return f(3000)"),
            0);
  lua_gc(L, LUA_GCSTOP, 0);  // no shrinking while the recursion unwinds
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  lua_gc(L, LUA_GCRESTART, 0);
  EXPECT_EQ(lua_tointeger(L, -1), 3000);
  lua_pop(L, 1);
  ASSERT_GT(L->ci_count, 3000);
  ASSERT_GT(L->stack_size, 3000);
  for (int i = 0; i < 12; i++) lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_LE(L->ci_count, 2 * BASIC_CI_COUNT);
  EXPECT_LE(L->stack_size, 2 * (BASIC_STACK_SIZE + STACK_RESERVE));
  // The thread still runs normally with the smaller arrays.
  ASSERT_EQ(luaL_loadstring(L, "local t = {} for i = 1, 100 do t[i] = i end return #t"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 100);
}

TEST_F(CollectorTest, CloseFreesObjectsOfEveryKind) {
  lua_pushcfunction(L, luaopen_base);
  lua_call(L, 0, 0);
  make_finaliser_metatable();
  const char *program =
      "local t = setmetatable({}, {__mode = 'k'}) t[t] = t t[{}] = 'x' "
      "co = coroutine.create(function() local x = {t} coroutine.yield(function() return x end) end) "
      "local ok, f = coroutine.resume(co) keep = f "  // an open upvalue in a suspended thread
      "local function mk() local v = {t} return function() return v end end "
      "g = mk() "  // a closed upvalue
      "p = newproxy(true) getmetatable(p).__index = t";
  ASSERT_EQ(luaL_loadstring(L, program), 0);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0);
  push_userdata(1);
  lua_setfield(L, LUA_REGISTRYINDEX, "u");
  lua_newuserdata(L, 100);
  lua_pushstring(L, "a string of its own");
  lua_newthread(L);
  close_now();  // TearDown checks that every byte came back with its exact size
  EXPECT_EQ(log.ids, (std::vector<int>{1}));
}

}  // namespace
