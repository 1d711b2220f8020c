// call.cpp — moving control between functions: stack and call-record growth,
// entering and leaving script and native functions, errors and their recovery
// points, the message handler, coroutines, protected compilation and hooks.
//
// An error travels as the C++ exception ErrorTransfer from throw_error to the
// innermost protected_run of the thread it was raised on. Nothing in between
// catches it, so whoever raises must leave the state consistent first; the
// protected call that catches it puts the stack and call records back.
#include "runtime/call.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/debug.h"
#include "runtime/function.h"
#include "runtime/gc.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "runtime/table.h"
#include "runtime/vm.h"

constexpr int NATIVE_DEPTH_LIMIT = 200;       // "C stack overflow"
constexpr int NATIVE_DEPTH_HARD_LIMIT = 225;  // errors while handling the overflow

// ---- errors --------------------------------------------------------------------

static void restore_call_record_limit(lua_State *L);
static void set_error_object(lua_State *L, int status, ScriptValue *slot);

// Puts an unprotected thread back to its first record before the panic function
// sees it, so the panic function can still use the API.
static void reset_thread_for_panic(lua_State *L, int status) {
  L->ci = L->base_ci;
  L->base = L->ci->base;
  close_upvalues(L, L->base);
  set_error_object(L, status, L->base);
  L->native_depth = L->resume_depth;
  L->allow_hook = 1;
  restore_call_record_limit(L);
  L->error_handler = 0;
  L->recovery = nullptr;
}

void throw_error(lua_State *L, int status) {
  if (L->recovery != nullptr) {
    L->recovery->status = status;
    throw ErrorTransfer{status};
  }
  L->status = static_cast<uint8_t>(status);
  lua_CFunction panic = G(L)->panic;
  if (panic != nullptr) {
    reset_thread_for_panic(L, status);
    panic(L);
  }
  std::exit(EXIT_FAILURE);
}

int protected_run(lua_State *L, ProtectedBody body, void *ud) {
  RecoveryPoint point;
  point.previous = L->recovery;
  point.status = 0;
  L->recovery = &point;
  try {
    body(L, ud);
  } catch (const ErrorTransfer &) {
    L->recovery = point.previous;
    // An error aimed at another thread's recovery point passes through: only the
    // point that throw_error marked may stop it.
    if (point.status == 0) throw;
    return point.status;
  }
  L->recovery = point.previous;
  return point.status;
}

// Places the error object of status at slot; the top becomes slot + 1.
static void set_error_object(lua_State *L, int status, ScriptValue *slot) {
  switch (status) {
    case LUA_ERRMEM:
      set_string(slot, intern_cstring(L, "not enough memory"));
      break;
    case LUA_ERRERR:
      set_string(slot, intern_cstring(L, "error in error handling"));
      break;
    default:  // LUA_ERRRUN, LUA_ERRSYNTAX: the thrown value is on top
      *slot = L->top[-1];
      break;
  }
  L->top = slot + 1;
}

void run_error_handler_and_throw(lua_State *L) {
  if (L->error_handler != 0) {
    if (restore_stack(L, L->error_handler)->tag != LUA_TFUNCTION) throw_error(L, LUA_ERRERR);
    ensure_stack(L, 1);
    ScriptValue *top = L->top;
    top[0] = top[-1];
    top[-1] = *restore_stack(L, L->error_handler);
    L->top = top + 1;
    // The handler runs with hooks as its protected call had them, not as the raise
    // point has them: an error raised by a count hook would otherwise run a looping
    // handler inside the hook, where no hook can stop it.
    uint8_t raise_allow_hook = L->allow_hook;
    L->allow_hook = L->handler_allow_hook;
    call_function(L, top - 1, 1);
    L->allow_hook = raise_allow_hook;
  }
  throw_error(L, LUA_ERRRUN);
}

// ---- stack and call records -------------------------------------------------------

