// codegen.cpp — the code generator: emission, jump lists, registers, constants,
// discharging of expressions, conditions, operators and constant folding.
//
// Jump lists cost nothing to keep: while a JMP has no target, its SBX field links
// to the next JMP of the same list (-1 ends it). Jumps whose target is simply the
// next instruction are collected in fs->pending_jumps and patched in one pass when
// that instruction is emitted.
#include "compiler/codegen.h"

#include <cmath>
#include <cstdint>

#include "runtime/gc.h"
#include "runtime/memory.h"
#include "runtime/table.h"
#include "runtime/vm.h"

constexpr int MAX_CODE_SIZE = 2147483645;

// ---- emission ----------------------------------------------------------------------

static void patch_values(FunctionState *fs, int list, int value_target, int reg, int default_target);

// Settles the pending jumps onto the current position, then appends word.
static int emit_word(FunctionState *fs, Instruction word, int line) {
  Prototype *p = fs->proto;
  lua_State *L = fs->L;
  int pending = fs->pending_jumps;
  fs->pending_jumps = JUMP_NONE;
  patch_values(fs, pending, fs->pc, NO_REGISTER, fs->pc);
  if (fs->pc >= p->code_count)
    p->code = static_cast<Instruction *>(
        grow_vector(L, p->code, &p->code_count, sizeof(Instruction), MAX_CODE_SIZE, "code size overflow"));
  p->code[fs->pc] = word;
  if (fs->pc >= p->line_info_count)
    p->line_info = static_cast<int *>(
        grow_vector(L, p->line_info, &p->line_info_count, sizeof(int), MAX_CODE_SIZE, "code size overflow"));
  p->line_info[fs->pc] = line;
  return fs->pc++;
}

int emit_abc(FunctionState *fs, OpCode op, int a, int b, int c) {
  return emit_word(fs, make_abc(op, a, b, c), fs->ls->last_line);
}

int emit_abx(FunctionState *fs, OpCode op, int a, int bx) {
  return emit_word(fs, make_abx(op, a, bx), fs->ls->last_line);
}

void fix_line(FunctionState *fs, int line) { fs->proto->line_info[fs->pc - 1] = line; }

void emit_return(FunctionState *fs, int first, int count) { emit_abc(fs, OP_RETURN, first, count + 1, 0); }

// ---- jumps -------------------------------------------------------------------------

// The next jump of a list, or JUMP_NONE.
static int next_jump(FunctionState *fs, int pc) {
  int offset = get_sbx(fs->proto->code[pc]);
  return offset == JUMP_NONE ? JUMP_NONE : pc + 1 + offset;
}

static void fix_jump(FunctionState *fs, int pc, int target) {
  int offset = target - (pc + 1);
  if (offset > SBX_BIAS || offset < -SBX_BIAS) syntax_error(fs->ls, "control structure too long");
  set_sbx(&fs->proto->code[pc], offset);
}

// Whether the word at pc is the raw batch number that follows a SETLIST with C = 0.
// A batch number can itself look like such a SETLIST, so the look-alikes before pc
// pair up as (instruction, batch word) from the first of them: an odd run means pc
// is a batch number.
static bool is_batch_word(const Instruction *code, int pc) {
  int run = 0;
  while (run < pc && get_op(code[pc - 1 - run]) == OP_SETLIST && get_c(code[pc - 1 - run]) == 0) run++;
  return run % 2 == 1;
}

// The test in front of a jump, or the jump itself. A batch number whose bits read
// as a test is data, not the jump's controller: patching it would change the batch.
static Instruction *jump_control(FunctionState *fs, int pc) {
  Instruction *i = &fs->proto->code[pc];
  if (pc >= 1 && op_is_test(get_op(i[-1])) && !is_batch_word(fs->proto->code, pc - 1)) return i - 1;
  return i;
}

int get_label(FunctionState *fs) {
  fs->last_target = fs->pc;
  return fs->pc;
}

