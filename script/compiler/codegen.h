// codegen.h — the code generator: the records the parser compiles with, and the
// operations that turn expressions and statements into instruction words.
//
// Registers are allocated as a stack above the active locals. Pending control flow
// is kept as jump lists threaded through the JMP words themselves (the SBX field
// links to the next jump of the list until it is patched), so control flow needs
// no allocation at all.
#pragma once

#include "compiler/lexer.h"
#include "runtime/opcodes.h"

// Expression kinds. The order matters: range tests use it (targets are
// EXP_LOCAL..EXP_INDEXED, multiple results are EXP_CALL and EXP_VARARG).
enum ExprKind {
  EXP_VOID,         // no value (empty expression list)
  EXP_NIL,
  EXP_TRUE,
  EXP_FALSE,
  EXP_CONST,        // info = constant index
  EXP_NUMBER,       // number held in the descriptor
  EXP_LOCAL,        // info = register of the local
  EXP_UPVALUE,      // info = upvalue index
  EXP_GLOBAL,       // info = constant index of the name
  EXP_INDEXED,      // info = table register, aux = key operand (RK)
  EXP_JUMP,         // info = pc of the jump of a comparison
  EXP_RELOCATABLE,  // info = pc of an instruction whose A is still open
  EXP_REGISTER,     // info = register holding the value
  EXP_CALL,         // info = pc of the CALL
  EXP_VARARG        // info = pc of the VARARG
};

struct ExprDesc {
  ExprKind kind;
  union {
    struct {
      int info;
      int aux;
    };
    lua_Number number;
  };
  int true_list;   // jumps taken when the expression is true
  int false_list;  // jumps taken when it is false
};

static inline void init_expr(ExprDesc *e, ExprKind kind, int info) {
  e->kind = kind;
  e->info = info;
  e->aux = 0;
  e->true_list = e->false_list = JUMP_NONE;
}
static inline void init_number_expr(ExprDesc *e, lua_Number n) {
  e->kind = EXP_NUMBER;
  e->number = n;
  e->true_list = e->false_list = JUMP_NONE;
}
static inline bool has_jumps(const ExprDesc *e) { return e->true_list != e->false_list; }
static inline bool has_multiple_results(ExprKind k) { return k == EXP_CALL || k == EXP_VARARG; }

// Binary operators in priority-table order; OPR_NO_BINARY ends an expression.
enum BinaryOperator {
  OPR_ADD, OPR_SUB, OPR_MUL, OPR_DIV, OPR_MOD, OPR_POW, OPR_CONCAT,
  OPR_NE, OPR_EQ, OPR_LT, OPR_LE, OPR_GT, OPR_GE,
  OPR_AND, OPR_OR,
  OPR_BITAND, OPR_BITOR, OPR_BITXOR, OPR_SHL, OPR_SHR,
  OPR_NO_BINARY
};
enum UnaryOperator { OPR_MINUS, OPR_NOT, OPR_LEN, OPR_BITNOT, OPR_NO_UNARY };

// One open block, on the parser's call stack.
struct BlockScope {
  BlockScope *enclosing;
  int break_list;        // jumps that leave this loop
  int continue_list;     // jumps to this loop's next iteration
  uint8_t active_count;  // active locals when the block was entered
  uint8_t captured;      // a local of this block became an upvalue
  uint8_t is_loop;       // the scope a loop statement opens around itself
  uint8_t continue_in_body;  // loop whose continue lands inside its body's scope (repeat)
  int first_continue_locals;  // repeat: body locals active at its first continue, -1 before one
  int first_continue_line;
};

// One target of the assignment being parsed; linked to the one on its left.
struct AssignTarget {
  AssignTarget *previous;
  ExprDesc v;
};

constexpr uint8_t UPVALUE_OF_LOCAL = 0;    // a local of the enclosing function
constexpr uint8_t UPVALUE_OF_UPVALUE = 1;  // an upvalue of the enclosing function

struct UpvalueDesc {
  uint8_t kind;
  uint8_t index;  // register or upvalue number in the enclosing function
};

constexpr int MAX_SYNTAX_DEPTH = 200;

