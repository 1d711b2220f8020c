// api.cpp — the host API: every lua_* operation through which native code reads and
// changes a script state, except state creation (state.cpp), resume and yield
// (call.cpp) and the activation-record queries (debug.cpp).
//
// Values move over the running thread's stack. An index names a frame slot, a slot
// counted down from the top, or one of the pseudo-indices (registry, environment of
// the running native function, globals, upvalues of the running native closure).
// Preconditions of the interface (valid indices, room for pushes, tables where raw
// access is asked) are the caller's to keep and are checked only by assertions.
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "compiler/binary_chunk.h"
#include "compiler/parser.h"
#include "runtime/stream.h"
#include "quill.h"
#include "runtime/call.h"
#include "runtime/debug.h"
#include "runtime/function.h"
#include "runtime/gc.h"
#include "runtime/memory.h"
#include "runtime/number_text.h"
#include "runtime/quicken.h"
#include "runtime/strings.h"
#include "runtime/table.h"
#include "runtime/vm.h"

// A native conversion installed as a light userdata under __strhook; it receives the
// caller's own arguments of lua_tolstring and answers for them.
using StringHook = const char *(*)(lua_State *L, int idx, size_t *len);

constexpr int STACK_LIMIT = 8000;  // most values a frame may ask lua_checkstack for

// ---- index resolution ---------------------------------------------------------------

static inline ScriptValue *none_value() { return const_cast<ScriptValue *>(&nil_object); }

static inline bool function_is_running(lua_State *L) { return L->ci != L->base_ci; }

// The environment new closures and userdata receive: that of the running function,
// or the thread's globals when the host calls in from outside any function.
static TableObject *current_environment(lua_State *L) {
  if (!function_is_running(L)) return globals_table(L);
  return ci_function(L->ci)->env;
}

// The pseudo-indices: registry, environment, globals and native upvalues.
static ScriptValue *pseudo_index_value(lua_State *L, int idx) {
  switch (idx) {
    case LUA_REGISTRYINDEX:
      return &G(L)->registry;
    case LUA_ENVIRONINDEX:
      set_table(&L->env_scratch, current_environment(L));
      return &L->env_scratch;
    case LUA_GLOBALSINDEX:
      return &L->globals;
    default: {
      if (!function_is_running(L)) return none_value();
      ClosureHeader *f = ci_function(L->ci);
      int n = LUA_GLOBALSINDEX - idx;
      if (!f->is_native || n > f->upvalue_count) return none_value();
      return &native_upvalues(static_cast<NativeClosure *>(f))[n - 1];
    }
  }
}

// Stack indices inline, pseudo-indices out of line: nearly every API call starts here.
static inline ScriptValue *value_at(lua_State *L, int idx) {
  if (idx > 0) {
    ScriptValue *slot = L->base + (idx - 1);
    assert(idx <= L->ci->top - L->base && "index beyond the frame");
    return slot < L->top ? slot : none_value();
  }
  if (idx > LUA_REGISTRYINDEX) {
    assert(idx != 0 && -idx <= L->top - L->base && "invalid index");
    return L->top + idx;
  }
  return pseudo_index_value(L, idx);
}

static inline bool is_none(const ScriptValue *v) { return v == &nil_object; }

static inline void push_slot(lua_State *L) {
  assert(L->top < L->ci->top && "stack overflow in the host API");
  L->top++;
}

static inline void check_results(lua_State *L, int n) {
  (void)L;
  (void)n;
  assert(n <= L->top - L->base && "not enough elements in the stack");
}

// After a call with all results, the frame's limit must cover them.
static inline void cover_results(lua_State *L, int nresults) {
  if (nresults == LUA_MULTRET && L->top >= L->ci->top) L->ci->top = L->top;
}

// ---- state and threads ------------------------------------------------------------