int emit_jump(FunctionState *fs) {
  int carried = fs->pending_jumps;
  fs->pending_jumps = JUMP_NONE;
  int j = emit_abx(fs, OP_JMP, 0, JUMP_NONE + SBX_BIAS);
  concat_jumps(fs, &j, carried);
  return j;
}

void concat_jumps(FunctionState *fs, int *list, int other) {
  if (other == JUMP_NONE) return;
  if (*list == JUMP_NONE) {
    *list = other;
    return;
  }
  int last = *list;
  for (int next; (next = next_jump(fs, last)) != JUMP_NONE;) last = next;
  fix_jump(fs, last, other);
}

// A TESTSET that controls a jump either keeps its value (into reg) or, when no
// value is wanted, becomes a plain TEST. Answers whether node had a TESTSET.
static bool patch_test_register(FunctionState *fs, int node, int reg) {
  Instruction *i = jump_control(fs, node);
  if (get_op(*i) != OP_TESTSET) return false;
  if (reg != NO_REGISTER && reg != get_b(*i))
    set_a(i, reg);
  else
    *i = make_abc(OP_TEST, get_b(*i), 0, get_c(*i));
  return true;
}

static void patch_values(FunctionState *fs, int list, int value_target, int reg, int default_target) {
  while (list != JUMP_NONE) {
    int next = next_jump(fs, list);
    if (patch_test_register(fs, list, reg))
      fix_jump(fs, list, value_target);
    else
      fix_jump(fs, list, default_target);
    list = next;
  }
}

static bool needs_values(FunctionState *fs, int list) {
  for (; list != JUMP_NONE; list = next_jump(fs, list))
    if (get_op(*jump_control(fs, list)) != OP_TESTSET) return true;
  return false;
}

static void remove_values(FunctionState *fs, int list) {
  for (; list != JUMP_NONE; list = next_jump(fs, list)) patch_test_register(fs, list, NO_REGISTER);
}

void patch_to_here(FunctionState *fs, int list) {
  get_label(fs);
  concat_jumps(fs, &fs->pending_jumps, list);
}

void patch_list(FunctionState *fs, int list, int target) {
  if (target == fs->pc)
    patch_to_here(fs, list);
  else
    patch_values(fs, list, target, NO_REGISTER, target);
}

// ---- registers -----------------------------------------------------------------------

void check_stack(FunctionState *fs, int n) {
  int needed = fs->free_register + n;
  if (needed > fs->proto->max_stack) {
    if (needed >= MAX_REGISTERS) syntax_error(fs->ls, "function or expression too complex");
    fs->proto->max_stack = static_cast<uint8_t>(needed);
  }
}

void reserve_registers(FunctionState *fs, int n) {
  check_stack(fs, n);
  fs->free_register += n;
}

static void free_register(FunctionState *fs, int reg) {
  if (!rk_is_constant(reg) && reg >= fs->active_count) fs->free_register--;
}

static void free_expr(FunctionState *fs, ExprDesc *e) {
  if (e->kind == EXP_REGISTER) free_register(fs, e->info);
}

// ---- constants ---------------------------------------------------------------------

static int add_constant(FunctionState *fs, const ScriptValue *key, const ScriptValue *value) {
  lua_State *L = fs->L;
  ScriptValue *slot = table_set(L, fs->constant_lookup, key);
  if (slot->tag == LUA_TNUMBER) return static_cast<int>(slot->value.number);
  Prototype *p = fs->proto;
  if (fs->constant_count >= p->constant_count) {
    int old = p->constant_count;
    p->constants = static_cast<ScriptValue *>(
        grow_vector(L, p->constants, &p->constant_count, sizeof(ScriptValue), MAXARG_BX, "constant table overflow"));
    for (int i = old; i < p->constant_count; i++) set_nil(&p->constants[i]);
  }
  int index = fs->constant_count++;
  set_number(slot, index);
  p->constants[index] = *value;
  barrier_value(L, p, value);
  return index;
}

int string_constant(FunctionState *fs, StringObject *s) {
  ScriptValue v;
  set_string(&v, s);
  return add_constant(fs, &v, &v);
}

