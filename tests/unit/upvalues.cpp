// Closures and upvalues: sharing of open upvalues, order of the open lists, closing.
#include "runtime/function.h"
#include "runtime/gc.h"
#include "test_state.h"

// Calls find_upvalue, close_upvalues and the closure constructors directly on a fresh state and
// inspects the lists they leave. An open upvalue sits on two lists: its thread's chain, linked by
// next, and a ring around a sentinel in the shared state. Closing takes it off both, then copies
// the slot's value into the upvalue and links it into all_objects, or frees it if it is dead.
class Upvalues : public StateTest {
 protected:
  // Open upvalues of L's list, from the head.
  std::vector<ScriptValue *> open_slots(lua_State *th) {
    std::vector<ScriptValue *> slots;
    for (ObjectHeader *o = th->open_upvalues; o != nullptr; o = o->next)
      slots.push_back(static_cast<UpvalueObject *>(o)->value);
    return slots;
  }
  // The walk ends on returning to the sentinel, which is not counted, so an empty ring gives 0.
  // The last node's next is the sentinel, so that back link is checked too.
  size_t shared_list_length() {
    UpvalueObject *s = &G(L)->upvalue_sentinel;
    size_t n = 0;
    for (UpvalueObject *u = s->open.next; u != s; u = u->open.next) {
      EXPECT_EQ(u->open.next->open.prev, u);
      n++;
    }
    return n;
  }
};

// Lookups in the order 2, 0, 5, 3 must leave the thread's chain sorted from the highest slot down,
// while the ring keeps creation order. The repeated lookups add nothing, so the ring holds 4.
TEST_F(Upvalues, FindSharesAndKeepsSlotOrder) {
  ScriptValue *b = L->base;
  UpvalueObject *u2 = find_upvalue(L, b + 2);
  UpvalueObject *u0 = find_upvalue(L, b + 0);
  UpvalueObject *u5 = find_upvalue(L, b + 5);
  UpvalueObject *u3 = find_upvalue(L, b + 3);
  EXPECT_EQ(find_upvalue(L, b + 2), u2);
  EXPECT_EQ(find_upvalue(L, b + 5), u5);
  EXPECT_NE(u0, u3);
  EXPECT_EQ(open_slots(L), (std::vector<ScriptValue *>{b + 5, b + 3, b + 2, b + 0}));
  EXPECT_EQ(shared_list_length(), 4u);
  EXPECT_EQ(G(L)->upvalue_sentinel.open.next, u3);  // newest first
}

TEST_F(Upvalues, CloseCopiesValuesAboveTheLevel) {
  ScriptValue *b = L->base;
  for (int i = 0; i < 4; i++) set_number(&b[i], i * 10);
  L->top = b + 4;
  UpvalueObject *u[4];
  for (int i = 0; i < 4; i++) u[i] = find_upvalue(L, b + i);
  ObjectHeader *head = G(L)->all_objects;
  close_upvalues(L, b + 2);
  EXPECT_EQ(open_slots(L), (std::vector<ScriptValue *>{b + 1, b + 0}));
  EXPECT_EQ(shared_list_length(), 2u);
  for (int i = 2; i < 4; i++) {
    EXPECT_EQ(u[i]->value, &u[i]->closed);
    EXPECT_EQ(u[i]->closed.value.number, i * 10);
  }
  // The closed ones joined the all-objects list.
  EXPECT_EQ(G(L)->all_objects, u[2]);
  // Closing runs from the highest slot down and puts each object at the front: u[3] first, then
  // u[2] before it.
  EXPECT_EQ(u[2]->next, u[3]);
  EXPECT_EQ(u[3]->next, head);
  // Writing the stack no longer reaches a closed upvalue.
  set_number(&b[3], 99);
  EXPECT_EQ(u[3]->value->value.number, 30);
  EXPECT_EQ(u[1]->value, b + 1);
  close_upvalues(L, b);
  EXPECT_TRUE(open_slots(L).empty());
  EXPECT_EQ(shared_list_length(), 0u);
  L->top = b;
}

TEST_F(Upvalues, DeadOpenUpvaluesAreRevivedOrFreed) {
  SharedState *g = G(L);
  // The XOR flips both white bits and the mask drops the rest, leaving the white that is not
  // current.
  uint8_t dead = (g->current_white ^ MARK_WHITES) & MARK_WHITES;
  ScriptValue *b = L->base;
  UpvalueObject *u = find_upvalue(L, b + 1);
  u->mark = dead;
  EXPECT_EQ(find_upvalue(L, b + 1), u);
  EXPECT_EQ(u->mark & MARK_WHITES, g->current_white & MARK_WHITES);
  u->mark = dead;
  ObjectHeader *head = g->all_objects;
  close_upvalues(L, b);  // a dead one is freed, not linked
  EXPECT_EQ(g->all_objects, head);
  EXPECT_EQ(shared_list_length(), 0u);
}

TEST_F(Upvalues, ClosingAGrayUpvalueFollowsTheCollectorState) {
  SharedState *g = G(L);
  ScriptValue *b = L->base;
  struct Case { uint8_t state; uint8_t want_colour; } cases[] = {
      {GC_PROPAGATE, MARK_BLACK},
      {GC_SWEEP, static_cast<uint8_t>(g->current_white & MARK_WHITES)},
  };
  for (auto &c : cases) {
    set_number(&b[0], 1);
    UpvalueObject *u = find_upvalue(L, b);
    u->mark = 0;  // gray: the marker saw it open
    uint8_t saved = g->gc_state;
    g->gc_state = c.state;
    close_upvalues(L, b);
    // The forged phase lasts only for the call, so later collector work sees the real one.
    g->gc_state = saved;
    EXPECT_EQ(u->mark & (MARK_WHITES | MARK_BLACK), c.want_colour);
    u->mark = g->current_white & MARK_WHITES;
  }
}

TEST_F(Upvalues, NewClosuresStartEmpty) {
  TableObject *env = globals_table(L);
  NativeClosure *n = new_native_closure(L, 2, env);
  EXPECT_TRUE(n->is_native);
  EXPECT_EQ(n->upvalue_count, 2);
  EXPECT_EQ(n->env, env);
  EXPECT_EQ(native_upvalues(n)[1].tag, LUA_TNIL);
  ScriptClosure *s = new_script_closure(L, 3, env);
  EXPECT_FALSE(s->is_native);
  // Script closures hold pointers to upvalue objects, so empty means null here, while a native
  // closure holds the values themselves and starts with nil.
  EXPECT_EQ(script_upvalues(s)[2], nullptr);
  EXPECT_EQ(G(L)->all_objects, s);
  UpvalueObject *u = new_closed_upvalue(L);
  EXPECT_EQ(u->value, &u->closed);
  EXPECT_EQ(u->closed.tag, LUA_TNIL);
  EXPECT_EQ(u->tag, TAG_UPVALUE);
}
