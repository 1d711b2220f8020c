// debug.cpp — debug information and runtime error messages.
//
// Where a script fails, the messages say where (chunk id and line of the running
// instruction) and, when the code shows it, which variable held the bad value. The
// variable is found by a symbolic execution of the function's code up to the failing
// instruction: the last instruction that wrote the register tells whether it came
// from a global, a field, a method lookup, an upvalue or another register. The same
// walk, run over a whole prototype without tracing a register, is the structural
// check of loaded binary chunks. The activation-record queries of the host API live
// here too.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "runtime/opcodes.h"
#include "runtime/call.h"
#include "runtime/debug.h"
#include "runtime/table.h"
#include "runtime/vm.h"

static inline Prototype *record_proto(const CallRecord *ci) { return as_script(ci->func)->proto; }

// ---- positions ---------------------------------------------------------------------

static int current_pc(lua_State *L, CallRecord *ci) {
  if (!ci_is_script(ci)) return -1;
  if (ci == L->ci) ci->saved_pc = L->saved_pc;  // the running record's position lives in the thread
  return static_cast<int>(ci->saved_pc - record_proto(ci)->code) - 1;
}

// Line of the instruction a call record is executing; -1 for native functions.
static int current_line(lua_State *L, CallRecord *ci) {
  int pc = current_pc(L, ci);
  if (pc < 0) return -1;
  const Prototype *p = record_proto(ci);
  return pc < p->line_info_count ? p->line_info[pc] : 0;
}

// The n-th (1-based) local active at instruction pc, or nullptr.
static const char *local_variable_name(const Prototype *p, int n, int pc) {
  for (int i = 0; i < p->local_count && p->locals[i].start_pc <= pc; i++) {
    if (pc < p->locals[i].end_pc && --n == 0) {
      const StringObject *name = p->locals[i].name;
      return name ? string_bytes(name) : "?";  // a loaded chunk may leave a name out
    }
  }
  return nullptr;
}

// ---- symbolic execution and the code check --------------------------------------

static bool precheck(const Prototype *p) {
  if (p->max_stack > MAX_REGISTERS) return false;
  if (p->param_count + (p->vararg_flags & VF_HAS_ARG) > p->max_stack) return false;
  if ((p->vararg_flags & VF_NEEDS_ARG) && !(p->vararg_flags & VF_HAS_ARG)) return false;
  if (p->upvalue_name_count > p->upvalue_count) return false;
  if (p->line_info_count != p->code_count && p->line_info_count != 0) return false;
  return p->code_count > 0 && get_op(p->code[p->code_count - 1]) == OP_RETURN;
}

static bool check_operand(const Prototype *p, int value, ArgUsage usage) {
  switch (usage) {
    case ARG_NONE: return value == 0;
    case ARG_REGISTER: return value < p->max_stack;
    case ARG_RK:
      return rk_is_constant(value) ? rk_index(value) < p->constant_count : value < p->max_stack;
    case ARG_VALUE: break;
  }
  return true;
}

static inline bool is_setlist_batch_marker(Instruction i) { return get_op(i) == OP_SETLIST && get_c(i) == 0; }

// The instruction at pc must take an open result list (all values up to the top).
static bool takes_open_results(const Prototype *p, int pc) {
  if (pc >= p->code_count) return false;
  Instruction i = p->code[pc];
  switch (get_op(i)) {
    case OP_CALL:
    case OP_TAILCALL:
    case OP_RETURN:
    case OP_SETLIST:
      return get_b(i) == 0;
    default:
      return false;
  }
}

// A jump target must not be the batch word of a SETLIST. Words before the target
// that look like SETLIST C=0 pair up as (instruction, batch word) from the first of
// them, so an odd run means the target is such a batch word.
static bool is_valid_jump_target(const Prototype *p, int target) {
  if (target < 0 || target >= p->code_count) return false;
  int run = 0;
  while (run < target && is_setlist_batch_marker(p->code[target - 1 - run])) run++;
  return run % 2 == 0;
}