int number_constant(FunctionState *fs, lua_Number n) {
  ScriptValue v;
  set_number(&v, n);
  return add_constant(fs, &v, &v);
}

static int boolean_constant(FunctionState *fs, bool b) {
  ScriptValue v;
  set_boolean(&v, b);
  return add_constant(fs, &v, &v);
}

// nil cannot be a table key, so the nil constant lives under the lookup table itself.
static int nil_constant(FunctionState *fs) {
  ScriptValue key, value;
  set_table(&key, fs->constant_lookup);
  set_nil(&value);
  return add_constant(fs, &key, &value);
}

// ---- results of calls and varargs ------------------------------------------------

void set_returns(FunctionState *fs, ExprDesc *e, int n) {
  if (e->kind == EXP_CALL) {
    set_c(expr_instruction(fs, e), n + 1);
  } else if (e->kind == EXP_VARARG) {
    Instruction *i = expr_instruction(fs, e);
    set_b(i, n + 1);
    set_a(i, fs->free_register);
    reserve_registers(fs, 1);
  }
}

void set_one_result(FunctionState *fs, ExprDesc *e) {
  if (e->kind == EXP_CALL) {
    e->kind = EXP_REGISTER;
    e->info = get_a(*expr_instruction(fs, e));
  } else if (e->kind == EXP_VARARG) {
    set_b(expr_instruction(fs, e), 2);
    e->kind = EXP_RELOCATABLE;
  }
}

// ---- discharging -------------------------------------------------------------------

void discharge_vars(FunctionState *fs, ExprDesc *e) {
  switch (e->kind) {
    case EXP_LOCAL:
      e->kind = EXP_REGISTER;
      break;
    case EXP_UPVALUE:
      e->info = emit_abc(fs, OP_GETUPVAL, 0, e->info, 0);
      e->kind = EXP_RELOCATABLE;
      break;
    case EXP_GLOBAL:
      e->info = emit_abx(fs, OP_GETGLOBAL, 0, e->info);
      e->kind = EXP_RELOCATABLE;
      break;
    case EXP_INDEXED:
      free_register(fs, e->aux);
      free_register(fs, e->info);
      e->info = emit_abc(fs, OP_GETTABLE, 0, e->info, e->aux);
      e->kind = EXP_RELOCATABLE;
      break;
    case EXP_CALL:
    case EXP_VARARG:
      set_one_result(fs, e);
      break;
    default:
      break;
  }
}

static void discharge_to_register(FunctionState *fs, ExprDesc *e, int reg) {
  discharge_vars(fs, e);
  switch (e->kind) {
    case EXP_NIL:
      load_nil(fs, reg, 1);
      break;
    case EXP_FALSE:
    case EXP_TRUE:
      emit_abc(fs, OP_LOADBOOL, reg, e->kind == EXP_TRUE, 0);
      break;
    case EXP_CONST:
      emit_abx(fs, OP_LOADK, reg, e->info);
      break;
    case EXP_NUMBER:
      emit_abx(fs, OP_LOADK, reg, number_constant(fs, e->number));
      break;
    case EXP_RELOCATABLE:
      set_a(expr_instruction(fs, e), reg);
      break;
    case EXP_REGISTER:
      if (reg != e->info) emit_abc(fs, OP_MOVE, reg, e->info, 0);
      break;
    default:
      return;  // EXP_VOID and EXP_JUMP keep their kind
  }
  e->info = reg;
  e->kind = EXP_REGISTER;
}

static void discharge_to_any_register(FunctionState *fs, ExprDesc *e) {
  if (e->kind != EXP_REGISTER) {
    reserve_registers(fs, 1);
    discharge_to_register(fs, e, fs->free_register - 1);
  }
}

static int emit_label_bool(FunctionState *fs, int reg, int b, int skip) {
  get_label(fs);
  return emit_abc(fs, OP_LOADBOOL, reg, b, skip);
}