// The compiler state of one function being compiled.
struct FunctionState {
  Prototype *proto;               // capacities of its arrays live in its counts
  TableObject *constant_lookup;   // constant -> index; anchors the lexer's strings
  FunctionState *enclosing;
  LexerState *ls;
  lua_State *L;
  BlockScope *block;              // innermost open block
  AssignTarget *targets;          // most recent target of the current assignment
  uint16_t target_count;
  uint16_t pseudo_counter;        // which target a bare "$" denotes
  int pc;                         // next instruction position
  int last_target;                // last position made a jump target
  int pending_jumps;              // jumps to the next emitted instruction
  int free_register;
  int constant_count;
  int proto_count;
  uint16_t local_record_count;
  uint8_t active_count;
  int watched_from;               // locals from this register up are watched for reads
  int watched_read;               // the first watched local read, -1 for none
  UpvalueDesc upvalues[MAX_UPVALUES];
  uint16_t active_vars[MAX_LOCALS];  // indices into proto->locals
};

// ---- emission and jumps ----------------------------------------------------------
// Appends an instruction (after settling the pending jumps onto it); returns its pc.
int emit_abc(FunctionState *fs, OpCode op, int a, int b, int c);
int emit_abx(FunctionState *fs, OpCode op, int a, int bx);
// A JMP without target; jumps pending for this position travel on with it.
int emit_jump(FunctionState *fs);
void emit_return(FunctionState *fs, int first, int count);  // count -1: all values
void fix_line(FunctionState *fs, int line);                 // of the last instruction
// Marks the current position as a jump target (never merged into) and returns it.
int get_label(FunctionState *fs);
void concat_jumps(FunctionState *fs, int *list, int other);
void patch_list(FunctionState *fs, int list, int target);
void patch_to_here(FunctionState *fs, int list);

// ---- registers and constants -----------------------------------------------------
// Raises "function or expression too complex" when n more registers reach 250.
void check_stack(FunctionState *fs, int n);
void reserve_registers(FunctionState *fs, int n);
// Index of the constant, added once per distinct value.
int string_constant(FunctionState *fs, StringObject *s);
int number_constant(FunctionState *fs, lua_Number n);

// ---- expressions -----------------------------------------------------------------
// Fixes the number of results of a call or vararg expression (-1: all).
void set_returns(FunctionState *fs, ExprDesc *e, int n);
static inline void set_multiple_results(FunctionState *fs, ExprDesc *e) { set_returns(fs, e, -1); }
void set_one_result(FunctionState *fs, ExprDesc *e);
// Turns variables into values that still need a register (EXP_RELOCATABLE etc.).
void discharge_vars(FunctionState *fs, ExprDesc *e);
// Puts e in some register (its own when it has one) and returns it.
int to_any_register(FunctionState *fs, ExprDesc *e);
// Puts e in a newly reserved register at the top.
void to_next_register(FunctionState *fs, ExprDesc *e);
// Resolves e's jumps; a plain value stays where it is.
void to_value(FunctionState *fs, ExprDesc *e);
// A register-or-constant operand for e.
int to_rk(FunctionState *fs, ExprDesc *e);
// Sets n registers from `from` to nil, merging with a directly preceding LOADNIL.
void load_nil(FunctionState *fs, int from, int n);
void store_var(FunctionState *fs, ExprDesc *var, ExprDesc *e);
// Method lookup: e becomes the function register, with e's object after it.
void self(FunctionState *fs, ExprDesc *e, ExprDesc *key);
void indexed(FunctionState *fs, ExprDesc *t, ExprDesc *k);
// Falls through when e is true; e's false list collects the jumps taken otherwise.
void go_if_true(FunctionState *fs, ExprDesc *e);
void prefix(FunctionState *fs, UnaryOperator op, ExprDesc *e);
// Prepares the left operand before the right one is parsed.
void infix(FunctionState *fs, BinaryOperator op, ExprDesc *e);
// Combines both operands into e1, folding constants where it can.
void postfix(FunctionState *fs, BinaryOperator op, ExprDesc *e1, ExprDesc *e2);
// Stores pending list items (to_store -1: up to the stack top) into table at base.
void set_list(FunctionState *fs, int base, int item_count, int to_store);

// The instruction an EXP_CALL, EXP_VARARG, EXP_RELOCATABLE or EXP_JUMP refers to.
static inline Instruction *expr_instruction(FunctionState *fs, const ExprDesc *e) {
  return &fs->proto->code[e->info];
}