lua_State *lua_newthread(lua_State *L) {
  collector_check(L);
  lua_State *thread = new_thread(L);
  set_thread(L->top, thread);
  push_slot(L);
  return thread;
}

lua_CFunction lua_atpanic(lua_State *L, lua_CFunction panicf) {
  lua_CFunction old = G(L)->panic;
  G(L)->panic = panicf;
  return old;
}

int lua_status(lua_State *L) { return L->status; }

lua_Alloc lua_getallocf(lua_State *L, void **ud) {
  if (ud != nullptr) *ud = G(L)->alloc_ud;
  return G(L)->alloc;
}

void lua_setallocf(lua_State *L, lua_Alloc f, void *ud) {
  G(L)->alloc = f;
  G(L)->alloc_ud = ud;
}

void lua_xmove(lua_State *from, lua_State *to, int n) {
  if (from == to) return;
  check_results(from, n);
  assert(G(from) == G(to) && "threads of different states");
  from->top -= n;
  for (int i = 0; i < n; i++) {
    *to->top = from->top[i];
    to->top++;
  }
}

void lua_copycalldepth(lua_State *from, lua_State *to) { to->native_depth = from->native_depth; }

// ---- basic stack manipulation -----------------------------------------------------

int lua_gettop(lua_State *L) { return static_cast<int>(L->top - L->base); }

void lua_settop(lua_State *L, int idx) {
  if (idx >= 0) {
    ScriptValue *new_top = L->base + idx;
    while (L->top < new_top) set_nil(L->top++);
    L->top = new_top;
  } else {
    L->top += idx + 1;
  }
}

void lua_pushvalue(lua_State *L, int idx) {
  *L->top = *value_at(L, idx);
  push_slot(L);
}

void lua_remove(lua_State *L, int idx) {
  ScriptValue *p = value_at(L, idx);
  for (; p + 1 < L->top; p++) p[0] = p[1];
  L->top--;
}

void lua_insert(lua_State *L, int idx) {
  ScriptValue *p = value_at(L, idx);
  ScriptValue moved = L->top[-1];
  for (ScriptValue *q = L->top - 1; q > p; q--) q[0] = q[-1];
  *p = moved;
}

void lua_replace(lua_State *L, int idx) {
  if (idx == LUA_ENVIRONINDEX && !function_is_running(L)) runtime_error(L, "no calling environment");
  check_results(L, 1);
  const ScriptValue *v = L->top - 1;
  if (idx == LUA_ENVIRONINDEX) {
    ClosureHeader *f = ci_function(L->ci);
    assert(v->tag == LUA_TTABLE && "table expected");
    f->env = as_table(v);
    barrier_object(L, f, f->env);
  } else {
    ScriptValue *slot = value_at(L, idx);
    *slot = *v;
    // An upvalue of the running closure lives inside a possibly black object.
    if (idx < LUA_GLOBALSINDEX) barrier_value(L, ci_function(L->ci), v);
  }
  L->top--;
}

int lua_checkstack(lua_State *L, int sz) {
  if (sz > STACK_LIMIT || (L->top - L->base) + sz > STACK_LIMIT) return 0;
  if (sz <= 0) return 1;
  ensure_stack(L, sz);
  if (L->ci->top < L->top + sz) L->ci->top = L->top + sz;
  return 1;
}

// ---- queries and conversions ------------------------------------------------------

int lua_type(lua_State *L, int idx) {
  const ScriptValue *v = value_at(L, idx);
  return is_none(v) ? LUA_TNONE : v->tag;
}

const char *lua_typename(lua_State *L, int tp) {
  (void)L;
  return tp == LUA_TNONE ? "no value" : type_names[tp];
}

int lua_iscfunction(lua_State *L, int idx) {
  const ScriptValue *v = value_at(L, idx);
  return v->tag == LUA_TFUNCTION && as_closure(v)->is_native;
}

int lua_isnumber(lua_State *L, int idx) {
  ScriptValue scratch;
  return to_number(value_at(L, idx), &scratch) != nullptr;
}

