// Memory accounting, fault injection into interpreter creation, the vector growth
// rule, and the life of states and threads.
#include <string>

#include "runtime/prototype.h"
#include "runtime/stream.h"
#include "quill_aux.h"
#include "runtime/function.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "runtime/table.h"
#include "test_state.h"

// Compares the state's own byte count with what a checking allocator saw, while objects are made,
// freed and refused memory, and after the state is closed. The fixture tests share one state and
// its allocator, and leave the closing to TearDown. The creation and closing tests build an
// allocator of their own, because they must refuse requests made during lua_newstate or look at
// the allocator after lua_close. Refusals are armed through fail_at, which names a request by its
// number since the allocator was made.
class Memory : public StateTest {};

TEST_F(Memory, FreshStateLayout) {
  SharedState *g = G(L);
  EXPECT_EQ(g->main_thread, L);
  EXPECT_EQ(L->stack_size, 45);
  // stack_last stands 6 slots short of the end, 45 - 6 = 39, while end_ci points at the last of
  // the 8 call records, 8 - 1 = 7.
  EXPECT_EQ(L->stack_last, L->stack + 39);
  EXPECT_EQ(L->ci_count, 8);
  EXPECT_EQ(L->ci, L->base_ci);
  EXPECT_EQ(L->end_ci, L->base_ci + 7);
  EXPECT_EQ(L->ci->func, L->stack);
  EXPECT_EQ(L->stack[0].tag, LUA_TNIL);
  EXPECT_EQ(L->base, L->stack + 1);
  EXPECT_EQ(L->top, L->base);
  EXPECT_EQ(L->ci->base, L->base);
  EXPECT_EQ(L->ci->top, L->base + LUA_MINSTACK);
  EXPECT_EQ(L->mark, MARK_WHITE0 | MARK_FIXED | MARK_SUPER_FIXED);
  EXPECT_EQ(g->current_white, MARK_WHITE0 | MARK_FIXED);
  ASSERT_EQ(L->globals.tag, LUA_TTABLE);
  ASSERT_EQ(g->registry.tag, LUA_TTABLE);
  for (TableObject *t : {globals_table(L), registry_table(L)}) {
    EXPECT_EQ(t->array_size, 0);
    EXPECT_EQ(table_node_count(t), 2);
  }
  // Holds while the total is still what it was when the threshold was set, so make no objects in
  // this test before this line.
  EXPECT_EQ(g->gc_threshold, 4 * g->total_bytes);
  EXPECT_EQ(g->total_bytes, alloc.outstanding);
  EXPECT_EQ(g->gc_pause, 200);
  EXPECT_EQ(g->gc_step_mul, 200);
  // With no upvalue open, the list is a ring holding just its sentinel, which therefore links to
  // itself.
  EXPECT_EQ(g->upvalue_sentinel.open.next, &g->upvalue_sentinel);
  for (int i = 0; i < BASIC_TYPE_COUNT; i++) EXPECT_EQ(g->type_metatables[i], nullptr);
  EXPECT_STREQ(string_bytes(g->event_names[0]), "__index");
  EXPECT_STREQ(string_bytes(g->event_names[EVENT_COUNT - 1]), "__not");
}