// Puts e in reg, resolving its true and false lists into booleans or the values
// that TESTSETs carry.
static void expr_to_register(FunctionState *fs, ExprDesc *e, int reg) {
  discharge_to_register(fs, e, reg);
  if (e->kind == EXP_JUMP) concat_jumps(fs, &e->true_list, e->info);
  if (has_jumps(e)) {
    int false_pos = JUMP_NONE, true_pos = JUMP_NONE;
    if (needs_values(fs, e->true_list) || needs_values(fs, e->false_list)) {
      int over = e->kind == EXP_JUMP ? JUMP_NONE : emit_jump(fs);
      false_pos = emit_label_bool(fs, reg, 0, 1);
      true_pos = emit_label_bool(fs, reg, 1, 0);
      patch_to_here(fs, over);
    }
    int final = get_label(fs);
    patch_values(fs, e->false_list, final, reg, false_pos);
    patch_values(fs, e->true_list, final, reg, true_pos);
  }
  e->true_list = e->false_list = JUMP_NONE;
  e->info = reg;
  e->kind = EXP_REGISTER;
}

void to_next_register(FunctionState *fs, ExprDesc *e) {
  discharge_vars(fs, e);
  free_expr(fs, e);
  reserve_registers(fs, 1);
  expr_to_register(fs, e, fs->free_register - 1);
}

int to_any_register(FunctionState *fs, ExprDesc *e) {
  discharge_vars(fs, e);
  if (e->kind == EXP_REGISTER) {
    if (!has_jumps(e)) return e->info;
    if (e->info >= fs->active_count) {
      expr_to_register(fs, e, e->info);
      return e->info;
    }
  }
  to_next_register(fs, e);
  return e->info;
}

void to_value(FunctionState *fs, ExprDesc *e) {
  if (has_jumps(e))
    to_any_register(fs, e);
  else
    discharge_vars(fs, e);
}

int to_rk(FunctionState *fs, ExprDesc *e) {
  to_value(fs, e);
  switch (e->kind) {
    case EXP_NUMBER:
    case EXP_TRUE:
    case EXP_FALSE:
    case EXP_NIL:
      if (fs->constant_count <= MAX_RK_INDEX) {
        if (e->kind == EXP_NIL)
          e->info = nil_constant(fs);
        else if (e->kind == EXP_NUMBER)
          e->info = number_constant(fs, e->number);
        else
          e->info = boolean_constant(fs, e->kind == EXP_TRUE);
        e->kind = EXP_CONST;
        return rk_as_constant(e->info);
      }
      break;
    case EXP_CONST:
      if (e->info <= MAX_RK_INDEX) return rk_as_constant(e->info);
      break;
    default:
      break;
  }
  return to_any_register(fs, e);
}

void load_nil(FunctionState *fs, int from, int n) {
  if (fs->pc > fs->last_target) {  // no jump lands here, so merging is safe
    if (fs->pc == 0) {
      if (from >= fs->active_count) return;  // fresh registers are already nil
    } else {
      Instruction *previous = &fs->proto->code[fs->pc - 1];
      // A batch number that reads as a LOADNIL is data: widening it changes the batch.
      if (get_op(*previous) == OP_LOADNIL && !is_batch_word(fs->proto->code, fs->pc - 1)) {
        int pfrom = get_a(*previous), pto = get_b(*previous);
        if (pfrom <= from && from <= pto + 1) {
          if (from + n - 1 > pto) set_b(previous, from + n - 1);
          return;
        }
      }
    }
  }
  emit_abc(fs, OP_LOADNIL, from, from + n - 1, 0);
}

// ---- variables -----------------------------------------------------------------------

void store_var(FunctionState *fs, ExprDesc *var, ExprDesc *e) {
  switch (var->kind) {
    case EXP_LOCAL:
      free_expr(fs, e);
      expr_to_register(fs, e, var->info);
      return;
    case EXP_UPVALUE:
      emit_abc(fs, OP_SETUPVAL, to_any_register(fs, e), var->info, 0);
      break;
    case EXP_GLOBAL:
      emit_abx(fs, OP_SETGLOBAL, to_any_register(fs, e), var->info);
      break;
    case EXP_INDEXED:
      emit_abc(fs, OP_SETTABLE, var->info, var->aux, to_rk(fs, e));
      break;
    default:
      break;  // the parser only stores into targets
  }
  free_expr(fs, e);
}