int lua_isstring(lua_State *L, int idx) {
  int t = lua_type(L, idx);
  return t == LUA_TSTRING || t == LUA_TNUMBER;
}

int lua_isuserdata(lua_State *L, int idx) {
  int t = value_at(L, idx)->tag;
  return t == LUA_TUSERDATA || t == LUA_TLIGHTUSERDATA;
}

int lua_rawequal(lua_State *L, int idx1, int idx2) {
  const ScriptValue *a = value_at(L, idx1);
  const ScriptValue *b = value_at(L, idx2);
  if (is_none(a) || is_none(b)) return 0;
  return raw_equal(a, b);
}

// The operands are copied first: a metamethod may move the stack under them.
int lua_equal(lua_State *L, int idx1, int idx2) {
  const ScriptValue *a = value_at(L, idx1);
  const ScriptValue *b = value_at(L, idx2);
  if (is_none(a) || is_none(b)) return 0;
  ScriptValue x = *a, y = *b;
  return values_equal(L, &x, &y);
}

int lua_lessthan(lua_State *L, int idx1, int idx2) {
  const ScriptValue *a = value_at(L, idx1);
  const ScriptValue *b = value_at(L, idx2);
  if (is_none(a) || is_none(b)) return 0;
  ScriptValue x = *a, y = *b;
  return less_than(L, &x, &y);
}

lua_Number lua_tonumber(lua_State *L, int idx) {
  const ScriptValue *v = value_at(L, idx);
  if (v->tag == LUA_TNUMBER) return v->value.number;  // the argument checks' usual case
  ScriptValue scratch;
  const ScriptValue *n = to_number(v, &scratch);
  return n != nullptr ? n->value.number : 0;
}

// Adding 1.5 * 2^52 leaves the nearest integer (ties to even) in the low bits of the
// double's significand; this is exact and needs no float-to-int conversion, which
// would be undefined for values out of range.
lua_Integer lua_tointeger(lua_State *L, int idx) {
  ScriptValue scratch;
  const ScriptValue *n = value_at(L, idx);
  if (n->tag != LUA_TNUMBER) n = to_number(n, &scratch);  // numbers, the usual case, need no conversion
  if (n == nullptr) return 0;
  volatile double shifted = n->value.number + 6755399441055744.0;
  double d = shifted;
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return static_cast<lua_Integer>(static_cast<uint32_t>(bits));
}

int lua_toboolean(lua_State *L, int idx) { return !is_false(value_at(L, idx)); }

// The conversions of lua_tolstring: numbers, hooked userdata and the rest. Out of
// line so that the string case, nearly every call, saves no registers.
[[gnu::noinline]] static const char *tolstring_other(lua_State *L, int idx, ScriptValue *v, size_t *len) {
  if (v->tag == LUA_TUSERDATA) {
    const ScriptValue *hook = metamethod_of(L, v, EV_STRHOOK);
    if (hook->tag == LUA_TLIGHTUSERDATA) {
      StringHook convert = reinterpret_cast<StringHook>(hook->value.pointer);
      return convert(L, idx, len);
    }
  } else if (v->tag == LUA_TNUMBER) {
    collector_check(L);
    v = value_at(L, idx);  // the step may have run a finaliser that moved the stack
    number_to_string(L, v);
    // An upvalue slot lies inside the running closure, which may already be black.
    if (idx < LUA_GLOBALSINDEX) barrier_value(L, ci_function(L->ci), v);
  }
  if (v->tag != LUA_TSTRING) {
    if (len != nullptr) *len = 0;
    return nullptr;
  }
  StringObject *s = as_string(v);
  if (len != nullptr) *len = s->length;
  return string_bytes(s);
}

