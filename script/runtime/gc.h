// gc.h — the incremental mark-and-sweep collector, with its generational mode.
#pragma once

#include "runtime/state.h"

// Runs a step when the allocated total has reached the threshold.
void collector_check(lua_State *L);
void collector_step(lua_State *L);
void full_collection(lua_State *L);
// Moves userdata needing __gc to the finalise list; all = also reachable ones. The
// walk ends at stop (null: the end of the list).
size_t separate_userdata(lua_State *L, bool all, ObjectHeader *stop = nullptr);
// Enters (collecting everything once, so that all survivors are old) or leaves the
// generational mode; returns whether it was on. stepped_majors (entering) runs its
// major collections in steps between the program's work rather than whole.
bool collector_set_generational(lua_State *L, bool on, bool stepped_majors);
void run_all_finalisers(lua_State *L);
void free_all_objects(lua_State *L);
// Links a new object at the head of the all-objects list with the current white.
void link_object(lua_State *L, ObjectHeader *o, int tag);

// Barriers keep "no black object points at a white one".
void barrier_forward(lua_State *L, ObjectHeader *black, ObjectHeader *white);
void barrier_back(lua_State *L, TableObject *black_table);

static inline bool is_white(const ObjectHeader *o) { return (o->mark & MARK_WHITES) != 0; }
static inline bool is_black(const ObjectHeader *o) { return (o->mark & MARK_BLACK) != 0; }
static inline bool is_gray(const ObjectHeader *o) { return !is_white(o) && !is_black(o); }
// Dead: carries the white that is not current and is not fixed, so the sweep will free
// it (an object found so before the sweep reaches it may be revived by flipping its
// whites). Because the current white carries the fixed bit, one mask test covers both;
// with both whites and the super-fixed bit as current white (closing) everything but
// the main thread is dead.
static inline bool is_dead(const SharedState *g, const ObjectHeader *o) {
  return ((o->mark ^ MARK_WHITES) & (g->current_white ^ MARK_WHITES)) == 0;
}

// Whether a barrier marks the white object (rather than whitening the black one):
// while marking, and in the generational mode outside the sweeps that undo marks,
// where black objects are old (a stepped major's last sweep frees only the dead and
// leaves the survivors old).
static inline bool marks_on_barrier(const SharedState *g) {
  return g->gc_state == GC_PROPAGATE ||
         (g->gc_generational && (g->gc_state == GC_PAUSE || g->gc_state == GC_FINALISE ||
                                 g->gc_major_phase == MAJOR_SWEEP));
}

// Store barriers for the common cases: v stored into object parent.
static inline void barrier_value(lua_State *L, ObjectHeader *parent, const ScriptValue *v) {
  if (is_collectable(v) && is_white(v->value.object) && is_black(parent)) barrier_forward(L, parent, v->value.object);
}
static inline void barrier_table(lua_State *L, TableObject *t, const ScriptValue *v) {
  if (is_collectable(v) && is_white(v->value.object) && is_black(t)) barrier_back(L, t);
}
static inline void barrier_object(lua_State *L, ObjectHeader *parent, ObjectHeader *o) {
  if (is_white(o) && is_black(parent)) barrier_forward(L, parent, o);
}