// Every kind of object made and dropped: the allocator sees exact sizes, the
// state's count matches the allocator's, and closing frees every byte.
TEST_F(Memory, CountsAreExactAndCloseFreesEverything) {
  SharedState *g = G(L);
  for (int i = 0; i < 200; i++) {
    std::string s = "string number " + std::to_string(i);
    // top is not raised here, so each string takes the slot of the one before it, and the table
    // below then takes that slot too.
    set_string(L->top, intern_string(L, s.data(), s.size()));
  }
  TableObject *t = new_table(L, 10, 10);
  set_table(L->top++, t);
  // The keys run 3, 6, 9 up to 900. Just the first three fit the 10 array slots asked for, so the
  // others make the table reallocate its parts as it fills.
  for (int i = 1; i <= 300; i++) set_number(table_set_int(L, t, i * 3), i);
  table_resize_array(L, t, 2);
  new_userdata(L, 100, t);
  new_userdata(L, 0, t);
  lua_State *th = new_thread(L);
  set_thread(L->top++, th);
  new_native_closure(L, 3, t);
  new_script_closure(L, 2, t);
  new_closed_upvalue(L);
  Prototype *p = new_prototype(L);
  // Each count below is set to the length just allocated, so that the sizes given back when the
  // prototype is freed can match what the allocator recorded.
  p->code = allocate_array<Instruction>(L, 7);
  p->code_count = 7;
  p->line_info = allocate_array<int>(L, 7);
  p->line_info_count = 7;
  p->constants = allocate_array<ScriptValue>(L, 3);
  p->constant_count = 3;
  p->locals = allocate_array<LocalVarInfo>(L, 2);
  p->local_count = 2;
  p->upvalue_names = allocate_array<StringObject *>(L, 1);
  p->upvalue_name_count = 1;
  p->protos = allocate_array<Prototype *>(L, 1);
  p->proto_count = 1;
  // An open upvalue on the main thread and one on the coroutine.
  find_upvalue(L, L->base);
  find_upvalue(th, th->base);
  ByteBuffer *scratch = &g->scratch;
  buffer_reserve(L, scratch, 1000);
  EXPECT_EQ(g->total_bytes, alloc.outstanding);
  EXPECT_EQ(alloc.size_mismatches, 0);
  // Freeing single objects by kind keeps the count exact as well.
  UserdataObject *u = new_userdata(L, 5, t);
  // A new userdata is linked right behind the main thread, not at the head of all_objects as the
  // table and prototype below are, so it is unlinked at a different place.
  L->shared->main_thread->next = u->next;  // unlink it again before freeing
  free_block(L, u, userdata_record_size(5));
  TableObject *loose = new_table(L, 4, 4);
  // Dropping the head unlinks the table because nothing else was created after it. An object made
  // in between would be lost from the list instead.
  g->all_objects = loose->next;
  free_table(L, loose);
  Prototype *lp = new_prototype(L);
  g->all_objects = lp->next;
  free_prototype(L, lp);
  EXPECT_EQ(g->total_bytes, alloc.outstanding);
  // TearDown closes the state and checks that nothing is left.
}

TEST(StateCreation, EveryFailedAllocationLeavesNothingBehind) {
  bool opened = false;
  // Each round uses a fresh allocator and refuses one request later than the last, until creation
  // succeeds. The bound of 10000 keeps a creation that never succeeds from looping forever.
  for (long n = 1; n < 10000 && !opened; n++) {
    CheckingAllocator a;
    a.fail_at = n;
    lua_State *L = lua_newstate(checking_alloc, &a);
    if (L == nullptr) {
      EXPECT_EQ(a.outstanding, 0u) << "failing at allocation " << n;
      EXPECT_TRUE(a.live.empty()) << "failing at allocation " << n;
    } else {
      // The request to refuse came after the last one the opening makes.
      EXPECT_LT(a.calls, n);
      opened = true;
      lua_close(L);
      EXPECT_EQ(a.outstanding, 0u);
    }
    EXPECT_EQ(a.size_mismatches, 0) << n;
  }
  // Without this, a loop that ran into its bound would pass with the successful case never tried.
  EXPECT_TRUE(opened);
}

TEST(StateCreation, FirstAllocationFailing) {
  CheckingAllocator a;
  a.fail_at = 1;
  EXPECT_EQ(lua_newstate(checking_alloc, &a), nullptr);
  EXPECT_EQ(a.calls, 1);
}