const char *lua_tolstring(lua_State *L, int idx, size_t *len) {
  ScriptValue *v = value_at(L, idx);
  if (v->tag != LUA_TSTRING) return tolstring_other(L, idx, v, len);
  StringObject *s = as_string(v);
  if (len != nullptr) *len = s->length;
  return string_bytes(s);
}

size_t lua_objlen(lua_State *L, int idx) {
  ScriptValue *v = value_at(L, idx);
  switch (v->tag) {
    case LUA_TSTRING: return as_string(v)->length;
    case LUA_TUSERDATA: return as_userdata(v)->length;
    case LUA_TTABLE: return static_cast<size_t>(table_length(as_table(v)));
    case LUA_TNUMBER: {
      size_t len;
      lua_tolstring(L, idx, &len);
      return len;
    }
    default: return 0;
  }
}

lua_CFunction lua_tocfunction(lua_State *L, int idx) {
  const ScriptValue *v = value_at(L, idx);
  if (v->tag != LUA_TFUNCTION || !as_closure(v)->is_native) return nullptr;
  return as_native(v)->function;
}

void *lua_touserdata(lua_State *L, int idx) {
  const ScriptValue *v = value_at(L, idx);
  if (v->tag == LUA_TUSERDATA) return userdata_body(as_userdata(v));
  if (v->tag == LUA_TLIGHTUSERDATA) return v->value.pointer;
  return nullptr;
}

lua_State *lua_tothread(lua_State *L, int idx) {
  const ScriptValue *v = value_at(L, idx);
  return v->tag == LUA_TTHREAD ? as_thread(v) : nullptr;
}

const void *lua_topointer(lua_State *L, int idx) {
  const ScriptValue *v = value_at(L, idx);
  switch (v->tag) {
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TTHREAD:
      return v->value.object;
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
      return lua_touserdata(L, idx);
    default:
      return nullptr;
  }
}

// ---- push functions -------------------------------------------------------------

void lua_pushnil(lua_State *L) {
  set_nil(L->top);
  push_slot(L);
}

void lua_pushnumber(lua_State *L, lua_Number n) {
  set_number(L->top, n);
  push_slot(L);
}

void lua_pushinteger(lua_State *L, lua_Integer n) {
  set_number(L->top, static_cast<lua_Number>(n));
  push_slot(L);
}

void lua_pushlstring(lua_State *L, const char *s, size_t l) {
  collector_check(L);
  StringObject *str = intern_string(L, s, l);
  set_string(L->top, str);
  push_slot(L);
}

void lua_pushstring(lua_State *L, const char *s) {
  if (s == nullptr)
    lua_pushnil(L);
  else
    lua_pushlstring(L, s, strlen(s));
}

const char *lua_pushvfstring(lua_State *L, const char *fmt, va_list argp) {
  collector_check(L);
  return format_message(L, fmt, argp);
}

const char *lua_pushfstring(lua_State *L, const char *fmt, ...) {
  collector_check(L);
  va_list args;
  va_start(args, fmt);
  const char *s = format_message(L, fmt, args);
  va_end(args);
  return s;
}

void lua_pushcclosure(lua_State *L, lua_CFunction fn, int n) {
  collector_check(L);
  check_results(L, n);
  assert(n >= 0 && n <= 255 && "a native closure holds at most 255 upvalues");  // the count is a byte
  NativeClosure *c = new_native_closure(L, n, current_environment(L));
  c->function = fn;
  L->top -= n;
  for (int i = 0; i < n; i++) native_upvalues(c)[i] = L->top[i];
  set_closure(L->top, c);
  push_slot(L);
}

void lua_pushboolean(lua_State *L, int b) {
  set_boolean(L->top, b != 0);
  push_slot(L);
}

void lua_pushlightuserdata(lua_State *L, void *p) {
  set_light_userdata(L->top, p);
  push_slot(L);
}

int lua_pushthread(lua_State *L) {
  set_thread(L->top, L);
  push_slot(L);
  return G(L)->main_thread == L;
}

