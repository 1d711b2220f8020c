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
//
// Generations (opt-in: collectgarbage("generational"), lua_gc LUA_GCGEN). Most
// objects die young, and a program with a large long-lived heap pays for marking all
// of it again in every cycle. In this mode each collection runs whole, in one go,
// and everything that survives one becomes old: black, so that the barriers above
// catch every store of a new (white) object into it. Old objects stand at the tail of
// the all-objects list and of the userdata stretch behind the main thread; new ones
// are linked at the heads, so the young are the stretches before young_end and
// young_userdata_end. A minor collection marks from the roots, the old objects that
// barriers touched (back barrier: the table is traversed again; forward barrier: the
// young object is marked at once, as during propagation) and every thread (threads
// stay gray on the gray-again list, as stacks take no barrier), and sweeps only the
// young stretches; old objects are neither traversed nor swept. Strings are not
// swept by a minor: one that is reached turns gray (old) as ever, garbage strings
// wait for the next major, and interning revives one found dead as a new string.
// Promoting after one survival keeps the invariant simple: right after a collection
// there are no young objects, so every old-to-young reference was made by a store
// that took a barrier. A major collection undoes every mark, marks and sweeps
// everything and leaves every survivor old: whole when asked for (collectgarbage(),
// entering the mode), and in steps spread over the program's run when growth brings
// it (the bytes in use after a collection have reached the pause, percent of those
// after the last major), so that no single pause marks a large heap (see "the
// stepped major" below).
#include "runtime/gc.h"

#include <cassert>
#include <cstring>

#include "runtime/prototype.h"
#include "runtime/stream.h"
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
  // Between generational collections the black objects are old: a young object
  // stored in one is marked now and stays on the gray list for the next minor.
  if (marks_on_barrier(g))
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

