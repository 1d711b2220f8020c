// gc.cpp — the incremental mark-and-sweep collector of one interpreter.
//
// Colours. Every collectable object carries a colour in the mark byte of its header.
// White objects have not been reached yet in this cycle; gray objects have been
// reached but their references not yet followed; black objects have been reached
// and every reference they hold has been followed. There are two whites: the shared
// state's current white is what new objects get, and at the end of marking the two
// whites swap roles, so whatever still carries the old ("other") white is garbage.
// The current white always carries the fixed bit too: the dead test of the sweep
// then spares fixed objects without a separate check. Strings never go gray; they
// hold no references, so marking one only clears its white bits.
//
// The invariant. While the collector is propagating, no black object refers to a
// white one. Marking ends when the gray list is empty; the invariant then says that
// every white object is unreachable from the roots. Threads are never black (they
// are re-traversed in the atomic step), so stack writes need no barrier.
//
// The barriers. The running program keeps the invariant by calling a barrier when
// it stores a white value into a black object:
//   - the forward barrier marks the white value at once (or, outside propagation,
//     whitens the black object so the question is settled by the next cycle); it
//     serves objects that are written rarely: upvalues, metatables, environments;
//   - the back barrier turns a black table gray again and queues it on the
//     gray-again list, to be traversed once more in the atomic step; tables are
//     written often, and re-traversing a table once is cheaper than marking every
//     value stored into it.
//
// The pacing. Work happens only at collector checks (after allocating operations),
// when the bytes in use have reached the threshold. A step pays for the bytes
// allocated since the last one, at a rate set by the step multiplier: a step may
// traverse about ten times the multiplier in bytes, or sweep a batch of 40 objects.
// When a cycle falls behind, the lag is kept as debt and the next allocation runs
// another step at once. After a cycle ends, the threshold is set to the estimate of
// live bytes times the pause percent, so with the default 200 a new cycle starts
// when memory in use has doubled.
//
// States: pause -> (root marking) propagate -> (atomic) sweep strings -> sweep ->
// finalise -> pause.
#include "runtime/gc.h"

#include <cstring>

#include "compiler/prototype.h"
#include "compiler/stream.h"
#include "runtime/call.h"
#include "runtime/function.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "runtime/table.h"
#include "runtime/vm.h"

// ---- colours ------------------------------------------------------------------------

static inline uint8_t white_bits(const SharedState *g) { return g->current_white & MARK_WHITES; }

// Current white, black cleared; the other bits (fixed, finalized, weak) are kept.
static inline void make_white(const SharedState *g, ObjectHeader *o) {
  o->mark = static_cast<uint8_t>((o->mark & ~(MARK_WHITES | MARK_BLACK)) | white_bits(g));
}
static inline void gray_to_black(ObjectHeader *o) { o->mark |= MARK_BLACK; }
static inline void black_to_gray(ObjectHeader *o) { o->mark &= static_cast<uint8_t>(~MARK_BLACK); }
static inline void white_to_gray(ObjectHeader *o) { o->mark &= static_cast<uint8_t>(~MARK_WHITES); }
static inline bool is_gray(const ObjectHeader *o) { return !is_white(o) && !is_black(o); }

// ---- creation and barriers -----------------------------------------------------------

void link_object(lua_State *L, ObjectHeader *o, int tag) {
  SharedState *g = G(L);
  o->tag = static_cast<uint8_t>(tag);
  o->mark = white_bits(g);
  o->next = g->all_objects;
  g->all_objects = o;
}

static void mark_object(SharedState *g, ObjectHeader *o);

// Keeps "no black object refers to a white one" for a single reference from black
// to white: during propagation the white object is marked now; in the sweep states
// the black object is whitened instead (it will not be looked at again before the
// next cycle, which starts by marking from scratch).
void barrier_forward(lua_State *L, ObjectHeader *black, ObjectHeader *white) {
  SharedState *g = G(L);
  if (g->gc_state == GC_PROPAGATE)
    mark_object(g, white);
  else
    make_white(g, black);
}

// Keeps "no black object refers to a white one" for a table that was black and
// received a white value: the table turns gray and is traversed again in the atomic
// step, by which time every value stored into it in the meantime is covered.
void barrier_back(lua_State *L, TableObject *black_table) {
  SharedState *g = G(L);
  black_to_gray(black_table);
  black_table->gray_link = g->gray_again;
  g->gray_again = black_table;
}

// A closed upvalue joins the all-objects list at its head. If it was gray (an open
// upvalue reached by marking) it cannot stay gray off every list: during propagation
// it turns black, and its value (copied in from the stack just now) is covered by
// the forward barrier; in the sweep states it simply becomes white.
void link_closed_upvalue(lua_State *L, UpvalueObject *u) {
  SharedState *g = G(L);
  u->next = g->all_objects;
  g->all_objects = u;
  if (!is_gray(u)) return;
  if (g->gc_state == GC_PROPAGATE) {
    gray_to_black(u);
    barrier_value(L, u, u->value);
  } else {
    make_white(g, u);
  }
}

// ---- marking ----------------------------------------------------------------------------

// The link through which an object of a traversable kind sits on a gray list.
static ObjectHeader **gray_link_of(ObjectHeader *o) {
  switch (o->tag) {
    case LUA_TTABLE: return &static_cast<TableObject *>(o)->gray_link;
    case LUA_TFUNCTION: return &static_cast<ClosureHeader *>(o)->gray_link;
    case LUA_TTHREAD: return &static_cast<lua_State *>(o)->gray_link;
    default: return &static_cast<Prototype *>(o)->gray_link;  // TAG_PROTO
  }
}

static inline void push_gray(ObjectHeader **list, ObjectHeader *o) {
  *gray_link_of(o) = *list;
  *list = o;
}

// Dead keys keep their pointer for next() but must never be followed.
static inline void mark_value(SharedState *g, const ScriptValue *v) {
  if (is_collectable(v) && v->tag != TAG_DEADKEY && is_white(v->value.object)) mark_object(g, v->value.object);
}

static inline void mark_if_white(SharedState *g, ObjectHeader *o) {
  if (o != nullptr && is_white(o)) mark_object(g, o);
}

// Only called on white objects. Leaves objects with references to follow on the gray
// list; userdata and closed upvalues are finished at once.
static void mark_object(SharedState *g, ObjectHeader *o) {
  white_to_gray(o);
  switch (o->tag) {
    case LUA_TSTRING:
      return;
    case LUA_TUSERDATA: {
      UserdataObject *u = static_cast<UserdataObject *>(o);
      gray_to_black(u);
      mark_if_white(g, u->metatable);
      mark_if_white(g, u->env);
      return;
    }
    case TAG_UPVALUE: {
      UpvalueObject *u = static_cast<UpvalueObject *>(o);
      mark_value(g, u->value);
      // An open upvalue stays gray off every list; the atomic step revisits it.
      if (u->value == &u->closed) gray_to_black(u);
      return;
    }
    default:
      push_gray(&g->gray, o);
      return;
  }
}