TEST_F(Memory, GrowVectorDoublesThenStopsAtTheLimit) {
  struct Ud { int count; int *block; std::vector<int> seen; } ud{0, nullptr, {}};
  std::string message;
  int status = run_protected([](lua_State *L, void *p) {
    auto *u = static_cast<Ud *>(p);
    // The raised error is the one way out of this loop. The results live in ud, outside the
    // protected call, so they survive it.
    for (;;) {
      u->block = static_cast<int *>(grow_vector(L, u->block, &u->count, sizeof(int), 50, "too many things"));
      u->seen.push_back(u->count);
    }
  }, &ud, &message);
  EXPECT_EQ(status, LUA_ERRRUN);
  EXPECT_EQ(message, "too many things");
  // From 0 the first growth gives 4, then each doubles. After 32, doubling would give 64, which is
  // cut to the limit of 50, and the next request finds the vector full at 50 and raises.
  EXPECT_EQ(ud.seen, (std::vector<int>{4, 8, 16, 32, 50}));
  EXPECT_EQ(ud.count, 50);  // unchanged by the failed growth
  // No object owns this block, so it has to be freed by hand, with the final count, for TearDown
  // to find nothing left.
  free_array(L, ud.block, 50);

  // The count alone is large, with no block behind it. 2^30 elements of 16 bytes are already 2^34
  // bytes, so the size is refused although the count is still below the element limit.
  struct Big { int count; } big{1 << 30};
  status = run_protected([](lua_State *L, void *p) {
    auto *b = static_cast<Big *>(p);
    grow_vector(L, nullptr, &b->count, 16, 0x7FFFFFFF, "unused");
  }, &big, &message);
  EXPECT_EQ(status, LUA_ERRRUN);
  EXPECT_EQ(message, "memory allocation error: block too big");
  EXPECT_EQ(big.count, 1 << 30);
}

TEST_F(Memory, RefusedAllocationRaisesTheMemoryError) {
  size_t before = G(L)->total_bytes;
  // fail_at is an absolute request number, so calls + 1 means the very next one.
  alloc.fail_at = alloc.calls + 1;
  int status = run_protected([](lua_State *L, void *) { new_table(L, 0, 0); }, nullptr);
  EXPECT_EQ(status, LUA_ERRMEM);
  EXPECT_EQ(G(L)->total_bytes, before);
  // A table whose array cannot grow keeps its old parts.
  TableObject *t = new_table(L, 2, 0);
  set_table(L->top++, t);
  set_number(table_set_int(L, t, 1), 1);
  set_number(table_set_int(L, t, 2), 2);
  // Keys 1 and 2 fill both array slots and no hash part was asked for, so storing key 3 must
  // allocate.
  alloc.fail_at = alloc.calls + 1;
  struct Ud { TableObject *t; } ud{t};
  status = run_protected([](lua_State *L, void *p) { set_number(table_set_int(L, static_cast<Ud *>(p)->t, 3), 3); },
                         &ud);
  EXPECT_EQ(status, LUA_ERRMEM);
  EXPECT_EQ(t->array_size, 2);
  EXPECT_EQ(table_get_int(t, 2)->value.number, 2);
  EXPECT_EQ(G(L)->total_bytes, alloc.outstanding);

  // Refuse each allocation of a rehash in turn: whatever fails, every key already
  // stored stays readable and is visited once.
  for (long nth = 1; nth <= 3; nth++) {
    TableObject *u = new_table(L, 0, 0);
    set_table(L->top++, u);
    for (int k : {1, 2, 3, 5, 6}) set_number(table_set_int(L, u, k), k);  // 3, 5, 6 partly in the hash part
    ScriptValue key;
    set_string(&key, intern_cstring(L, "name"));
    set_number(table_set(L, u, &key), 100);
    struct Ud2 { TableObject *t; } ud2{u};
    alloc.fail_at = alloc.calls + nth;
    run_protected([](lua_State *L, void *p) {
      TableObject *t = static_cast<Ud2 *>(p)->t;
      for (int k = 7; k <= 40; k++) set_number(table_set_int(L, t, k), k);
    }, &ud2);
    // Disarms a refusal that was not reached, which could otherwise strike in a later step outside
    // a protected call.
    alloc.fail_at = -1;
    for (int k : {1, 2, 3, 5, 6}) EXPECT_EQ(table_get_int(u, k)->value.number, k) << "refusing " << nth;
    EXPECT_EQ(table_get(u, &key)->value.number, 100);
    int visited = 0;
    ScriptValue slot[2];
    // A nil key starts the traversal. Each step then reads the previous key from slot[0] and
    // replaces it.
    set_nil(&slot[0]);
    while (table_next(L, u, slot)) visited++;
    // Six keys were in before the refusal: 1, 2, 3, 5, 6 and "name". The loop adds those of 7 to
    // 40 that got in before the error; if 9 were the one refused, 7 and 8 would make it 8.
    int stored = 6;
    for (int k = 7; k <= 40; k++) stored += table_get_int(u, k)->tag != LUA_TNIL;
    EXPECT_EQ(visited, stored) << "refusing " << nth;
    EXPECT_EQ(G(L)->total_bytes, alloc.outstanding);
    L->top--;
  }
}