// Walks the code from 0 to last_pc - 1 checking every instruction. With reg not
// NO_REGISTER it also tracks the last instruction that changed reg, following
// forward jumps that stay inside the walk. The code of a running function may hold
// specialised forms (quicken.cpp), read as their originals; loaded code (running
// false) must not: its words are refused. found is the original instruction. False
// when the code is invalid.
static bool symbolic_execution(const Prototype *p, int last_pc, int reg, bool running, Instruction *found) {
  if (!precheck(p)) return false;
  const bool tracing = reg != NO_REGISTER;
  const int size = p->code_count;
  int last = size - 1;  // the final RETURN, which changes nothing
  for (int pc = 0; pc < last_pc; pc++) {
    Instruction i = original_instruction(p->code[pc]);
    if (!running && i != p->code[pc]) return false;
    int op = get_op(i);
    if (op >= OPCODE_COUNT) return false;
    int a = get_a(i);
    int b = 0, c = 0;
    if (a >= p->max_stack) return false;
    switch (op_format(op)) {
      case FORMAT_ABC:
        b = get_b(i);
        c = get_c(i);
        if (!check_operand(p, b, op_b_usage(op)) || !check_operand(p, c, op_c_usage(op))) return false;
        break;
      case FORMAT_ABX:
        b = get_bx(i);
        if (op_b_usage(op) == ARG_RK && b >= p->constant_count) return false;
        break;
      case FORMAT_ASBX:
        b = get_sbx(i);
        if (op_b_usage(op) == ARG_REGISTER && !is_valid_jump_target(p, pc + 1 + b)) return false;
        break;
    }
    if (op_writes_a(op) && a == reg) last = pc;
    if (op_is_test(op) && (pc + 2 >= size || get_op(p->code[pc + 1]) != OP_JMP)) return false;
    switch (op) {
      case OP_LOADBOOL:
        // The machine skips the next instruction for any C other than 0, not only 1.
        if (c != 0 && (pc + 2 >= size || is_setlist_batch_marker(p->code[pc + 1]))) return false;
        break;
      case OP_LOADNIL:
        if (a <= reg && reg <= b) last = pc;
        break;
      case OP_GETUPVAL:
      case OP_SETUPVAL:
        if (b >= p->upvalue_count) return false;
        break;
      case OP_GETGLOBAL:
      case OP_SETGLOBAL:
        if (p->constants[b].tag != LUA_TSTRING) return false;
        break;
      case OP_SELF:
        if (a + 1 >= p->max_stack) return false;
        if (reg == a + 1) last = pc;
        break;
      case OP_CONCAT:
        if (b >= c) return false;
        break;
      case OP_TFORLOOP:
        if (c < 1 || a + 2 + c >= p->max_stack) return false;
        if (reg >= a + 2) last = pc;
        break;
      case OP_FORLOOP:
      case OP_FORPREP:
        if (a + 3 >= p->max_stack) return false;
        [[fallthrough]];
      case OP_JMP: {
        int target = pc + 1 + b;
        // A forward jump inside the walk skips code that did not run on this path.
        if (tracing && pc < target && target <= last_pc) pc += b;
        break;
      }
      case OP_CALL:
      case OP_TAILCALL:
        if (b != 0 && a + b - 1 >= p->max_stack) return false;
        if (c == 0 && !takes_open_results(p, pc + 1)) return false;
        if (c > 1 && a + c - 2 >= p->max_stack) return false;
        if (reg >= a) last = pc;
        break;
      case OP_RETURN:
        if (b > 1 && a + b - 2 >= p->max_stack) return false;
        break;
      case OP_SETLIST:
        if (b > 0 && a + b >= p->max_stack) return false;
        if (c == 0) {
          if (pc + 2 >= size) return false;  // the batch word, and something after it
          pc++;
        }
        break;
      case OP_CLOSURE: {
        if (b >= p->proto_count || p->protos[b] == nullptr) return false;
        int descriptors = p->protos[b]->upvalue_count;
        if (pc + descriptors >= size) return false;
        for (int j = 1; j <= descriptors; j++) {
          int d = get_op(p->code[pc + j]);
          if (d != OP_GETUPVAL && d != OP_MOVE) return false;
        }
        if (tracing) pc += descriptors;
        break;
      }
      case OP_VARARG:
        if (!(p->vararg_flags & VF_IS_VARARG) || (p->vararg_flags & VF_NEEDS_ARG)) return false;
        if (b == 0 && !takes_open_results(p, pc + 1)) return false;
        if (a + b - 2 >= p->max_stack) return false;
        break;
      default:
        break;
    }
  }
  *found = original_instruction(p->code[last]);
  return true;
}

