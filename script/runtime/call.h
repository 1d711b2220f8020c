// call.h — calls, returns, errors and coroutines.
//
// An error is a C++ exception of the private type ErrorTransfer, thrown only by
// throw_error and caught only by protected_run. Native code in between runs no
// clean-up, so every operation keeps its data consistent before it can raise.
#pragma once

#include "runtime/state.h"

// A protected run on the native stack; the thread's recovery field links them.
struct RecoveryPoint {
  RecoveryPoint *previous;
  int status;  // 0 until an error arrives
};

struct ErrorTransfer {
  int status;
};

using ProtectedBody = void (*)(lua_State *L, void *ud);

[[noreturn]] void throw_error(lua_State *L, int status);
int protected_run(lua_State *L, ProtectedBody body, void *ud);

// Guarantees n free slots above the top.
static inline void ensure_stack(lua_State *L, int n);
void grow_stack(lua_State *L, int n);
// Shrinks for the collector and after errors: they never raise. When the allocator
// refuses the smaller block the thread keeps what it has (false).
bool shrink_stack(lua_State *L, int new_size);
bool shrink_call_records(lua_State *L, int new_size);
// The next call record, growing the array (and raising "stack overflow") as needed.
static inline CallRecord *next_call_record(lua_State *L);
CallRecord *grow_call_records(lua_State *L);

enum PrecallResult { PRECALL_SCRIPT = 0, PRECALL_NATIVE_DONE = 1, PRECALL_YIELDED = 2 };
PrecallResult precall(lua_State *L, ScriptValue *func, int expected_results);
// Runs the return hooks of the current record; answers the first result slot, which
// the hooks may have moved.
ScriptValue *run_return_hooks(lua_State *L, ScriptValue *first_result);
// Leaves the current record, moving the results to its function slot; answers the
// expected results + 1 (0 when all were expected). Inline: every return runs it.
static inline int postcall(lua_State *L, ScriptValue *first_result);
// The call operation: depth limits, precall, execute, collector check.
void call_function(lua_State *L, ScriptValue *func, int expected_results);
int protected_call(lua_State *L, ProtectedBody body, void *ud, ptrdiff_t old_top, ptrdiff_t handler);
// Runs the message handler (if any) on the message on top, then throws LUA_ERRRUN.
[[noreturn]] void run_error_handler_and_throw(lua_State *L);
void call_hook(lua_State *L, int event, int line);
// Runs the interrupt hook of an armed thread (MASK_INTERRUPT), hooks allowed or not.
void run_interrupt(lua_State *L);

static inline void ensure_stack(lua_State *L, int n) {
  if ((reinterpret_cast<char *>(L->stack_last) - reinterpret_cast<char *>(L->top)) <=
      static_cast<ptrdiff_t>(n) * static_cast<ptrdiff_t>(sizeof(ScriptValue)))
    grow_stack(L, n);
}

// Pushes one value; the caller has ensured the room.
static inline void push_value(lua_State *L, const ScriptValue *v) { *L->top++ = *v; }

static inline int postcall(lua_State *L, ScriptValue *first_result) {
  if (L->hook_mask & LUA_MASKRET) first_result = run_return_hooks(L, first_result);
  CallRecord *ci = L->ci--;
  ScriptValue *result = ci->func;
  int wanted = ci->expected_results;
  L->base = L->ci->base;
  L->saved_pc = L->ci->saved_pc;
  int i = wanted;
  for (; i != 0 && first_result < L->top; i--) *result++ = *first_result++;
  while (i-- > 0) set_nil(result++);
  L->top = result;
  return wanted + 1;
}

static inline CallRecord *next_call_record(lua_State *L) {
  if (L->ci == L->end_ci) return grow_call_records(L);
  return ++L->ci;
}

// The common script call, entered without precall: a script function with fixed
// parameters, room on the stack and in the call records, and no call hook. The
// frame is set up exactly as precall sets it; anything else answers false and goes
// through precall. Measured on fib (CALL): about a fifth of the run; on sort
// (table.sort's comparator through call_function): 9% fewer instructions.
static inline bool enter_script_frame(lua_State *L, ScriptValue *func, int expected_results) {
  if (func->tag != LUA_TFUNCTION) return false;
  ClosureHeader *c = as_closure(func);
  if (c->is_native || (L->hook_mask & LUA_MASKCALL) || L->ci == L->end_ci) return false;
  Prototype *p = static_cast<ScriptClosure *>(c)->proto;
  if ((p->vararg_flags & VF_IS_VARARG) || L->stack_last - L->top <= p->max_stack) return false;
  ScriptValue *base = func + 1;
  if (L->top > base + p->param_count) L->top = base + p->param_count;
  L->ci->saved_pc = L->saved_pc;
  CallRecord *ci = ++L->ci;
  ci->func = func;
  ci->base = base;
  ci->top = base + p->max_stack;
  ci->saved_pc = p->code;
  ci->tail_calls = 0;
  ci->expected_results = expected_results;
  L->base = base;
  L->saved_pc = p->code;
  for (ScriptValue *s = L->top; s < ci->top; s++) set_nil(s);
  L->top = ci->top;
  return true;
}

// The common native call from CALL: a native function, no call hook, room on the
// stack and in the call records. The record is the one precall makes; answers
// false (nothing done) otherwise. Else the native function runs and its results
// are moved as precall moves them; *yielded tells whether it yielded instead.
// Measured on strings: 3.4% fewer instructions, precall's entry and exit saved.
static inline bool run_native_frame(lua_State *L, ScriptValue *func, int expected_results, bool *yielded) {
  if (func->tag != LUA_TFUNCTION) return false;
  ClosureHeader *c = as_closure(func);
  if (!c->is_native || (L->hook_mask & LUA_MASKCALL) || L->ci == L->end_ci || L->stack_last - L->top <= LUA_MINSTACK)
    return false;
  L->ci->saved_pc = L->saved_pc;
  CallRecord *ci = ++L->ci;
  ci->func = func;
  ci->base = func + 1;
  L->base = func + 1;
  ci->top = L->top + LUA_MINSTACK;
  ci->saved_pc = nullptr;
  ci->tail_calls = 0;
  ci->expected_results = expected_results;
  int n = static_cast<NativeClosure *>(c)->function(L);
  *yielded = n < 0;
  if (n >= 0) postcall(L, L->top - n);
  return true;
}