// The stack moves as a whole onto a new block of new_slots slots: copy, relocate
// every pointer, free the old one.
static void move_stack(lua_State *L, ScriptValue *stack, int new_slots) {
  int old_slots = L->stack_size;
  ScriptValue *old_stack = L->stack;
  int keep = old_slots < new_slots ? old_slots : new_slots;
  if (keep > 0) std::memcpy(stack, old_stack, sizeof(ScriptValue) * static_cast<size_t>(keep));
  for (int i = keep; i < new_slots; i++) set_nil(&stack[i]);

  auto move = [&](ScriptValue *p) { return stack + (p - old_stack); };
  L->top = move(L->top);
  L->base = move(L->base);
  for (CallRecord *ci = L->base_ci; ci <= L->ci; ci++) {
    ci->base = move(ci->base);
    ci->func = move(ci->func);
    ci->top = move(ci->top);
  }
  for (ObjectHeader *o = L->open_upvalues; o != nullptr; o = o->next) {
    UpvalueObject *u = static_cast<UpvalueObject *>(o);
    u->value = move(u->value);
  }
  L->stack = stack;
  L->stack_size = new_slots;
  L->stack_last = stack + (new_slots - 1 - STACK_RESERVE);
  free_array(L, old_stack, static_cast<size_t>(old_slots));
}

static void reallocate_stack(lua_State *L, int new_size) {
  int new_slots = new_size + 1 + STACK_RESERVE;
  move_stack(L, allocate_array<ScriptValue>(L, static_cast<size_t>(new_slots)), new_slots);
}

bool shrink_stack(lua_State *L, int new_size) {
  int new_slots = new_size + 1 + STACK_RESERVE;
  void *block = allocate_or_null(L, sizeof(ScriptValue) * static_cast<size_t>(new_slots));
  if (block == nullptr) return false;
  move_stack(L, static_cast<ScriptValue *>(block), new_slots);
  return true;
}

void grow_stack(lua_State *L, int n) {
  if (n <= L->stack_size)
    reallocate_stack(L, 2 * L->stack_size);
  else
    reallocate_stack(L, L->stack_size + n);
}

static void move_call_records(lua_State *L, CallRecord *records, int new_size) {
  CallRecord *old = L->base_ci;
  ptrdiff_t in_use = L->ci - old;
  int keep = L->ci_count < new_size ? L->ci_count : new_size;
  std::memcpy(records, old, sizeof(CallRecord) * static_cast<size_t>(keep));
  free_array(L, old, static_cast<size_t>(L->ci_count));
  L->base_ci = records;
  L->ci = records + in_use;
  L->ci_count = new_size;
  L->end_ci = records + new_size - 1;
}

static void reallocate_call_records(lua_State *L, int new_size) {
  move_call_records(L, allocate_array<CallRecord>(L, static_cast<size_t>(new_size)), new_size);
}

bool shrink_call_records(lua_State *L, int new_size) {
  void *block = allocate_or_null(L, sizeof(CallRecord) * static_cast<size_t>(new_size));
  if (block == nullptr) return false;
  move_call_records(L, static_cast<CallRecord *>(block), new_size);
  return true;
}

// The slow path of next_call_record: the current record is the last one.
CallRecord *grow_call_records(lua_State *L) {
  if (L->ci_count > MAX_CALL_RECORDS) throw_error(L, LUA_ERRERR);
  reallocate_call_records(L, 2 * L->ci_count);
  // The larger array stays, so the error (and its handler) still have room.
  if (L->ci_count > MAX_CALL_RECORDS) runtime_error(L, "stack overflow");
  return ++L->ci;
}

static void restore_call_record_limit(lua_State *L) {
  int in_use = static_cast<int>(L->ci - L->base_ci) + 1;
  if (L->ci_count > MAX_CALL_RECORDS && in_use < MAX_CALL_RECORDS - 1)
    shrink_call_records(L, MAX_CALL_RECORDS);  // runs while an error is handled: never raises
}

// ---- entering and leaving functions --------------------------------------------------