bool code_check(const Prototype *p) {
  Instruction unused;
  return symbolic_execution(p, p->code_count, NO_REGISTER, false, &unused);
}

// ---- variable names ---------------------------------------------------------------

static const char *constant_name(const Prototype *p, int rk) {
  if (rk_is_constant(rk)) {
    const ScriptValue *k = &p->constants[rk_index(rk)];
    if (k->tag == LUA_TSTRING) return string_bytes(as_string(k));
  }
  return "?";
}

// Kind ("global", "local", "method", "field", "upvalue") and name of the value in
// register reg of ci, or nullptr.
static const char *object_name(lua_State *L, CallRecord *ci, int reg, const char **name) {
  if (!ci_is_script(ci)) return nullptr;
  const Prototype *p = record_proto(ci);
  int pc = current_pc(L, ci);
  *name = local_variable_name(p, reg + 1, pc);
  if (*name != nullptr) return "local";
  Instruction i;
  if (!symbolic_execution(p, pc, reg, true, &i)) return nullptr;
  switch (get_op(i)) {
    case OP_GETGLOBAL: {
      const ScriptValue *k = &p->constants[get_bx(i)];
      if (k->tag != LUA_TSTRING) return nullptr;
      *name = string_bytes(as_string(k));
      return "global";
    }
    case OP_MOVE:
      if (get_b(i) < get_a(i)) return object_name(L, ci, get_b(i), name);
      return nullptr;
    case OP_GETTABLE:
      *name = constant_name(p, get_c(i));
      return "field";
    case OP_GETUPVAL: {
      int u = get_b(i);
      bool named = u < p->upvalue_name_count && p->upvalue_names[u] != nullptr;
      *name = named ? string_bytes(p->upvalue_names[u]) : "?";
      return "upvalue";
    }
    case OP_SELF:
      *name = constant_name(p, get_c(i));
      return "method";
    default:
      return nullptr;
  }
}

// ---- runtime errors ---------------------------------------------------------------

void runtime_error(lua_State *L, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const char *message = format_message(L, format, args);
  va_end(args);
  CallRecord *ci = L->ci;
  if (ci_is_script(ci)) {
    const StringObject *source = record_proto(ci)->source;
    char id[LUA_IDSIZE];
    chunk_id(id, source ? string_bytes(source) : "?", sizeof id);
    format_message_v(L, "%s:%d: %s", id, current_line(L, ci), message);
    L->top[-2] = L->top[-1];  // the positioned message replaces the bare one
    L->top--;
  }
  run_error_handler_and_throw(L);
}

// True when v is a register of the running frame; constants and values elsewhere
// (metamethod results, upvalues) have no name to report.
static bool is_frame_register(const CallRecord *ci, const ScriptValue *v) {
  auto at = reinterpret_cast<uintptr_t>(v);
  return reinterpret_cast<uintptr_t>(ci->base) <= at && at < reinterpret_cast<uintptr_t>(ci->top);
}

void type_error(lua_State *L, const ScriptValue *v, const char *operation) {
  const char *type = type_names[v->tag];
  const char *name = nullptr;
  const char *kind = nullptr;
  CallRecord *ci = L->ci;
  if (is_frame_register(ci, v)) kind = object_name(L, ci, static_cast<int>(v - ci->base), &name);
  if (kind != nullptr) runtime_error(L, "attempt to %s %s '%s' (a %s value)", operation, kind, name, type);
  runtime_error(L, "attempt to %s a %s value", operation, type);
}