// A value's tag names its object's kind, so the two kinds met most (strings and
// tables) are marked here without mark_object's dispatch on the header (with the
// table loops below, a full collection of 100,000 tables ran 23% fewer
// instructions). One unsigned compare
// takes the tags of objects (LUA_TSTRING up to TAG_UPVALUE; prototypes sit on the
// stack while they are built or loaded); dead keys lie above them: they keep their
// pointer for next() but must never be followed.
static inline void mark_value(SharedState *g, const ScriptValue *v) {
  static_assert(TAG_DEADKEY == TAG_UPVALUE + 1 && LUA_TNUMBER + 1 == LUA_TSTRING, "object tags are one range");
  if (static_cast<uint32_t>(v->tag - LUA_TSTRING) > static_cast<uint32_t>(TAG_UPVALUE - LUA_TSTRING)) return;
  ObjectHeader *o = v->value.object;
  if (!is_white(o)) return;
  if (v->tag == LUA_TSTRING) {
    white_to_gray(o);
  } else if (v->tag == LUA_TTABLE) {
    white_to_gray(o);
    static_cast<TableObject *>(o)->gray_link = g->gray;
    g->gray = o;
  } else {
    mark_object(g, o);
  }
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

// ---- traversal ----------------------------------------------------------------------------

constexpr int STEP_SIZE = 1024;        // bytes of allocation one step pays for
constexpr int SWEEP_BATCH = 40;        // objects swept per sweep step
constexpr int SWEEP_COST = 10;         // per string bucket and per swept object
constexpr int FINALISER_COST = 100;    // per finalised userdata
constexpr int MIN_STRING_TABLE = 64;   // buckets; the table shrinks only above this
constexpr size_t MIN_SCRATCH = 64;     // bytes; the scratch buffer shrinks only above this

static inline size_t table_bytes(const TableObject *t) {
  size_t nodes = table_has_hash_part(t) ? static_cast<size_t>(table_node_count(t)) : 0;
  return sizeof(TableObject) + sizeof(TableNode) * nodes + sizeof(ScriptValue) * static_cast<size_t>(t->array_size);
}

// Turns a node whose value is nil into a dead key: next() can still find its place,
// but the collector no longer follows (or keeps alive) the key object.
static inline void kill_key(TableNode *n) {
  if (is_collectable(&n->key)) n->key.tag = TAG_DEADKEY;
}

// Marks the strong parts of the hash part's entries, from the last node to the first,
// and turns the key of every empty node into a dead key.
static inline void traverse_nodes(SharedState *g, TableObject *t, bool weak_keys, bool weak_values) {
  TableNode *first = t->nodes;
  for (TableNode *n = first + table_node_count(t); n-- != first;) {
    if (n->value.tag == LUA_TNIL) {
      kill_key(n);
      continue;
    }
    if (!weak_keys) mark_value(g, &n->key);
    if (!weak_values) mark_value(g, &n->value);
  }
}

// Reads the weak mode from the metatable, marks what is strong, and reports whether
// the table has a weak part (it then stays gray on the weak list).
[[gnu::always_inline]] static inline bool traverse_table(lua_State *L, TableObject *t) {
  SharedState *g = G(L);
  bool weak_keys = false, weak_values = false;
  if (t->metatable != nullptr) {
    mark_if_white(g, t->metatable);
    const ScriptValue *mode = fast_metamethod(L, t->metatable, EV_MODE);
    if (mode != nullptr && mode->tag == LUA_TSTRING) {
      const StringObject *s = as_string(mode);
      weak_keys = memchr(string_bytes(s), 'k', s->length) != nullptr;
      weak_values = memchr(string_bytes(s), 'v', s->length) != nullptr;
    }
  }
  t->mark &= static_cast<uint8_t>(~(MARK_WEAK_KEYS | MARK_WEAK_VALUES));
  if (weak_keys || weak_values) {
    if (weak_keys) t->mark |= MARK_WEAK_KEYS;
    if (weak_values) t->mark |= MARK_WEAK_VALUES;
    t->gray_link = g->weak;
    g->weak = t;
    if (weak_keys && weak_values) return true;
  }
  // Bounds in locals: marking stores mark bytes, which may alias the table's fields
  // and would make the compiler load them again for every slot.
  if (!weak_values) {
    const ScriptValue *end = t->array + t->array_size;
    for (const ScriptValue *v = t->array; v < end; v++) mark_value(g, v);
  }
  if (table_has_hash_part(t)) {
    if (weak_keys || weak_values)
      traverse_nodes(g, t, weak_keys, weak_values);
    else
      traverse_nodes(g, t, false, false);  // the common case, without the tests per node
  }
  return weak_keys || weak_values;
}

static size_t traverse_closure(SharedState *g, ClosureHeader *c) {
  mark_if_white(g, c->env);
  if (c->is_native) {
    NativeClosure *nc = static_cast<NativeClosure *>(c);
    for (int i = 0; i < nc->upvalue_count; i++) mark_value(g, &native_upvalues(nc)[i]);
    return native_closure_size(nc->upvalue_count);
  }
  ScriptClosure *sc = static_cast<ScriptClosure *>(c);
  mark_if_white(g, sc->proto);
  for (int i = 0; i < sc->upvalue_count; i++) mark_if_white(g, script_upvalues(sc)[i]);
  return script_closure_size(sc->upvalue_count);
}

// Marks the live part of the stack and clears the dead part up to the highest frame
// top, so stale values there keep nothing alive when a frame grows into them. Then
// gives back memory that a deep recursion left behind, through shrinks that never
// raise: th need not be the running thread, and marking must not fail.
static size_t traverse_thread(lua_State *L, lua_State *th) {
  SharedState *g = G(L);
  mark_value(g, &th->globals);
  if (th->stack == nullptr) return sizeof(lua_State);  // still being created
  ScriptValue *limit = th->top;
  for (CallRecord *ci = th->base_ci; ci <= th->ci; ci++)
    if (ci->top > limit) limit = ci->top;
  ScriptValue *stack_end = th->stack + th->stack_size;
  if (limit > stack_end) limit = stack_end;
  ScriptValue *slot = th->stack;
  for (; slot < th->top; slot++) mark_value(g, slot);
  for (; slot < limit; slot++) set_nil(slot);
  size_t bytes = sizeof(lua_State) + sizeof(ScriptValue) * static_cast<size_t>(th->stack_size) +
                 sizeof(CallRecord) * static_cast<size_t>(th->ci_count);
  if (th->ci_count > MAX_CALL_RECORDS) return bytes;  // an overflow is being handled
  int records_used = static_cast<int>(th->ci - th->base_ci) + 1;
  if (4 * records_used < th->ci_count && th->ci_count > 2 * BASIC_CI_COUNT)
    shrink_call_records(th, th->ci_count / 2);
  int slots_used = static_cast<int>(limit - th->stack);
  if (4 * slots_used < th->stack_size && th->stack_size > 2 * (BASIC_STACK_SIZE + STACK_RESERVE))
    shrink_stack(th, th->stack_size / 2);
  return bytes;
}

static size_t traverse_prototype(SharedState *g, Prototype *p) {
  mark_if_white(g, p->source);
  for (int i = 0; i < p->constant_count; i++) mark_value(g, &p->constants[i]);
  for (int i = 0; i < p->upvalue_name_count; i++) mark_if_white(g, p->upvalue_names[i]);
  for (int i = 0; i < p->proto_count; i++) mark_if_white(g, p->protos[i]);
  for (int i = 0; i < p->local_count; i++) mark_if_white(g, p->locals[i].name);
  return sizeof(Prototype) + sizeof(Instruction) * static_cast<size_t>(p->code_count) +
         sizeof(ScriptValue) * static_cast<size_t>(p->constant_count) +
         sizeof(Prototype *) * static_cast<size_t>(p->proto_count) +
         sizeof(int) * static_cast<size_t>(p->line_info_count) +
         sizeof(LocalVarInfo) * static_cast<size_t>(p->local_count) +
         sizeof(StringObject *) * static_cast<size_t>(p->upvalue_name_count);
}

// Takes the first gray object, blackens and traverses it; returns its size in bytes.
[[gnu::always_inline]] static inline size_t propagate_one(lua_State *L) {
  SharedState *g = G(L);
  ObjectHeader *o = g->gray;
  g->gray = *gray_link_of(o);
  gray_to_black(o);
  switch (o->tag) {
    case LUA_TTABLE: {
      TableObject *t = static_cast<TableObject *>(o);
      if (traverse_table(L, t)) black_to_gray(t);
      return table_bytes(t);
    }
    case LUA_TFUNCTION:
      return traverse_closure(g, static_cast<ClosureHeader *>(o));
    case LUA_TTHREAD: {
      lua_State *th = static_cast<lua_State *>(o);
      // Threads are written without barriers, so they never stay black.
      push_gray(&g->gray_again, th);
      black_to_gray(th);
      return traverse_thread(L, th);
    }
    default:
      return traverse_prototype(g, static_cast<Prototype *>(o));
  }
}

// One copy of propagate_one inlined here keeps the registers of the traversal across
// objects instead of saving and restoring them around a call for each, and leaves
// out the sizes, which only the pacing steps and the finalisers' count need.
[[gnu::noinline]] static void propagate_all(lua_State *L) {
  while (G(L)->gray != nullptr) propagate_one(L);
}

static void mark_type_metatables(SharedState *g) {
  for (int i = 0; i < BASIC_TYPE_COUNT; i++) mark_if_white(g, g->type_metatables[i]);
}

static void mark_roots(lua_State *L) {
  SharedState *g = G(L);
  g->gray = nullptr;
  g->gray_again = nullptr;
  g->weak = nullptr;
  mark_if_white(g, g->main_thread);
  mark_value(g, &g->main_thread->globals);
  mark_value(g, &g->registry);
  mark_type_metatables(g);
  g->gc_state = GC_PROPAGATE;
}

// Open upvalues reached by marking stayed gray; their stack slots may have changed
// since, so their values are marked now.
static void remark_open_upvalues(SharedState *g) {
  UpvalueObject *sentinel = &g->upvalue_sentinel;
  for (UpvalueObject *u = sentinel->open.next; u != sentinel; u = u->open.next)
    if (is_gray(u)) mark_value(g, u->value);
}

// ---- finalisation -------------------------------------------------------------------------

static inline bool is_finalized(const ObjectHeader *o) { return (o->mark & MARK_FINALIZED) != 0; }

static void append_to_finalise(SharedState *g, ObjectHeader *o) {
  if (g->to_finalise == nullptr) {
    o->next = o;
  } else {
    o->next = g->to_finalise->next;
    g->to_finalise->next = o;
  }
  g->to_finalise = o;
}

// Userdata stand together behind the main thread, newest first; walking them in
// list order schedules finalisers from the newest to the oldest. A minor collection
// stops at the first old one.
size_t separate_userdata(lua_State *L, bool all, ObjectHeader *stop) {
  SharedState *g = G(L);
  size_t bytes = 0;
  ObjectHeader **link = &g->main_thread->next;
  while (*link != stop) {
    ObjectHeader *o = *link;
    if (o->tag != LUA_TUSERDATA || is_finalized(o) || (!all && !is_white(o))) {
      link = &o->next;
      continue;
    }
    UserdataObject *u = static_cast<UserdataObject *>(o);
    u->mark |= MARK_FINALIZED;
    if (u->metatable == nullptr || fast_metamethod(L, u->metatable, EV_GC) == nullptr) {
      link = &o->next;
      continue;
    }
    bytes += userdata_record_size(u->length);
    // Closing takes old userdata off the list too; a minor run by a finaliser then
    // must still find the end of the young ones, and a sweep under way (a stepped
    // major's) must go on along the list, not into the finalise ring.
    if (o == g->young_userdata_end) g->young_userdata_end = o->next;
    if (g->sweep_pos == &o->next) g->sweep_pos = link;
    *link = o->next;
    append_to_finalise(g, o);
  }
  return bytes;
}

// Userdata awaiting their finaliser must survive this cycle, with all they refer to.
static void mark_finalise_list(SharedState *g) {
  if (g->to_finalise == nullptr) return;
  ObjectHeader *o = g->to_finalise;
  do {
    o = o->next;
    make_white(g, o);
    mark_object(g, o);
  } while (o != g->to_finalise);
}

// Takes the oldest scheduled userdata back into the all-objects list and calls its
// __gc. No collector step may start inside the finaliser (the threshold is out of
// reach) and no hook runs; an error in it propagates to whoever ran the step.
static void finalise_one(lua_State *L) {
  SharedState *g = G(L);
  ObjectHeader *o = g->to_finalise->next;
  if (o == g->to_finalise)
    g->to_finalise = nullptr;
  else
    g->to_finalise->next = o->next;
  lua_State *main = g->main_thread;
  o->next = main->next;
  main->next = o;
  make_white(g, o);
  UserdataObject *u = static_cast<UserdataObject *>(o);
  const ScriptValue *handler = u->metatable != nullptr ? fast_metamethod(L, u->metatable, EV_GC) : nullptr;
  if (handler == nullptr) return;
  uint8_t saved_allow_hook = L->allow_hook;
  size_t saved_threshold = g->gc_threshold;
  L->allow_hook = 0;
  g->gc_threshold = g->total_bytes > SIZE_MAX / 2 ? SIZE_MAX : 2 * g->total_bytes;
  ensure_stack(L, 2);
  ScriptValue *func = L->top;
  push_value(L, handler);
  set_userdata(L->top, u);
  L->top++;
  call_function(L, func, 0);
  L->allow_hook = saved_allow_hook;
  g->gc_threshold = saved_threshold;
}

void run_all_finalisers(lua_State *L) {
  while (G(L)->to_finalise != nullptr) finalise_one(L);
}

// ---- weak tables ----------------------------------------------------------------------------

// Whether a weak entry's key or value is gone. Strings are values, not references:
// they are never removed, and are kept alive by the test instead. A userdata whose
// finaliser has been scheduled is gone as a value but still usable as a key.
static bool is_cleared(const ScriptValue *v, bool is_key) {
  if (!is_collectable(v)) return false;
  ObjectHeader *o = v->value.object;
  if (v->tag == LUA_TSTRING) {
    white_to_gray(o);
    return false;
  }
  return is_white(o) || (v->tag == LUA_TUSERDATA && !is_key && is_finalized(o));
}

static void clear_weak_tables(SharedState *g) {
  for (ObjectHeader *o = g->weak; o != nullptr; o = static_cast<TableObject *>(o)->gray_link) {
    TableObject *t = static_cast<TableObject *>(o);
    bool weak_keys = (t->mark & MARK_WEAK_KEYS) != 0;
    bool weak_values = (t->mark & MARK_WEAK_VALUES) != 0;
    if (weak_values)
      for (int i = 0; i < t->array_size; i++)
        if (is_cleared(&t->array[i], false)) set_nil(&t->array[i]);
    if (!table_has_hash_part(t)) continue;
    for (int i = table_node_count(t) - 1; i >= 0; i--) {
      TableNode *n = &t->nodes[i];
      if (n->value.tag == LUA_TNIL) continue;
      if ((weak_keys && is_cleared(&n->key, true)) || (weak_values && is_cleared(&n->value, false))) {
        set_nil(&n->value);
        kill_key(n);
      }
    }
  }
}

// ---- the atomic step --------------------------------------------------------------------------

static void atomic_step(lua_State *L) {
  SharedState *g = G(L);
  remark_open_upvalues(g);
  propagate_all(L);
  g->gray = g->weak;
  g->weak = nullptr;
  mark_if_white(g, L);
  // The host API can replace these roots (lua_setmetatable on a plain value,
  // lua_replace into LUA_REGISTRYINDEX) with no object to take a barrier.
  mark_type_metatables(g);
  mark_value(g, &g->registry);
  propagate_all(L);
  g->gray = g->gray_again;
  g->gray_again = nullptr;
  propagate_all(L);
  size_t scheduled = separate_userdata(L, false, g->gc_minor ? g->young_userdata_end : nullptr);
  mark_finalise_list(g);
  while (g->gray != nullptr) scheduled += propagate_one(L);
  clear_weak_tables(g);
  g->current_white ^= MARK_WHITES;
  g->sweep_string_pos = 0;
  g->sweep_pos = &g->all_objects;
  g->gc_state = GC_SWEEP_STRINGS;
  g->gc_estimate = g->total_bytes - scheduled;
}

// ---- sweeping ---------------------------------------------------------------------------------

static void free_object(lua_State *L, ObjectHeader *o) {
  switch (o->tag) {
    case LUA_TSTRING: {
      StringObject *s = static_cast<StringObject *>(o);
      G(L)->strings.count--;
      free_block(L, s, string_record_size(s->length));
      return;
    }
    case LUA_TTABLE: free_table(L, static_cast<TableObject *>(o)); return;
    case LUA_TFUNCTION: free_closure(L, static_cast<ClosureHeader *>(o)); return;
    case LUA_TUSERDATA: {
      UserdataObject *u = static_cast<UserdataObject *>(o);
      free_block(L, u, userdata_record_size(u->length));
      return;
    }
    case LUA_TTHREAD: free_thread(L, static_cast<lua_State *>(o)); return;
    case TAG_PROTO: free_prototype(L, static_cast<Prototype *>(o)); return;
    default: free_upvalue(L, static_cast<UpvalueObject *>(o)); return;  // TAG_UPVALUE
  }
}

static ObjectHeader **sweep_list(lua_State *L, ObjectHeader **link, size_t count);

static inline void sweep_whole_list(lua_State *L, ObjectHeader **link) { sweep_list(L, link, SIZE_MAX); }

// Frees the dead among the next count objects and whitens the survivors; returns the
// link to continue from. Dead objects are unlinked before they are freed, since
// freeing a thread may link its closed upvalues at the list head.
static ObjectHeader **sweep_list(lua_State *L, ObjectHeader **link, size_t count) {
  SharedState *g = G(L);
  // is_dead and make_white with the white in locals: the stores to mark bytes would
  // make the compiler load the shared state's white again for every object.
  const uint8_t dead_test = static_cast<uint8_t>(g->current_white ^ MARK_WHITES);
  const uint8_t white = white_bits(g);
  ObjectHeader *o;
  while ((o = *link) != nullptr && count-- > 0) {
    if (o->tag == LUA_TTHREAD) sweep_whole_list(L, &static_cast<lua_State *>(o)->open_upvalues);
    uint8_t mark = o->mark;
    if (((mark ^ MARK_WHITES) & dead_test) == 0) {
      *link = o->next;
      free_object(L, o);
    } else {
      o->mark = static_cast<uint8_t>((mark & ~(MARK_WHITES | MARK_BLACK)) | white);
      link = &o->next;
    }
  }
  return link;
}

static inline void subtract_freed(SharedState *g, size_t before) {
  size_t freed = before > g->total_bytes ? before - g->total_bytes : 0;
  g->gc_estimate = g->gc_estimate > freed ? g->gc_estimate - freed : 0;
}

// Gives back what the string table and the scratch buffer no longer need.
static void shrink_shared_buffers(lua_State *L) {
  SharedState *g = G(L);
  StringTable *st = &g->strings;
  if (st->count < static_cast<uint32_t>(st->size / 4) && st->size > MIN_STRING_TABLE)
    resize_string_table(L, st->size / 2);
  ByteBuffer *b = &g->scratch;
  // The buffer holds nothing between operations; never cut into text still in it.
  if (b->capacity > MIN_SCRATCH && b->length <= b->capacity / 2) buffer_resize(L, b, b->capacity / 2);
}

// ---- the single step and pacing ------------------------------------------------------------------

// One increment of work in the current state; returns its cost in work units.
static size_t single_step(lua_State *L) {
  SharedState *g = G(L);
  switch (g->gc_state) {
    case GC_PAUSE:
      mark_roots(L);
      return 0;
    case GC_PROPAGATE:
      if (g->gray != nullptr) return propagate_one(L);
      atomic_step(L);
      return 0;
    case GC_SWEEP_STRINGS: {
      size_t before = g->total_bytes;
      if (g->sweep_string_pos < g->strings.size)
        sweep_whole_list(L, &g->strings.buckets[g->sweep_string_pos++]);
      if (g->sweep_string_pos >= g->strings.size) g->gc_state = GC_SWEEP;
      subtract_freed(g, before);
      return SWEEP_COST;
    }
    case GC_SWEEP: {
      size_t before = g->total_bytes;
      g->sweep_pos = sweep_list(L, g->sweep_pos, SWEEP_BATCH);
      if (*g->sweep_pos == nullptr) {
        shrink_shared_buffers(L);
        g->gc_state = GC_FINALISE;
      }
      subtract_freed(g, before);
      return SWEEP_BATCH * SWEEP_COST;
    }
    default:  // GC_FINALISE
      if (g->to_finalise == nullptr) {
        g->gc_state = GC_PAUSE;
        g->gc_debt = 0;
        return 0;
      }
      finalise_one(L);
      if (g->gc_estimate > FINALISER_COST) g->gc_estimate -= FINALISER_COST;
      return FINALISER_COST;
  }
}

// Wide arithmetic: a 32-bit host with more than 2 GiB live must not wrap to a
// threshold below the total (a cycle at every check).
static inline void set_pause_threshold(SharedState *g) {
  uint64_t threshold = (static_cast<uint64_t>(g->gc_estimate) / 100) * static_cast<uint64_t>(g->gc_pause);
  g->gc_threshold = threshold > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(threshold);
}

static void generational_collection(lua_State *L);
static void major_collection(lua_State *L);

void collector_step(lua_State *L) {
  SharedState *g = G(L);
  if (g->gc_generational) {
    generational_collection(L);
    return;
  }
  int64_t limit = static_cast<int64_t>(STEP_SIZE / 100) * g->gc_step_mul;
  if (limit == 0) limit = 2147483646;
  if (g->total_bytes > g->gc_threshold) g->gc_debt += g->total_bytes - g->gc_threshold;
  do {
    limit -= static_cast<int64_t>(single_step(L));
    if (g->gc_state == GC_PAUSE) break;
  } while (limit > 0);
  if (g->gc_state == GC_PAUSE) {
    set_pause_threshold(g);
  } else if (g->gc_debt < STEP_SIZE) {
    g->gc_threshold = g->total_bytes + STEP_SIZE;
  } else {
    g->gc_debt -= STEP_SIZE;
    g->gc_threshold = g->total_bytes;
  }
}

// Sets up a sweep of the whole heap from its start that whitens what lives: the gray
// lists lose their meaning. The callers run it (or step it) to GC_FINALISE.
static void start_whitening_sweep(SharedState *g) {
  g->gray = nullptr;
  g->gray_again = nullptr;
  g->weak = nullptr;
  g->sweep_string_pos = 0;
  g->sweep_pos = &g->all_objects;
  g->gc_state = GC_SWEEP_STRINGS;
}

#ifndef NDEBUG
// Whether every object of the list (and of each thread's open-upvalue list) carries
// the current white and no black: what the sweep leaves behind.
static bool all_white(const SharedState *g, const ObjectHeader *o) {
  for (; o != nullptr; o = o->next) {
    if ((o->mark & (MARK_WHITES | MARK_BLACK)) != white_bits(g)) return false;
    if (o->tag == LUA_TTHREAD && !all_white(g, static_cast<const lua_State *>(o)->open_upvalues)) return false;
  }
  return true;
}

static bool heap_is_white(const SharedState *g) {
  for (int i = 0; i < g->strings.size; i++)
    if (!all_white(g, g->strings.buckets[i])) return false;
  return all_white(g, g->all_objects);
}
#endif

void full_collection(lua_State *L) {
  SharedState *g = G(L);
  if (g->gc_generational) {
    major_collection(L);
    return;
  }
  if (g->gc_state == GC_PAUSE) {
    // A finished cycle's sweep has whitened every survivor, and objects made since are
    // white: the whitening sweep would change nothing but the shared buffers, which
    // shrink here as at its end. A full collection of 100,000 tables (bench/collect.sh)
    // ran 8% fewer instructions.
    assert(heap_is_white(g) && "only white objects in the pause");
    shrink_shared_buffers(L);
  } else {
    // Marks left from an unfinished cycle are undone by a sweep that finds nothing dead.
    if (g->gc_state == GC_PROPAGATE) start_whitening_sweep(g);
    while (g->gc_state != GC_FINALISE) single_step(L);
  }
  mark_roots(L);
  // The propagation steps in one loop: no state dispatch and pacing per object.
  propagate_all(L);
  while (g->gc_state != GC_PAUSE) single_step(L);
  set_pause_threshold(g);
}

void collector_check(lua_State *L) {
  SharedState *g = G(L);
  // Only lua_gc(LUA_GCRESTART) clears the flag: no step, collection or failing
  // finaliser (which leaves its raised threshold behind) restarts the collector.
  if (g->gc_stopped) return;
#ifdef QUILL_GC_STRESS
  // Inside a finaliser the cycle is still running; let it finish at its own pace.
  if (g->gc_state != GC_FINALISE) {
    // In the generational mode a stress check runs a minor collection (a major one
    // when due), as the mode's own pacing would, only at every check.
    if (g->gc_generational) collector_step(L);
    else full_collection(L);
    return;
  }
#endif
  if (g->total_bytes >= g->gc_threshold) collector_step(L);
}

// ---- generations ----------------------------------------------------------------------------

constexpr size_t YOUNG_PERCENT = 20;          // bytes allocated between minors, % of the live bytes
constexpr size_t MIN_YOUNG_BYTES = 64 << 10;  // but at least this many

// A survivor of a generational collection is old. Threads stay gray, on the
// gray-again list, so that every collection traverses them; so do open upvalues,
// whose values live on those stacks (closing one runs the barrier for its value).
static inline void make_old(ObjectHeader *o) {
  o->mark &= static_cast<uint8_t>(~(MARK_WHITES | MARK_BLACK));
  if (o->tag == LUA_TTHREAD) return;
  if (o->tag == TAG_UPVALUE) {
    UpvalueObject *u = static_cast<UpvalueObject *>(o);
    if (u->value != &u->closed) return;
  }
  gray_to_black(o);
}

// Frees the dead from *link up to stop (exclusive) and makes the survivors old. As in
// sweep_list, a dead object is unlinked before it is freed.
static void sweep_to_old(lua_State *L, ObjectHeader **link, ObjectHeader *stop) {
  SharedState *g = G(L);
  ObjectHeader *o;
  while ((o = *link) != stop) {
    if (o->tag == LUA_TTHREAD) sweep_to_old(L, &static_cast<lua_State *>(o)->open_upvalues, nullptr);
    if (is_dead(g, o)) {
      *link = o->next;
      free_object(L, o);
    } else {
      make_old(o);
      link = &o->next;
    }
  }
}

// Turns every object white again, as at the start of an incremental cycle: the
// first part of a major collection and the way back to the incremental mode. The
// gray lists lose their meaning; garbage that minors left unswept is freed on the
// way. Works from any state, a cycle of either mode cut short by an error included.
static void unmark_all(lua_State *L) {
  SharedState *g = G(L);
  g->gc_major_phase = MAJOR_NONE;  // a stepped major in progress is given up
  start_whitening_sweep(g);
  while (g->gc_state != GC_FINALISE) single_step(L);
}

static inline size_t add_percent(size_t base, size_t percent) {
  uint64_t sum = static_cast<uint64_t>(base) + static_cast<uint64_t>(base) / 100 * percent;
  return sum > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(sum);
}

// The next minor starts once the young allowance is allocated; a step multiplier of 0
// (the stress setting) makes every check start one.
static void set_minor_threshold(SharedState *g) {
  size_t young = g->gc_estimate / 100 * YOUNG_PERCENT;
  if (young < MIN_YOUNG_BYTES) young = MIN_YOUNG_BYTES;
  if (g->gc_step_mul == 0) young = 0;
  g->gc_threshold = g->total_bytes > SIZE_MAX - young ? SIZE_MAX : g->total_bytes + young;
}

// What both kinds of collection do after their sweep: the weak tables, which
// traversal left gray off every list, turn black (old) like the rest, and the young
// stretches start empty. From here on the generations are in order.
static void settle_generations(lua_State *L) {
  SharedState *g = G(L);
  for (ObjectHeader *o = g->weak; o != nullptr; o = static_cast<TableObject *>(o)->gray_link) gray_to_black(o);
  g->weak = nullptr;
  g->young_end = g->all_objects;
  g->young_userdata_end = g->main_thread->next;
  g->gc_estimate = g->total_bytes;
  g->gc_state = GC_FINALISE;
  set_minor_threshold(g);
}

// The scheduled finalisers run, as after a full collection. An error in one leaves
// the state at finalise, with the generations in order; the next collection goes on.
static void finish_generational_collection(lua_State *L) {
  SharedState *g = G(L);
  while (g->to_finalise != nullptr) finalise_one(L);
  g->gc_state = GC_PAUSE;
}

// Minors leave garbage strings in the table, which grows for them; after the major
// has freed them the table shrinks to fit at once rather than by half per cycle.
static void fit_string_table(lua_State *L) {
  StringTable *st = &G(L)->strings;
  int size = st->size;
  while (st->count < static_cast<uint32_t>(size / 4) && size > MIN_STRING_TABLE) size /= 2;
  if (size != st->size) resize_string_table(L, size);
}

// Marks and sweeps the young only. The gray lists are kept: they hold what barriers
// marked or touched since the last collection, and the threads.
static void minor_collection(lua_State *L) {
  SharedState *g = G(L);
  g->weak = nullptr;
  mark_if_white(g, g->main_thread);
  mark_value(g, &g->main_thread->globals);
  mark_value(g, &g->registry);
  mark_type_metatables(g);
  g->gc_state = GC_PROPAGATE;
  g->gc_minor = true;
  propagate_all(L);
  atomic_step(L);
  g->gc_minor = false;
  g->gc_state = GC_FINALISE;  // the generations' rules hold again during the sweep
  sweep_to_old(L, &g->all_objects, g->young_end);
  sweep_to_old(L, &g->main_thread->next, g->young_userdata_end);
  settle_generations(L);
  finish_generational_collection(L);
}

// A whole collection that leaves every survivor old; the strings are swept too.
static void major_collection(lua_State *L) {
  SharedState *g = G(L);
  unmark_all(L);
  mark_roots(L);
  while (g->gc_state == GC_PROPAGATE) single_step(L);
  g->gc_state = GC_FINALISE;
  for (int i = 0; i < g->strings.size; i++) sweep_to_old(L, &g->strings.buckets[i], nullptr);
  sweep_to_old(L, &g->all_objects, nullptr);
  g->gc_major_base = g->total_bytes;
  settle_generations(L);
  fit_string_table(L);
  finish_generational_collection(L);
}

// ---- the stepped major ----
//
// A major collection of a large heap takes as long as a full collection, too long for
// one pause. When growth brings one, it runs instead in steps paid for by allocation,
// as an incremental cycle does, with the program running in between:
//   - unmark: a sweep turns the old generation white again, freeing the garbage
//     strings that minors left behind. The barriers work as in an incremental cycle's
//     sweep (the forward one whitens a black object not yet swept);
//   - mark: the incremental marking from the roots, with its barriers, and its atomic
//     step. Before that step the gray-again list, the tables written since they were
//     marked, is propagated in steps (up to MAX_MAJOR_REMARKS rounds), so that the
//     atomic step re-traverses only what was written during the last round;
//   - sweep: the dead (the other white) are freed and the survivors keep their marks,
//     so they are old at once: black, threads and open upvalues gray, weak tables
//     blackened by the atomic step. The generations' rules hold from the atomic step
//     on: what is made from then on is young and stands before young_end and
//     young_userdata_end, which were the lists' heads at the atomic step, and the
//     barriers mark as between collections.
// No minor runs meanwhile. collectgarbage(), switching modes and closing work from any
// phase: the first two through the whole major's unmarking sweep, which gives up the
// stepped one.

// Rounds of the gray-again list before the atomic step. At 100k live objects of
// bench/tick_scaling's mix (200 tables written a tick) two rounds left the atomic
// step 3 to 9 ms; up to eight, until at most MAJOR_REMARK_TABLES tables are left,
// mostly under 0.5 ms.
constexpr int MAX_MAJOR_REMARKS = 8;
constexpr int MAJOR_REMARK_TABLES = 256;

// Frees the dead among the next count objects and leaves the survivors as they are.
// The young boundaries move past an object freed under them.
static ObjectHeader **sweep_dead(lua_State *L, ObjectHeader **link, size_t count) {
  SharedState *g = G(L);
  ObjectHeader *o;
  while ((o = *link) != nullptr && count-- > 0) {
    if (o->tag == LUA_TTHREAD) sweep_dead(L, &static_cast<lua_State *>(o)->open_upvalues, SIZE_MAX);
    if (is_dead(g, o)) {
      *link = o->next;
      if (o == g->young_end) g->young_end = o->next;
      if (o == g->young_userdata_end) g->young_userdata_end = o->next;
      free_object(L, o);
    } else {
      link = &o->next;
    }
  }
  return link;
}

static void begin_stepped_major(SharedState *g) {
  start_whitening_sweep(g);
  g->gc_major_phase = MAJOR_UNMARK;
  g->gc_major_remarks = 0;
  g->gc_debt = 0;
}

// Whether a gray-again list holds more than a few tables (threads are on it at all
// times).
static bool holds_tables(const ObjectHeader *o) {
  int tables = 0;
  for (; o != nullptr; o = *gray_link_of(const_cast<ObjectHeader *>(o)))
    if (o->tag != LUA_TTHREAD && ++tables > MAJOR_REMARK_TABLES) return true;
  return false;
}

// The atomic step of a stepped major, after which its survivors are old.
static void stepped_major_atomic(lua_State *L) {
  SharedState *g = G(L);
  atomic_step(L);
  for (ObjectHeader *o = g->weak; o != nullptr; o = static_cast<TableObject *>(o)->gray_link) gray_to_black(o);
  g->weak = nullptr;
  g->young_end = g->all_objects;
  g->young_userdata_end = g->main_thread->next;
  g->gc_major_phase = MAJOR_SWEEP;
}

// The generations in order, as after a whole major; then the finalisers run.
static void end_stepped_major(lua_State *L) {
  SharedState *g = G(L);
  g->gc_major_phase = MAJOR_NONE;
  g->gc_state = GC_FINALISE;
  g->gc_debt = 0;
  g->gc_major_base = g->total_bytes;
  g->gc_estimate = g->total_bytes;
  set_minor_threshold(g);
  fit_string_table(L);
  finish_generational_collection(L);
}

// One increment of a stepped major; returns its cost in work units.
static size_t stepped_major_step(lua_State *L) {
  SharedState *g = G(L);
  switch (g->gc_major_phase) {
    case MAJOR_UNMARK: {
      size_t cost = single_step(L);
      // The sweep has ended: marking starts at once, before a barrier could take
      // the finalise state for the generations' rules.
      if (g->gc_state == GC_FINALISE) {
        mark_roots(L);
        g->gc_major_phase = MAJOR_MARK;
      }
      return cost;
    }
    case MAJOR_MARK:
      if (g->gray != nullptr) return propagate_one(L);
      if (g->gc_major_remarks < MAX_MAJOR_REMARKS && holds_tables(g->gray_again)) {
        g->gc_major_remarks++;
        g->gray = g->gray_again;
        g->gray_again = nullptr;
        return 0;
      }
      stepped_major_atomic(L);
      return 0;
    default: {  // MAJOR_SWEEP
      size_t before = g->total_bytes;
      if (g->gc_state == GC_SWEEP_STRINGS) {
        if (g->sweep_string_pos < g->strings.size)
          sweep_dead(L, &g->strings.buckets[g->sweep_string_pos++], SIZE_MAX);
        if (g->sweep_string_pos >= g->strings.size) g->gc_state = GC_SWEEP;
        subtract_freed(g, before);
        return SWEEP_COST;
      }
      g->sweep_pos = sweep_dead(L, g->sweep_pos, SWEEP_BATCH);
      subtract_freed(g, before);
      if (*g->sweep_pos == nullptr) end_stepped_major(L);
      return SWEEP_BATCH * SWEEP_COST;
    }
  }
}

// Pays for the bytes allocated since the last step, as collector_step does for an
// incremental cycle, at MAJOR_STEP_MUL times the step multiplier's rate: no minor runs
// meanwhile, so the heap grows by what the major's steps are paid for. At 100k live
// objects (bench/tick_scaling) 1 let the heap grow to 54 MB, 2 to 34 MB, 4 to 27 MB,
// with the 99th-percentile tick at 1.9, 1.7-2.4 and 3.1 ms under load.
constexpr int64_t MAJOR_STEP_MUL = 2;

static void stepped_major(lua_State *L) {
  SharedState *g = G(L);
  int64_t limit = static_cast<int64_t>(STEP_SIZE / 100) * g->gc_step_mul * MAJOR_STEP_MUL;
  if (limit == 0) limit = 2147483646;
  if (g->total_bytes > g->gc_threshold) g->gc_debt += g->total_bytes - g->gc_threshold;
  do {
    limit -= static_cast<int64_t>(stepped_major_step(L));
    if (g->gc_major_phase == MAJOR_NONE) return;  // the end set the minors' threshold
  } while (limit > 0);
  if (g->gc_debt < STEP_SIZE) {
    g->gc_threshold = g->total_bytes + STEP_SIZE;
  } else {
    g->gc_debt -= STEP_SIZE;
    g->gc_threshold = g->total_bytes;
  }
}

// What the heap is expected to grow by while a stepped major runs: its work (about 1.4
// units a live byte: the marking, and the two sweeps at SWEEP_COST an object of some
// 50 bytes) over what a byte allocated pays for. The major starts that much before
// the pause, so that the heap peaks where a whole major would have let it (at 2 *
// MAJOR_STEP_MUL units a byte by default, a third of the live bytes); at most half of
// the growth between majors, so that minors still run in between.
static size_t major_growth(const SharedState *g) {
  size_t pause = g->gc_pause < 100 ? 100 : static_cast<size_t>(g->gc_pause);
  uint64_t rate = static_cast<uint64_t>(g->gc_step_mul) * static_cast<uint64_t>(MAJOR_STEP_MUL);
  if (rate == 0) return 0;  // a whole major in one step
  uint64_t growth = static_cast<uint64_t>(g->gc_major_base) / rate * 143;
  uint64_t most = static_cast<uint64_t>(g->gc_major_base) / 200 * (pause - 100);
  return static_cast<size_t>(growth < most ? growth : most);
}

// A minor collection, or a major one when the bytes in use after the last collection
// have reached the pause (percent of those after the last major: 200, twice as many).
// With stepped majors (a game host's choice: its ticks must stay short) the major
// starts earlier by the growth it is expected to let through, and its steps follow
// until it ends; otherwise it runs whole, which costs a batch program fewer cycles
// and less memory. A whole major also runs when the generations are not in order (an
// error cut a whole major short in its first sweep).
static void generational_collection(lua_State *L) {
  SharedState *g = G(L);
  if (g->gc_major_phase != MAJOR_NONE) {
    stepped_major(L);
    return;
  }
  bool in_order = g->gc_state == GC_PAUSE || g->gc_state == GC_FINALISE;
  size_t pause = g->gc_pause < 100 ? 100 : static_cast<size_t>(g->gc_pause);
  if (!in_order) {
    major_collection(L);
  } else if (g->gc_stepped_majors &&
             g->gc_estimate + major_growth(g) >= add_percent(g->gc_major_base, pause - 100)) {
    begin_stepped_major(g);
    stepped_major(L);
  } else if (!g->gc_stepped_majors && g->gc_estimate >= add_percent(g->gc_major_base, pause - 100)) {
    major_collection(L);
  } else {
    minor_collection(L);
  }
}

bool collector_set_generational(lua_State *L, bool on, bool stepped_majors) {
  SharedState *g = G(L);
  bool was = g->gc_generational;
  if (on) g->gc_stepped_majors = stepped_majors;
  if (was == on) return was;
  if (on) {
    g->gc_generational = true;
    major_collection(L);
  } else {
    unmark_all(L);
    g->gc_generational = false;
    g->gc_estimate = g->total_bytes;
    set_pause_threshold(g);
  }
  return was;
}

// ---- closing ----------------------------------------------------------------------------------

void free_all_objects(lua_State *L) {
  SharedState *g = G(L);
  g->current_white = MARK_WHITES | MARK_SUPER_FIXED;
  sweep_whole_list(L, &g->all_objects);
  for (int i = 0; i < g->strings.size; i++) sweep_whole_list(L, &g->strings.buckets[i]);
}