// A non-function called through its "__call": the handler takes the function slot
// and the called value becomes its first argument.
static ScriptValue *resolve_call_metamethod(lua_State *L, ScriptValue *func) {
  const ScriptValue *h = metamethod_of(L, func, EV_CALL);
  if (h->tag != LUA_TFUNCTION) type_error(L, func, "call");
  ScriptValue handler = *h;
  ptrdiff_t func_offset = save_stack(L, func);
  ensure_stack(L, 1);
  func = restore_stack(L, func_offset);
  for (ScriptValue *p = L->top; p > func; p--) p[0] = p[-1];
  L->top++;
  *func = handler;
  return func;
}

// Moves the fixed parameters above the actual arguments so the extra ones stay
// below the frame, where VARARG finds them; builds the "arg" table when needed.
static ScriptValue *adjust_varargs(lua_State *L, Prototype *p, int actual) {
  int fixed = p->param_count;
  for (; actual < fixed; actual++) set_nil(L->top++);
  TableObject *arg_table = nullptr;
  if (p->vararg_flags & VF_NEEDS_ARG) {
    int extra = actual - fixed;
    collector_check(L);
    arg_table = new_table(L, extra, 1);
    ScriptValue *first_extra = L->top - extra;
    for (int i = 0; i < extra; i++) *table_set_int(L, arg_table, i + 1) = first_extra[i];
    set_number(table_set_str(L, arg_table, intern_cstring(L, "n")), extra);
  }
  ScriptValue *fixed_args = L->top - actual;
  ScriptValue *base = L->top;
  for (int i = 0; i < fixed; i++) {
    *L->top++ = fixed_args[i];
    set_nil(&fixed_args[i]);
  }
  if (arg_table != nullptr) set_table(L->top++, arg_table);
  return base;
}

PrecallResult precall(lua_State *L, ScriptValue *func, int expected_results) {
  if (func->tag != LUA_TFUNCTION) func = resolve_call_metamethod(L, func);
  ptrdiff_t func_offset = save_stack(L, func);
  L->ci->saved_pc = L->saved_pc;
  ClosureHeader *cl = as_closure(func);
  if (!cl->is_native) {
    Prototype *p = static_cast<ScriptClosure *>(cl)->proto;
    ScriptValue *base;
    if (!(p->vararg_flags & VF_IS_VARARG)) {
      ensure_stack(L, p->max_stack);
      func = restore_stack(L, func_offset);
      base = func + 1;
      if (L->top > base + p->param_count) L->top = base + p->param_count;
    } else {
      // Room for the frame above the moved parameters and the "arg" table.
      ensure_stack(L, p->max_stack + p->param_count + 1);
      func = restore_stack(L, func_offset);
      base = adjust_varargs(L, p, static_cast<int>(L->top - func) - 1);
      func = restore_stack(L, func_offset);
    }
    CallRecord *ci = next_call_record(L);
    ci->func = func;
    ci->base = base;
    L->base = base;
    ci->top = base + p->max_stack;
    ci->saved_pc = p->code;
    ci->tail_calls = 0;
    ci->expected_results = expected_results;
    L->saved_pc = p->code;
    for (ScriptValue *s = L->top; s < ci->top; s++) set_nil(s);
    L->top = ci->top;
    if (L->hook_mask & LUA_MASKCALL) {
      L->saved_pc++;  // hooks see the function as already started
      call_hook(L, LUA_HOOKCALL, -1);
      L->saved_pc--;
    }
    return PRECALL_SCRIPT;
  }

  ensure_stack(L, LUA_MINSTACK);
  func = restore_stack(L, func_offset);
  CallRecord *ci = next_call_record(L);
  ci->func = func;
  ci->base = func + 1;
  L->base = func + 1;
  ci->top = L->top + LUA_MINSTACK;
  ci->saved_pc = nullptr;
  ci->tail_calls = 0;
  ci->expected_results = expected_results;
  if (L->hook_mask & LUA_MASKCALL) call_hook(L, LUA_HOOKCALL, -1);
  int n = as_native(L->ci->func)->function(L);
  if (n < 0) return PRECALL_YIELDED;
  postcall(L, L->top - n);
  return PRECALL_NATIVE_DONE;
}

