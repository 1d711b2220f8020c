// function.cpp — closures and upvalues.
//
// An open upvalue points at a stack slot of its thread. It sits in two lists: its
// thread's list (through the header's next field, sorted by slot, highest first) so
// closures capturing the same local share it, and the shared doubly-linked list of
// all open upvalues, which the collector's atomic step walks. Closing copies the
// slot's value into the upvalue and moves it to the all-objects list.
#include "runtime/function.h"

#include "runtime/gc.h"
#include "runtime/memory.h"

NativeClosure *new_native_closure(lua_State *L, int upvalue_count, TableObject *env) {
  NativeClosure *c = static_cast<NativeClosure *>(reallocate(L, nullptr, 0, native_closure_size(upvalue_count)));
  c->is_native = 1;
  c->upvalue_count = static_cast<uint8_t>(upvalue_count);
  c->gray_link = nullptr;
  c->env = env;
  c->function = nullptr;
  for (int i = 0; i < upvalue_count; i++) set_nil(&native_upvalues(c)[i]);
  link_object(L, c, LUA_TFUNCTION);
  return c;
}

ScriptClosure *new_script_closure(lua_State *L, int upvalue_count, TableObject *env) {
  ScriptClosure *c = static_cast<ScriptClosure *>(reallocate(L, nullptr, 0, script_closure_size(upvalue_count)));
  c->is_native = 0;
  c->upvalue_count = static_cast<uint8_t>(upvalue_count);
  c->gray_link = nullptr;
  c->env = env;
  c->proto = nullptr;
  for (int i = 0; i < upvalue_count; i++) script_upvalues(c)[i] = nullptr;
  link_object(L, c, LUA_TFUNCTION);
  return c;
}

UpvalueObject *new_closed_upvalue(lua_State *L) {
  UpvalueObject *u = static_cast<UpvalueObject *>(reallocate(L, nullptr, 0, sizeof(UpvalueObject)));
  u->value = &u->closed;
  set_nil(&u->closed);
  link_object(L, u, TAG_UPVALUE);
  return u;
}

UpvalueObject *find_upvalue(lua_State *L, ScriptValue *slot) {
  SharedState *g = G(L);
  ObjectHeader **link = &L->open_upvalues;
  while (*link != nullptr) {
    UpvalueObject *p = static_cast<UpvalueObject *>(*link);
    if (p->value < slot) break;
    if (p->value == slot) {
      if (is_dead(g, p)) p->mark ^= MARK_WHITES;  // found dead mid-cycle: revive it
      return p;
    }
    link = &p->next;
  }
  UpvalueObject *u = static_cast<UpvalueObject *>(reallocate(L, nullptr, 0, sizeof(UpvalueObject)));
  u->tag = TAG_UPVALUE;
  u->mark = g->current_white & MARK_WHITES;
  u->value = slot;
  u->next = *link;
  *link = u;
  UpvalueObject *sentinel = &g->upvalue_sentinel;
  u->open.prev = sentinel;
  u->open.next = sentinel->open.next;
  u->open.next->open.prev = u;
  sentinel->open.next = u;
  return u;
}

// Unlinks an open upvalue from the shared list.
static void unlink_upvalue(UpvalueObject *u) {
  u->open.next->open.prev = u->open.prev;
  u->open.prev->open.next = u->open.next;
}

// A closed upvalue joins the all-objects list. An open upvalue is left gray by the
// marker; once closed it must not stay gray outside every gray list: while marking
// it turns black (and its value is marked through the barrier), while sweeping it
// turns white so the sweep treats it as a new object.
static void link_closed_upvalue(lua_State *L, UpvalueObject *u) {
  SharedState *g = G(L);
  u->next = g->all_objects;
  g->all_objects = u;
  if (is_gray(u)) {
    // In the generational mode a gray open upvalue is old: closed, it is black and
    // its value may be young.
    if (marks_on_barrier(g)) {
      u->mark |= MARK_BLACK;
      barrier_value(L, u, u->value);
    } else {
      u->mark = static_cast<uint8_t>((u->mark & ~(MARK_WHITES | MARK_BLACK)) | (g->current_white & MARK_WHITES));
    }
  }
}

void close_upvalues(lua_State *L, ScriptValue *level) {
  SharedState *g = G(L);
  while (L->open_upvalues != nullptr) {
    UpvalueObject *u = static_cast<UpvalueObject *>(L->open_upvalues);
    if (u->value < level) break;
    L->open_upvalues = u->next;
    if (is_dead(g, u)) {
      free_upvalue(L, u);
    } else {
      unlink_upvalue(u);
      u->closed = *u->value;
      u->value = &u->closed;
      link_closed_upvalue(L, u);
    }
  }
}

void free_closure(lua_State *L, ClosureHeader *c) {
  size_t size = c->is_native ? native_closure_size(c->upvalue_count) : script_closure_size(c->upvalue_count);
  free_block(L, c, size);
}

// An open upvalue also leaves the shared list.
void free_upvalue(lua_State *L, UpvalueObject *u) {
  if (u->value != &u->closed) unlink_upvalue(u);
  free_block(L, u, sizeof(UpvalueObject));
}