// The userdata goes on the stack before the collector step, so the step sees it
// reachable even when the caller held it only by its block address.
void lua_pushuserdataref(lua_State *L, void *block) {
  set_userdata(L->top, userdata_of_body(block));
  push_slot(L);
  collector_check(L);
}

// ---- get functions ----------------------------------------------------------------

void lua_gettable(lua_State *L, int idx) {
  ScriptValue t = *value_at(L, idx);
  get_with_metamethods(L, &t, L->top - 1, L->top - 1);
}

// The key goes on the stack first so it stays reachable while metamethods run.
void lua_getfield(lua_State *L, int idx, const char *k) {
  ScriptValue t = *value_at(L, idx);
  set_string(L->top, intern_cstring(L, k));
  push_slot(L);
  get_with_metamethods(L, &t, L->top - 1, L->top - 1);
}

void lua_rawget(lua_State *L, int idx) {
  const ScriptValue *t = value_at(L, idx);
  assert(t->tag == LUA_TTABLE && "table expected");
  L->top[-1] = *table_get(as_table(t), L->top - 1);
}

void lua_rawgeti(lua_State *L, int idx, int n) {
  const ScriptValue *t = value_at(L, idx);
  assert(t->tag == LUA_TTABLE && "table expected");
  *L->top = *table_get_int(as_table(t), n);
  push_slot(L);
}

void lua_createtable(lua_State *L, int narr, int nrec) {
  collector_check(L);
  TableObject *t = new_table(L, narr, nrec);
  set_table(L->top, t);
  push_slot(L);
}

void *lua_newuserdata(lua_State *L, size_t sz) {
  collector_check(L);
  UserdataObject *u = new_userdata(L, sz, current_environment(L));
  set_userdata(L->top, u);
  push_slot(L);
  return userdata_body(u);
}

int lua_getmetatable(lua_State *L, int objindex) {
  TableObject *mt = metatable_of(L, value_at(L, objindex));
  if (mt == nullptr) return 0;
  set_table(L->top, mt);
  push_slot(L);
  return 1;
}

void lua_getfenv(lua_State *L, int idx) {
  const ScriptValue *v = value_at(L, idx);
  switch (v->tag) {
    case LUA_TFUNCTION: set_table(L->top, as_closure(v)->env); break;
    case LUA_TUSERDATA: set_table(L->top, as_userdata(v)->env); break;
    case LUA_TTHREAD: *L->top = as_thread(v)->globals; break;
    default: set_nil(L->top); break;
  }
  push_slot(L);
}

// ---- set functions ----------------------------------------------------------------

void lua_settable(lua_State *L, int idx) {
  check_results(L, 2);
  ScriptValue t = *value_at(L, idx);
  set_with_metamethods(L, &t, L->top - 2, L->top - 1);
  L->top -= 2;
}

// Stack during the store: value, key; the key stays reachable while metamethods run.
void lua_setfield(lua_State *L, int idx, const char *k) {
  check_results(L, 1);
  ScriptValue t = *value_at(L, idx);
  set_string(L->top, intern_cstring(L, k));
  push_slot(L);
  set_with_metamethods(L, &t, L->top - 1, L->top - 2);
  L->top -= 2;
}

void lua_rawset(lua_State *L, int idx) {
  check_results(L, 2);
  const ScriptValue *tv = value_at(L, idx);
  assert(tv->tag == LUA_TTABLE && "table expected");
  TableObject *t = as_table(tv);
  ScriptValue *slot = table_set(L, t, L->top - 2);
  *slot = L->top[-1];
  barrier_table(L, t, L->top - 1);
  L->top -= 2;
}

void lua_rawseti(lua_State *L, int idx, int n) {
  check_results(L, 1);
  const ScriptValue *tv = value_at(L, idx);
  assert(tv->tag == LUA_TTABLE && "table expected");
  TableObject *t = as_table(tv);
  ScriptValue *slot = table_set_int(L, t, n);
  *slot = L->top[-1];
  barrier_table(L, t, L->top - 1);
  L->top--;
}