ScriptValue *run_return_hooks(lua_State *L, ScriptValue *first_result) {
  ptrdiff_t offset = save_stack(L, first_result);
  call_hook(L, LUA_HOOKRET, -1);
  if (ci_is_script(L->ci)) {
    while ((L->hook_mask & LUA_MASKRET) && L->ci->tail_calls-- > 0) call_hook(L, LUA_HOOKTAILRET, -1);
  }
  return restore_stack(L, offset);
}

void call_function(lua_State *L, ScriptValue *func, int expected_results) {
  if (++L->native_depth >= NATIVE_DEPTH_LIMIT) {
    if (L->native_depth == NATIVE_DEPTH_LIMIT)
      runtime_error(L, "C stack overflow");
    else if (L->native_depth >= NATIVE_DEPTH_HARD_LIMIT)
      throw_error(L, LUA_ERRERR);
  }
  if (enter_script_frame(L, func, expected_results) || precall(L, func, expected_results) == PRECALL_SCRIPT)
    execute(L, 1);
  L->native_depth--;
  collector_check(L);
}

int protected_call(lua_State *L, ProtectedBody body, void *ud, ptrdiff_t old_top, ptrdiff_t handler) {
  uint16_t old_depth = L->native_depth;
  ptrdiff_t old_ci = L->ci - L->base_ci;
  uint8_t old_allow_hook = L->allow_hook;
  ptrdiff_t old_handler = L->error_handler;
  uint8_t old_handler_allow_hook = L->handler_allow_hook;
  L->error_handler = handler;
  L->handler_allow_hook = old_allow_hook;
  int status = protected_run(L, body, ud);
  if (status != 0) {
    ScriptValue *top = restore_stack(L, old_top);
    close_upvalues(L, top);
    set_error_object(L, status, top);
    L->native_depth = old_depth;
    L->ci = L->base_ci + old_ci;
    L->base = L->ci->base;
    L->saved_pc = L->ci->saved_pc;
    L->allow_hook = old_allow_hook;
    restore_call_record_limit(L);
  }
  L->error_handler = old_handler;
  L->handler_allow_hook = old_handler_allow_hook;
  return status;
}

// ---- coroutines ------------------------------------------------------------------------

static void push_resume_message(lua_State *L, void *message) {
  set_string(L->top, intern_cstring(L, static_cast<const char *>(message)));
  L->top++;
}

// No protected run of the refused thread is active yet, so a memory error while
// its message is made would end the process: it is caught here and reported.
static int resume_error(lua_State *L, const char *message) {
  L->top = L->ci->base;
  if (protected_run(L, push_resume_message, const_cast<char *>(message)) == 0) return LUA_ERRRUN;
  set_error_object(L, LUA_ERRMEM, L->top);
  return LUA_ERRMEM;
}

static void resume_body(lua_State *L, void *ud) {
  ScriptValue *first_arg = static_cast<ScriptValue *>(ud);
  if (L->status == 0) {
    if (precall(L, first_arg - 1, LUA_MULTRET) != PRECALL_SCRIPT) return;
  } else {
    L->status = 0;
    if (!ci_is_script(L->ci)) {
      // The native function that yielded returns the resume arguments.
      if (postcall(L, first_arg) != 0) L->top = L->ci->top;
    } else {
      // It yielded inside a hook: carry on where it stopped.
      L->base = L->ci->base;
    }
  }
  int entered = static_cast<int>(L->ci - L->base_ci);
  if (entered > 0 && ci_is_script(L->ci)) execute(L, entered);
}