void indexed(FunctionState *fs, ExprDesc *t, ExprDesc *k) {
  t->aux = to_rk(fs, k);
  t->kind = EXP_INDEXED;
}

void self(FunctionState *fs, ExprDesc *e, ExprDesc *key) {
  to_any_register(fs, e);
  free_expr(fs, e);
  int func = fs->free_register;
  reserve_registers(fs, 2);
  emit_abc(fs, OP_SELF, func, e->info, to_rk(fs, key));
  free_expr(fs, key);
  e->info = func;
  e->kind = EXP_REGISTER;
}

// ---- conditions ----------------------------------------------------------------------

static int conditional_jump(FunctionState *fs, OpCode op, int a, int b, int c) {
  emit_abc(fs, op, a, b, c);
  return emit_jump(fs);
}

static void invert_jump(FunctionState *fs, ExprDesc *e) {
  Instruction *i = jump_control(fs, e->info);
  set_a(i, !get_a(*i));
}

static int jump_on_condition(FunctionState *fs, ExprDesc *e, int cond) {
  if (e->kind == EXP_RELOCATABLE && e->info == fs->pc - 1) {
    Instruction i = *expr_instruction(fs, e);
    if (get_op(i) == OP_NOT) {
      fs->pc--;  // drop the NOT and test its operand the other way round
      return conditional_jump(fs, OP_TEST, get_b(i), 0, !cond);
    }
  }
  discharge_to_any_register(fs, e);
  free_expr(fs, e);
  return conditional_jump(fs, OP_TESTSET, NO_REGISTER, e->info, cond);
}

// The jump of a constant operand of and/or. The pending jumps it takes along were
// headed for this operand, whose value is the constant: a TESTSET among them must not
// hand its own operand on as the result ((z or n) and false gave z).
static int always_jump(FunctionState *fs) {
  remove_values(fs, fs->pending_jumps);
  return emit_jump(fs);
}

void go_if_true(FunctionState *fs, ExprDesc *e) {
  int jump;
  discharge_vars(fs, e);
  switch (e->kind) {
    case EXP_CONST:
    case EXP_NUMBER:
    case EXP_TRUE:
      jump = JUMP_NONE;  // always true
      break;
    case EXP_FALSE:
      jump = always_jump(fs);
      break;
    case EXP_JUMP:
      invert_jump(fs, e);
      jump = e->info;
      break;
    default:
      jump = jump_on_condition(fs, e, 0);
      break;
  }
  concat_jumps(fs, &e->false_list, jump);
  patch_to_here(fs, e->true_list);
  e->true_list = JUMP_NONE;
}

static void go_if_false(FunctionState *fs, ExprDesc *e) {
  int jump;
  discharge_vars(fs, e);
  switch (e->kind) {
    case EXP_NIL:
    case EXP_FALSE:
      jump = JUMP_NONE;  // always false
      break;
    case EXP_TRUE:
      jump = always_jump(fs);
      break;
    case EXP_JUMP:
      jump = e->info;
      break;
    default:
      jump = jump_on_condition(fs, e, 1);
      break;
  }
  concat_jumps(fs, &e->true_list, jump);
  patch_to_here(fs, e->false_list);
  e->false_list = JUMP_NONE;
}

static void code_not(FunctionState *fs, ExprDesc *e) {
  discharge_vars(fs, e);
  switch (e->kind) {
    case EXP_NIL:
    case EXP_FALSE:
      e->kind = EXP_TRUE;
      break;
    case EXP_CONST:
    case EXP_NUMBER:
    case EXP_TRUE:
      e->kind = EXP_FALSE;
      break;
    case EXP_JUMP:
      invert_jump(fs, e);
      break;
    case EXP_RELOCATABLE:
    case EXP_REGISTER:
      discharge_to_any_register(fs, e);
      free_expr(fs, e);
      e->info = emit_abc(fs, OP_NOT, 0, e->info, 0);
      e->kind = EXP_RELOCATABLE;
      break;
    default:
      break;
  }
  int t = e->false_list;
  e->false_list = e->true_list;
  e->true_list = t;
  remove_values(fs, e->false_list);
  remove_values(fs, e->true_list);
}