void arithmetic_error(lua_State *L, const ScriptValue *a, const ScriptValue *b) {
  ScriptValue scratch;
  if (to_number(a, &scratch) == nullptr) b = a;  // the first operand that is no number
  type_error(L, b, "perform arithmetic on");
}

void concat_error(lua_State *L, const ScriptValue *a, const ScriptValue *b) {
  if (a->tag == LUA_TSTRING || a->tag == LUA_TNUMBER) a = b;
  type_error(L, a, "concatenate");
}

void comparison_error(lua_State *L, const ScriptValue *a, const ScriptValue *b) {
  const char *t1 = type_names[a->tag];
  const char *t2 = type_names[b->tag];
  if (strcmp(t1, t2) == 0) runtime_error(L, "attempt to compare two %s values", t1);
  runtime_error(L, "attempt to compare %s with %s", t1, t2);
}

// ---- activation records of the host API ------------------------------------------

int lua_getstack(lua_State *L, int level, lua_Debug *ar) {
  if (level < 0) return 0;  // below, a negative count means a level inside tail calls
  CallRecord *ci = L->ci;
  for (; level > 0 && ci > L->base_ci; ci--) {
    level--;
    if (ci_is_script(ci)) level -= ci->tail_calls;
  }
  if (level == 0 && ci > L->base_ci) {
    ar->i_ci = static_cast<int>(ci - L->base_ci);
    return 1;
  }
  if (level < 0) {  // inside the tail calls folded into a record: they left no trace
    ar->i_ci = 0;
    return 1;
  }
  return 0;
}

static void describe_lost_tail_call(lua_Debug *ar) {
  ar->what = "tail";
  ar->source = "=(tail call)";
  chunk_id(ar->short_src, ar->source, LUA_IDSIZE);
  ar->linedefined = -1;
  ar->lastlinedefined = -1;
  ar->currentline = -1;
  ar->name = "";
  ar->namewhat = "";
  ar->nups = 0;
}

static void describe_source(lua_Debug *ar, const ClosureHeader *f) {
  if (f->is_native) {
    ar->source = "=[C]";
    ar->linedefined = -1;
    ar->lastlinedefined = -1;
    ar->what = "C";
  } else {
    const Prototype *p = static_cast<const ScriptClosure *>(f)->proto;
    ar->source = p->source ? string_bytes(p->source) : "=?";
    ar->linedefined = p->line_defined;
    ar->lastlinedefined = p->last_line_defined;
    ar->what = p->line_defined == 0 ? "main" : "Lua";
  }
  chunk_id(ar->short_src, ar->source, LUA_IDSIZE);
}

// The name under which the caller of ci called it, read from the caller's call.
static void describe_name(lua_State *L, lua_Debug *ar, CallRecord *ci) {
  ar->name = nullptr;
  ar->namewhat = "";
  if (ci == nullptr || ci <= L->base_ci || ci->tail_calls > 0) return;
  CallRecord *caller = ci - 1;
  if (!ci_is_script(caller)) return;
  int pc = current_pc(L, caller);
  if (pc < 0) return;
  Instruction i = original_instruction(record_proto(caller)->code[pc]);
  int op = get_op(i);
  if (op != OP_CALL && op != OP_TAILCALL && op != OP_TFORLOOP) return;
  const char *kind = object_name(L, caller, get_a(i), &ar->name);
  if (kind == nullptr) ar->name = nullptr;
  ar->namewhat = kind ? kind : "";
}

// Pushes a table whose keys are the lines that carry code, or nil.
static void push_active_lines(lua_State *L, const ClosureHeader *f) {
  if (f == nullptr || f->is_native) {
    set_nil(L->top++);
    return;
  }
  const Prototype *p = static_cast<const ScriptClosure *>(f)->proto;
  TableObject *t = new_table(L, 0, 0);
  set_table(L->top++, t);  // anchored before it grows
  for (int i = 0; i < p->line_info_count; i++) set_boolean(table_set_int(L, t, p->line_info[i]), 1);
}