TEST_F(Memory, NewThreadCopiesGlobalsAndHooks) {
  L->hook_mask = LUA_MASKCOUNT;
  L->base_hook_count = 7;
  // Differs from the base count of 7 on purpose: the new thread must start its countdown at 7, not
  // inherit the 2 left here.
  L->hook_count = 2;
  lua_Hook hook = [](lua_State *, lua_Debug *) {};
  L->hook = hook;
  lua_State *th = new_thread(L);
  set_thread(L->top++, th);
  EXPECT_EQ(G(L)->all_objects, th);
  EXPECT_EQ(th->shared, L->shared);
  EXPECT_EQ(th->globals.value.object, L->globals.value.object);
  EXPECT_EQ(th->hook_mask, LUA_MASKCOUNT);
  EXPECT_EQ(th->base_hook_count, 7);
  EXPECT_EQ(th->hook_count, 7);
  EXPECT_EQ(th->hook, hook);
  EXPECT_EQ(th->stack_size, 45);
  EXPECT_EQ(th->ci_count, 8);
  EXPECT_EQ(th->top, th->stack + 1);
  EXPECT_EQ(th->ci->top, th->base + LUA_MINSTACK);
  // Unlike the main thread, a coroutine carries neither fixed mark.
  EXPECT_EQ(th->mark & (MARK_FIXED | MARK_SUPER_FIXED), 0);
  EXPECT_EQ(th->status, 0);
  L->hook = nullptr;
  L->hook_mask = 0;
}

// ---- finalisers at close -------------------------------------------------------

static int finalised[3];

// Finds its counter through the index stored in the userdata, which is written before the
// metatable is attached, so the finaliser cannot see it unset.
static int count_finaliser(lua_State *L) {
  int *which = static_cast<int *>(lua_touserdata(L, 1));
  finalised[*which]++;
  return 0;
}

// Counts before raising, so the run is recorded even though lua_error does not return.
static int failing_finaliser(lua_State *L) {
  count_finaliser(L);
  lua_pushstring(L, "finaliser failed");
  return lua_error(L);
}

TEST(StateClosing, RunsEveryFinaliserOnceReachableOrNot) {
  CheckingAllocator a;
  lua_State *L = lua_newstate(checking_alloc, &a);
  ASSERT_NE(L, nullptr);
  // The counters are static and would carry over if the test were repeated in one process.
  finalised[0] = finalised[1] = finalised[2] = 0;
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, count_finaliser);
  lua_setfield(L, -2, "__gc");
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, failing_finaliser);
  lua_setfield(L, -2, "__gc");
  // Stack: ok-mt, failing-mt. Userdata 0 and 1 stay reachable as globals (1 fails
  // at close, which must not stop the others); 2 is garbage, so a collection may
  // finalise it before the close does.
  const char *globals[] = {"kept", "failing", nullptr};
  for (int i = 0; i < 3; i++) {
    *static_cast<int *>(lua_newuserdata(L, sizeof(int))) = i;
    // With the userdata on top, -2 is the failing metatable and -3 the other. Both branches below
    // remove the userdata, so these offsets hold in every round.
    lua_pushvalue(L, i == 1 ? -2 : -3);
    lua_setmetatable(L, -2);
    if (globals[i] != nullptr) lua_setglobal(L, globals[i]);
    else lua_pop(L, 1);
  }
  lua_close(L);
  EXPECT_EQ(finalised[0], 1);
  EXPECT_EQ(finalised[1], 1);
  EXPECT_EQ(finalised[2], 1);
  EXPECT_EQ(a.outstanding, 0u);
  EXPECT_EQ(a.size_mismatches, 0);
}

TEST(StateClosing, AnyThreadMayBePassed) {
  CheckingAllocator a;
  lua_State *L = lua_newstate(checking_alloc, &a);
  ASSERT_NE(L, nullptr);
  lua_State *co = lua_newthread(L);
  // Closing through the coroutine ends the whole state, so neither L nor co may be used afterwards
  // and just the allocator is checked.
  lua_close(co);
  EXPECT_EQ(a.outstanding, 0u);
}