static void comparison(FunctionState *fs, OpCode op, int cond, ExprDesc *e1, ExprDesc *e2) {
  int o1 = to_rk(fs, e1);
  int o2 = to_rk(fs, e2);
  free_expr(fs, e2);
  free_expr(fs, e1);
  if (cond == 0 && op != OP_EQ) {  // a > b is b < a, a >= b is b <= a
    int t = o1;
    o1 = o2;
    o2 = t;
    cond = 1;
  }
  e1->info = conditional_jump(fs, op, cond, o1, o2);
  e1->kind = EXP_JUMP;
}

// ---- arithmetic and folding ------------------------------------------------------------

static bool is_numeral(const ExprDesc *e) {
  return e->kind == EXP_NUMBER && e->true_list == JUMP_NONE && e->false_list == JUMP_NONE;
}

// The event whose number operation an arithmetic or bitwise opcode computes.
static Event event_of(OpCode op) {
  static_assert(OP_POW - OP_ADD == EV_POW - EV_ADD && OP_UNM - OP_ADD == EV_UNM - EV_ADD);
  static_assert(OP_BITNOT - OP_BITAND == EV_NOT - EV_AND);
  return op <= OP_UNM ? static_cast<Event>(EV_ADD + (op - OP_ADD)) : static_cast<Event>(EV_AND + (op - OP_BITAND));
}

// Folding computes the virtual machine's own number operation, so a folded constant
// is what the instruction would have given.
static bool fold_constants(OpCode op, ExprDesc *e1, const ExprDesc *e2) {
  if (!is_numeral(e1) || !is_numeral(e2)) return false;
  if ((op < OP_ADD || op > OP_UNM) && (op < OP_BITAND || op > OP_BITNOT)) return false;  // LEN is never folded
  lua_Number p = e1->number, q = e2->number;
  if ((op == OP_DIV || op == OP_MOD) && q == 0) return false;
  lua_Number r = number_operation(event_of(op), p, q);
  // A -0 result is left to the instruction: 0 and -0 share one constant entry, so
  // a folded -0 would turn later literal zeros of the function negative (or lose
  // its own sign when a 0 came first).
  if (std::isnan(r) || (r == 0 && std::signbit(r))) return false;
  e1->number = r;
  return true;
}

static void arithmetic(FunctionState *fs, OpCode op, ExprDesc *e1, ExprDesc *e2) {
  if (fold_constants(op, e1, e2)) return;
  bool unary = op == OP_UNM || op == OP_LEN || op == OP_BITNOT;
  int o2 = unary ? 0 : to_rk(fs, e2);
  // The unary instructions read their operand from a register only; a numeral left
  // unfolded (a -0 result) must be loaded first.
  int o1 = unary ? to_any_register(fs, e1) : to_rk(fs, e1);
  if (o1 > o2) {
    free_expr(fs, e1);
    free_expr(fs, e2);
  } else {
    free_expr(fs, e2);
    free_expr(fs, e1);
  }
  e1->info = emit_abc(fs, op, 0, o1, o2);
  e1->kind = EXP_RELOCATABLE;
}

void prefix(FunctionState *fs, UnaryOperator op, ExprDesc *e) {
  ExprDesc zero;
  init_number_expr(&zero, 0);
  switch (op) {
    case OPR_MINUS:
      if (!is_numeral(e)) to_any_register(fs, e);
      arithmetic(fs, OP_UNM, e, &zero);
      break;
    case OPR_NOT:
      code_not(fs, e);
      break;
    case OPR_LEN:
      to_any_register(fs, e);
      arithmetic(fs, OP_LEN, e, &zero);
      break;
    case OPR_BITNOT:
      if (!is_numeral(e)) to_any_register(fs, e);
      arithmetic(fs, OP_BITNOT, e, &zero);
      break;
    default:
      break;
  }
}