int lua_setmetatable(lua_State *L, int objindex) {
  check_results(L, 1);
  ScriptValue *v = value_at(L, objindex);
  const ScriptValue *m = L->top - 1;
  assert((m->tag == LUA_TNIL || m->tag == LUA_TTABLE) && "table expected");
  TableObject *mt = m->tag == LUA_TNIL ? nullptr : as_table(m);
  switch (v->tag) {
    case LUA_TTABLE:
      as_table(v)->metatable = mt;
      if (mt != nullptr) barrier_object(L, as_table(v), mt);
      break;
    case LUA_TUSERDATA:
      as_userdata(v)->metatable = mt;
      if (mt != nullptr) barrier_object(L, as_userdata(v), mt);
      break;
    default:
      G(L)->type_metatables[v->tag] = mt;
      break;
  }
  L->top--;
  return 1;
}

int lua_setfenv(lua_State *L, int idx) {
  check_results(L, 1);
  ScriptValue *v = value_at(L, idx);
  const ScriptValue *e = L->top - 1;
  assert(e->tag == LUA_TTABLE && "table expected");
  int done = 1;
  switch (v->tag) {
    case LUA_TFUNCTION: as_closure(v)->env = as_table(e); break;
    case LUA_TUSERDATA: as_userdata(v)->env = as_table(e); break;
    case LUA_TTHREAD: as_thread(v)->globals = *e; break;
    default: done = 0; break;
  }
  if (done) barrier_object(L, v->value.object, e->value.object);
  L->top--;
  return done;
}

// ---- calls and chunks -------------------------------------------------------------

void lua_call(lua_State *L, int nargs, int nresults) {
  check_results(L, nargs + 1);
  call_function(L, L->top - (nargs + 1), nresults);
  cover_results(L, nresults);
}

struct CallRequest {
  ptrdiff_t func;  // stack offset: the stack may move before the body runs
  int nresults;
};

static void call_body(lua_State *L, void *ud) {
  CallRequest *r = static_cast<CallRequest *>(ud);
  call_function(L, restore_stack(L, r->func), r->nresults);
}

int lua_pcall(lua_State *L, int nargs, int nresults, int errfunc) {
  check_results(L, nargs + 1);
  ptrdiff_t handler = errfunc == 0 ? 0 : save_stack(L, value_at(L, errfunc));
  CallRequest r = {save_stack(L, L->top - (nargs + 1)), nresults};
  int status = protected_call(L, call_body, &r, r.func, handler);
  cover_results(L, nresults);
  return status;
}

struct NativeCallRequest {
  lua_CFunction func;
  void *ud;
};

static void native_call_body(lua_State *L, void *ud) {
  NativeCallRequest *r = static_cast<NativeCallRequest *>(ud);
  NativeClosure *c = new_native_closure(L, 0, current_environment(L));
  c->function = r->func;
  set_closure(L->top, c);
  push_slot(L);
  set_light_userdata(L->top, r->ud);
  push_slot(L);
  call_function(L, L->top - 2, 0);
}

int lua_cpcall(lua_State *L, lua_CFunction func, void *ud) {
  NativeCallRequest r = {func, ud};
  return protected_call(L, native_call_body, &r, save_stack(L, L->top), 0);
}

// Compiles source text or a binary chunk under protection; the closure is pushed.
struct CompileJob {
  InputStream *stream;
  ByteBuffer buffer;
  const char *chunk_name;
};