// Links a resumed thread into its interpreter's chain of running threads for as long
// as it runs, so that quill_interrupt reaches every thread whose loop could go on. A
// destructor unlinks it, also when an error aimed at an outer thread passes through.
// Each store is fenced so that a signal handler walking the chain sees it whole.
struct RunningLink {
  lua_State *thread;
  explicit RunningLink(lua_State *L) : thread(L) {
    L->resumer = G(L)->running;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    G(L)->running = L;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~RunningLink() {
    G(thread)->running = thread->resumer;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    thread->resumer = nullptr;
  }
  RunningLink(const RunningLink &) = delete;
  RunningLink &operator=(const RunningLink &) = delete;
};

int lua_resume(lua_State *L, int narg) {
  if (L->status != LUA_YIELD && (L->status != 0 || L->ci != L->base_ci))
    return resume_error(L, "cannot resume non-suspended coroutine");
  if (L->native_depth >= NATIVE_DEPTH_LIMIT) return resume_error(L, "C stack overflow");
  RunningLink link(L);
  L->native_depth++;
  L->resume_depth = L->native_depth;
  int status = protected_run(L, resume_body, L->top - narg);
  if (status != 0) {
    L->status = static_cast<uint8_t>(status);
    set_error_object(L, status, L->top);
    L->ci->top = L->top;
  } else {
    status = L->status;
  }
  L->native_depth--;
  return status;
}

int lua_yield(lua_State *L, int nresults) {
  if (L->native_depth > L->resume_depth) runtime_error(L, "attempt to yield across metamethod/C-call boundary");
  L->base = L->top - nresults;
  L->status = LUA_YIELD;
  return -1;
}

// ---- hooks -------------------------------------------------------------------------------

void call_hook(lua_State *L, int event, int line) {
  lua_Hook hook = L->hook;
  if (hook == nullptr || !L->allow_hook) return;
  ptrdiff_t top = save_stack(L, L->top);
  ptrdiff_t ci_top = save_stack(L, L->ci->top);
  lua_Debug ar;
  ar.event = event;
  ar.currentline = line;
  ar.i_ci = event == LUA_HOOKTAILRET ? 0 : static_cast<int>(L->ci - L->base_ci);
  ensure_stack(L, LUA_MINSTACK);
  L->ci->top = L->top + LUA_MINSTACK;
  L->allow_hook = 0;
  // Only count and line hooks may yield: the instruction loop picks those up again
  // at the instruction. A call or return hook runs halfway through entering or
  // leaving a frame, where a yield would leave the base on the yielded values and
  // the frame would then run on slots the collector does not see.
  bool may_yield = event == LUA_HOOKCOUNT || event == LUA_HOOKLINE;
  if (!may_yield) L->native_depth++;
  hook(L, &ar);
  if (!may_yield) L->native_depth--;
  L->allow_hook = 1;
  L->ci->top = restore_stack(L, ci_top);
  L->top = restore_stack(L, top);
}

// An armed interrupt: like a count hook, but also where hooks are off (inside hooks,
// message handlers and finalisers), and it may not yield. It stays armed, so an
// error it raises that a script catches meets it again at the next instruction.
void run_interrupt(lua_State *L) {
  lua_Hook hook = G(L)->interrupt_hook;
  if (hook == nullptr) {
    // Armed on a thread made while an interrupt was armed, since disarmed.
    L->hook_mask = static_cast<uint8_t>(current_hook_mask(L) & ~MASK_INTERRUPT);
    return;
  }
  ptrdiff_t top = save_stack(L, L->top);
  ptrdiff_t ci_top = save_stack(L, L->ci->top);
  lua_Debug ar;
  ar.event = LUA_HOOKCOUNT;
  ar.currentline = -1;
  ar.i_ci = static_cast<int>(L->ci - L->base_ci);
  ensure_stack(L, LUA_MINSTACK);
  L->ci->top = L->top + LUA_MINSTACK;
  uint8_t old_allow_hook = L->allow_hook;
  L->allow_hook = 0;
  L->native_depth++;
  hook(L, &ar);
  L->native_depth--;
  L->allow_hook = old_allow_hook;
  L->ci->top = restore_stack(L, ci_top);
  L->top = restore_stack(L, top);
}