void infix(FunctionState *fs, BinaryOperator op, ExprDesc *e) {
  switch (op) {
    case OPR_AND:
      go_if_true(fs, e);
      break;
    case OPR_OR:
      go_if_false(fs, e);
      break;
    case OPR_CONCAT:
      to_next_register(fs, e);  // operands of CONCAT must be consecutive
      break;
    case OPR_ADD: case OPR_SUB: case OPR_MUL: case OPR_DIV: case OPR_MOD: case OPR_POW:
    case OPR_BITAND: case OPR_BITOR: case OPR_BITXOR: case OPR_SHL: case OPR_SHR:
      if (!is_numeral(e)) to_rk(fs, e);  // a numeral stays foldable
      break;
    default:
      to_rk(fs, e);
      break;
  }
}

static OpCode arithmetic_opcode(BinaryOperator op) {
  switch (op) {
    case OPR_ADD: return OP_ADD;
    case OPR_SUB: return OP_SUB;
    case OPR_MUL: return OP_MUL;
    case OPR_DIV: return OP_DIV;
    case OPR_MOD: return OP_MOD;
    case OPR_POW: return OP_POW;
    case OPR_BITAND: return OP_BITAND;
    case OPR_BITOR: return OP_BITOR;
    case OPR_BITXOR: return OP_BITXOR;
    case OPR_SHL: return OP_BITSHL;
    default: return OP_BITSHR;
  }
}

void postfix(FunctionState *fs, BinaryOperator op, ExprDesc *e1, ExprDesc *e2) {
  switch (op) {
    case OPR_AND:
      discharge_vars(fs, e2);
      concat_jumps(fs, &e2->false_list, e1->false_list);
      *e1 = *e2;
      break;
    case OPR_OR:
      discharge_vars(fs, e2);
      concat_jumps(fs, &e2->true_list, e1->true_list);
      *e1 = *e2;
      break;
    case OPR_CONCAT:
      to_value(fs, e2);
      if (e2->kind == EXP_RELOCATABLE && get_op(*expr_instruction(fs, e2)) == OP_CONCAT) {
        // a .. (b .. c): widen the inner CONCAT down to a's register.
        free_expr(fs, e1);
        set_b(expr_instruction(fs, e2), e1->info);
        e1->kind = EXP_RELOCATABLE;
        e1->info = e2->info;
      } else {
        to_next_register(fs, e2);
        arithmetic(fs, OP_CONCAT, e1, e2);
      }
      break;
    case OPR_EQ: comparison(fs, OP_EQ, 1, e1, e2); break;
    case OPR_NE: comparison(fs, OP_EQ, 0, e1, e2); break;
    case OPR_LT: comparison(fs, OP_LT, 1, e1, e2); break;
    case OPR_LE: comparison(fs, OP_LE, 1, e1, e2); break;
    case OPR_GT: comparison(fs, OP_LT, 0, e1, e2); break;
    case OPR_GE: comparison(fs, OP_LE, 0, e1, e2); break;
    default:
      arithmetic(fs, arithmetic_opcode(op), e1, e2);
      break;
  }
}

// ---- table constructors ----------------------------------------------------------------

void set_list(FunctionState *fs, int base, int item_count, int to_store) {
  int batch = (item_count - 1) / ITEMS_PER_FLUSH + 1;
  int b = to_store == -1 ? 0 : to_store;
  if (batch <= MAXARG_C) {
    emit_abc(fs, OP_SETLIST, base, b, batch);
  } else {
    // The batch number no longer fits C: it follows as a raw word.
    emit_abc(fs, OP_SETLIST, base, b, 0);
    emit_word(fs, static_cast<Instruction>(batch), fs->ls->last_line);
  }
  fs->free_register = base + 1;
}