static void compile_body(lua_State *L, void *ud) {
  CompileJob *job = static_cast<CompileJob *>(ud);
  int first = stream_peek(job->stream);
  collector_check(L);
  Prototype *p = first == 27 ? load_binary(L, job->stream, &job->buffer, job->chunk_name)
                             : parse_chunk(L, job->stream, &job->buffer, job->chunk_name);
  quicken_prototype(p);
  ensure_stack(L, 1);
  ScriptClosure *cl = new_script_closure(L, p->upvalue_count, globals_table(L));
  cl->proto = p;
  // Anchor the closure before the upvalues are made; they are new, so white.
  set_closure(L->top, cl);
  L->top++;
  for (int i = 0; i < p->upvalue_count; i++) script_upvalues(cl)[i] = new_closed_upvalue(L);
}

static int protected_compile(lua_State *L, InputStream *stream, const char *chunk_name) {
  CompileJob job;
  job.stream = stream;
  buffer_init(&job.buffer);
  job.chunk_name = chunk_name;
  int status = protected_call(L, compile_body, &job, save_stack(L, L->top), L->error_handler);
  buffer_free(L, &job.buffer);
  return status;
}

int lua_load(lua_State *L, lua_Reader reader, void *dt, const char *chunkname) {
  if (chunkname == nullptr) chunkname = "?";
  InputStream stream;
  stream_init(L, &stream, reader, dt);
  return protected_compile(L, &stream, chunkname);
}

int lua_dump(lua_State *L, lua_Writer writer, void *data) {
  check_results(L, 1);
  const ScriptValue *f = L->top - 1;
  if (!is_script_function(f)) return 1;
  return dump_function(L, as_script(f)->proto, writer, data, false);
}

// ---- garbage collection -----------------------------------------------------------

// Steps until the threshold lies above the total; each step moves the threshold on.
// A stopped collector runs the steps asked for and stays stopped afterwards.
static int step_collector(lua_State *L, int data) {
  SharedState *g = G(L);
  // total - data * 1024, at least 0; a negative data raises the threshold instead
  uint64_t total = g->total_bytes;
  int64_t work = static_cast<int64_t>(data) * 1024;
  uint64_t threshold = work < 0                               ? total + static_cast<uint64_t>(-work)
                       : static_cast<uint64_t>(work) < total ? total - static_cast<uint64_t>(work)
                                                              : 0;
  g->gc_threshold = threshold > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(threshold);
  while (g->gc_threshold <= g->total_bytes) {
    collector_step(L);
    if (g->gc_state == GC_PAUSE) return 1;
  }
  return 0;
}

int lua_gc(lua_State *L, int what, int data) {
  SharedState *g = G(L);
  int previous;
  switch (what) {
    case LUA_GCSTOP:
      g->gc_stopped = true;
      return 0;
    case LUA_GCRESTART:
      g->gc_stopped = false;
      g->gc_threshold = g->total_bytes;
      return 0;
    case LUA_GCCOLLECT:
      full_collection(L);
      return 0;
    case LUA_GCCOUNT:
      return static_cast<int>(g->total_bytes >> 10);
    case LUA_GCCOUNTB:
      return static_cast<int>(g->total_bytes & 0x3FF);
    case LUA_GCSTEP:
      return step_collector(L, data);
    case LUA_GCSETPAUSE:
      previous = g->gc_pause;
      g->gc_pause = data;
      return previous;
    case LUA_GCSETSTEPMUL:
      previous = g->gc_step_mul;
      g->gc_step_mul = data;
      return previous;
    case LUA_GCGEN:
    case LUA_GCINC:
      return collector_set_generational(L, what == LUA_GCGEN, data != 0) ? LUA_GCGEN : LUA_GCINC;
    default:
      return -1;
  }
}

// ---- miscellaneous ----------------------------------------------------------------

int lua_error(lua_State *L) {
  check_results(L, 1);
  run_error_handler_and_throw(L);
}

int lua_next(lua_State *L, int idx) {
  const ScriptValue *t = value_at(L, idx);
  assert(t->tag == LUA_TTABLE && "table expected");
  if (table_next(L, as_table(t), L->top - 1)) {
    push_slot(L);
    return 1;
  }
  L->top--;
  return 0;
}