int lua_getinfo(lua_State *L, const char *what, lua_Debug *ar) {
  ScriptValue function;
  CallRecord *ci = nullptr;
  bool known = true;
  if (*what == '>') {
    function = L->top[-1];
    L->top--;
    what++;
  } else if (ar->i_ci != 0) {
    ci = L->base_ci + ar->i_ci;
    function = *ci->func;
  } else {
    set_nil(&function);  // a lost tail call
  }
  const ClosureHeader *f = function.tag == LUA_TFUNCTION ? as_closure(&function) : nullptr;
  if (f == nullptr) describe_lost_tail_call(ar);
  for (const char *o = what; *o; o++) {
    switch (*o) {
      case 'S':
        if (f) describe_source(ar, f);
        break;
      case 'l':
        if (f) ar->currentline = ci ? current_line(L, ci) : -1;
        break;
      case 'u':
        if (f) ar->nups = f->upvalue_count;
        break;
      case 'n':
        if (f) describe_name(L, ar, ci);
        break;
      case 'f':
      case 'L':
        break;
      default:
        known = false;
    }
  }
  ensure_stack(L, 2);
  if (strchr(what, 'f')) {
    if (f) push_value(L, &function);
    else set_nil(L->top++);
  }
  if (strchr(what, 'L')) push_active_lines(L, f);
  return known ? 1 : 0;
}

// The name of slot n of ci's frame: an active local, a temporary, or nullptr.
static const char *frame_slot_name(lua_State *L, CallRecord *ci, int n) {
  if (ci_is_script(ci)) {
    const char *name = local_variable_name(record_proto(ci), n, current_pc(L, ci));
    if (name != nullptr) return name;
  }
  ScriptValue *limit = ci == L->ci ? L->top : (ci + 1)->func;
  if (n >= 1 && n <= limit - ci->base) return "(*temporary)";
  return nullptr;
}

const char *lua_getlocal(lua_State *L, const lua_Debug *ar, int n) {
  CallRecord *ci = L->base_ci + ar->i_ci;
  const char *name = frame_slot_name(L, ci, n);
  if (name != nullptr) {
    ensure_stack(L, 1);
    push_value(L, ci->base + (n - 1));
  }
  return name;
}

const char *lua_setlocal(lua_State *L, const lua_Debug *ar, int n) {
  CallRecord *ci = L->base_ci + ar->i_ci;
  const char *name = frame_slot_name(L, ci, n);
  L->top--;
  if (name != nullptr) ci->base[n - 1] = *L->top;
  return name;
}

int lua_sethook(lua_State *L, lua_Hook func, int mask, int count) {
  if (func == nullptr || mask == 0) {
    func = nullptr;
    mask = 0;
  }
  L->hook = func;
  L->base_hook_count = count;
  L->hook_count = count;
  L->hook_mask = static_cast<uint8_t>(mask | (current_hook_mask(L) & MASK_INTERRUPT));
  L->hook_yielded = 0;
  return 1;
}

lua_Hook lua_gethook(lua_State *L) { return L->hook; }
int lua_gethookmask(lua_State *L) { return L->hook_mask & ~MASK_INTERRUPT; }

// Sets or clears the interrupt bit with one store of its own, as a signal handler
// interrupting the thread between two instructions needs.
static void set_interrupt_bit(lua_State *th, bool armed) {
  volatile uint8_t *mask = &th->hook_mask;
  *mask = static_cast<uint8_t>(armed ? (*mask | MASK_INTERRUPT) : (*mask & ~MASK_INTERRUPT));
}

void quill_interrupt(lua_State *L, lua_Hook hook) {
  SharedState *g = G(L);
  // The hook is in place before any thread can see its bit.
  g->interrupt_hook = hook;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  bool armed = hook != nullptr;
  set_interrupt_bit(L, armed);
  set_interrupt_bit(g->main_thread, armed);
  for (lua_State *th = g->running; th != nullptr; th = th->resumer) set_interrupt_bit(th, armed);
}

void quill_checkinterrupt(lua_State *L) {
  if (current_hook_mask(L) & MASK_INTERRUPT) run_interrupt(L);
}
int lua_gethookcount(lua_State *L) { return L->base_hook_count; }