void lua_concat(lua_State *L, int n) {
  check_results(L, n);
  if (n >= 2) {
    collector_check(L);
    concatenate(L, n, static_cast<int>(L->top - L->base) - 1);
    L->top -= n - 1;
  } else if (n == 0) {
    collector_check(L);
    set_string(L->top, intern_string(L, "", 0));
    push_slot(L);
  }
}

// ---- formatting numbers -------------------------------------------------------------

static inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
static inline bool is_format_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

int quill_format_number(char *out, size_t size, const char *format, lua_Number x) {
  if (size == 0) return -1;
  out[0] = '\0';
  const char *p = format;
  if (*p++ != '%') return -1;
  // plain: no flags, no width and a precision of at most two digits, as print_float takes.
  bool plain = !is_format_flag(*p) && !is_digit(*p);
  if (!plain) {
    while (is_format_flag(*p)) p++;
    while (is_digit(*p)) p++;
  }
  int precision = 6;
  if (*p == '.') {
    precision = 0;
    for (int digits = 0; is_digit(*++p); digits++) {
      if (digits < 2) precision = precision * 10 + (*p - '0');
      else plain = false;
    }
  }
  char conversion = *p;
  switch (conversion) {
    case 'e': case 'E': case 'f': case 'g': case 'G': break;
    default: return -1;
  }
  if (p[1] != '\0') return -1;
  if (plain) {
    int len = print_float(out, size, conversion, precision, x);
    if (len >= 0) return len;
  }
  int len = snprintf(out, size, format, static_cast<double>(x));
  if (len < 0) {
    out[0] = '\0';
    return -1;
  }
  return static_cast<size_t>(len) < size ? len : static_cast<int>(size - 1);
}

// ---- upvalues ---------------------------------------------------------------------

// Finds upvalue n of the function at funcindex: its value slot, the object a store
// into it must be barriered against, and its name; nullptr when there is none.
static const char *find_upvalue_slot(lua_State *L, int funcindex, int n, ScriptValue **slot, ObjectHeader **owner) {
  const ScriptValue *f = value_at(L, funcindex);
  if (f->tag != LUA_TFUNCTION) return nullptr;
  ClosureHeader *c = as_closure(f);
  if (c->is_native) {
    NativeClosure *nc = static_cast<NativeClosure *>(c);
    if (n < 1 || n > nc->upvalue_count) return nullptr;
    *slot = &native_upvalues(nc)[n - 1];
    *owner = nc;
    return "";
  }
  ScriptClosure *sc = static_cast<ScriptClosure *>(c);
  const Prototype *p = sc->proto;
  if (n < 1 || n > p->upvalue_count || n > sc->upvalue_count) return nullptr;
  UpvalueObject *u = script_upvalues(sc)[n - 1];
  if (u == nullptr) return nullptr;
  *slot = u->value;
  *owner = u;
  // A chunk loaded without debug information has no upvalue names; an empty name
  // would read as a native closure's, so such upvalues get a placeholder.
  if (n > p->upvalue_name_count || p->upvalue_names[n - 1] == nullptr) return "(no name)";
  return string_bytes(p->upvalue_names[n - 1]);
}

const char *lua_getupvalue(lua_State *L, int funcindex, int n) {
  ScriptValue *slot;
  ObjectHeader *owner;
  const char *name = find_upvalue_slot(L, funcindex, n, &slot, &owner);
  if (name != nullptr) {
    *L->top = *slot;
    push_slot(L);
  }
  return name;
}

const char *lua_setupvalue(lua_State *L, int funcindex, int n) {
  check_results(L, 1);
  ScriptValue *slot;
  ObjectHeader *owner;
  const char *name = find_upvalue_slot(L, funcindex, n, &slot, &owner);
  if (name != nullptr) {
    L->top--;
    *slot = *L->top;
    barrier_value(L, owner, L->top);
  }
  return name;
}
