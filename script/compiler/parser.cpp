// parser.cpp — the one-pass recursive-descent compiler front end.
//
// There is no syntax tree: each construct calls the code generator as soon as it
// is recognised. Names are resolved here into locals, upvalues and globals, block
// scopes track which locals became upvalues (so that leaving them emits CLOSE),
// and the compile-time limits are enforced. Parser nesting is counted on the
// thread's native depth so that no input can overflow the native stack.
#include "compiler/parser.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "compiler/codegen.h"
#include "compiler/lexer.h"
#include "runtime/prototype.h"
#include "runtime/call.h"
#include "runtime/gc.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "runtime/table.h"

constexpr int MAX_INT_ITEMS = 2147483645;
constexpr int MAX_LOCAL_RECORDS = 32767;
constexpr int UNARY_PRIORITY = 8;

struct Priority {
  uint8_t left;
  uint8_t right;
};

// Indexed by BinaryOperator.
static const Priority priorities[OPR_NO_BINARY] = {
    {6, 6}, {6, 6}, {7, 7}, {7, 7}, {7, 7},  // + - * / %
    {10, 9}, {5, 4},                         // ^ .. (right associative)
    {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3},  // ~= == < <= > >=
    {2, 2}, {1, 1},                          // and or
    {6, 6}, {6, 6}, {6, 6},                  // & | ^^
    {7, 7}, {7, 7},                          // << >>
};

static void statement_list(LexerState *ls);
static void expr(LexerState *ls, ExprDesc *v);
static void primary_exp(LexerState *ls, ExprDesc *v);
static void table_constructor(LexerState *ls, ExprDesc *t);

// ---- token helpers -------------------------------------------------------------------

// An interned string of the function being compiled, from C text.
static StringObject *literal_string(LexerState *ls, const char *text) {
  return new_string(ls, text, strlen(text));
}

// token_text may hand out a shared buffer; messages naming two tokens copy them.
static void copy_token_text(LexerState *ls, int kind, char *out, size_t size) {
  snprintf(out, size, "%s", token_text(ls, kind));
}

// The "'x' expected" syntax error for a token of kind.
[[noreturn]] static void error_expected(LexerState *ls, int kind) {
  char what[40];
  copy_token_text(ls, kind, what, sizeof what);
  syntax_error(ls, format_message_v(ls->L, "'%s' expected", what));
}

// Consumes the token when it is of kind; answers whether it was.
static bool test_next(LexerState *ls, int kind) {
  if (ls->token.kind != kind) return false;
  next_token(ls);
  return true;
}

// Requires the current token to be of kind (an "'x' expected" error otherwise).
static void check(LexerState *ls, int kind) {
  if (ls->token.kind != kind) error_expected(ls, kind);
}

// Requires and consumes a token of kind.
static void check_next(LexerState *ls, int kind) {
  check(ls, kind);
  next_token(ls);
}

// Consumes the `what` that closes the `who` opened at line; the error names both.
static void check_match(LexerState *ls, int what, int who, int line) {
  if (test_next(ls, what)) return;
  if (line == ls->line) error_expected(ls, what);
  char what_text[40], who_text[40];
  copy_token_text(ls, what, what_text, sizeof what_text);
  copy_token_text(ls, who, who_text, sizeof who_text);
  syntax_error(ls, format_message_v(ls->L, "'%s' expected (to close '%s' at line %d)", what_text, who_text, line));
}

// Name: consumes it and answers its string.
static StringObject *check_name(LexerState *ls) {
  check(ls, TK_NAME);
  StringObject *s = ls->token.string;
  next_token(ls);
  return s;
}

// Raises the compile-time limit error when value exceeds max.
static void limit(FunctionState *fs, int value, int max, const char *what) {
  if (value <= max) return;
  const char *message =
      fs->proto->line_defined == 0
          ? format_message_v(fs->L, "main function has more than %d %s", max, what)
          : format_message_v(fs->L, "function at line %d has more than %d %s", fs->proto->line_defined, max, what);
  lexical_error(fs->ls, message, 0);
}

// Whether the token ends a block (else, elseif, end, until, end of input).
static bool block_follow(int kind) {
  switch (kind) {
    case TK_ELSE: case TK_ELSEIF: case TK_END: case TK_UNTIL: case TK_EOS:
      return true;
    default:
      return false;
  }
}

// Counts one syntax level on the native depth, so nesting cannot exhaust the stack.
static void enter_level(LexerState *ls) {
  if (++ls->L->native_depth > MAX_SYNTAX_DEPTH) lexical_error(ls, "chunk has too many syntax levels", 0);
}

static void leave_level(LexerState *ls) { ls->L->native_depth--; }

// ---- local variables ---------------------------------------------------------------

// The debug record of the i-th active local.
static LocalVarInfo *active_local(FunctionState *fs, int i) { return &fs->proto->locals[fs->active_vars[i]]; }

// Adds a debug record for a local; answers its index.
static int register_local(FunctionState *fs, StringObject *name) {
  Prototype *p = fs->proto;
  if (fs->local_record_count >= p->local_count) {
    int old = p->local_count;
    p->locals = static_cast<LocalVarInfo *>(grow_vector(fs->L, p->locals, &p->local_count, sizeof(LocalVarInfo),
                                                        MAX_LOCAL_RECORDS, "too many local variables"));
    for (int i = old; i < p->local_count; i++) p->locals[i].name = nullptr;
  }
  p->locals[fs->local_record_count].name = name;
  barrier_object(fs->L, p, name);
  return fs->local_record_count++;
}

// Declares (does not yet activate) the n-th pending local of a statement.
static void new_local(LexerState *ls, StringObject *name, int n) {
  FunctionState *fs = ls->fs;
  limit(fs, fs->active_count + n + 1, MAX_LOCALS, "local variables");
  fs->active_vars[fs->active_count + n] = static_cast<uint16_t>(register_local(fs, name));
}

// Makes the n declared locals visible from the next instruction on.
static void activate_locals(LexerState *ls, int n) {
  FunctionState *fs = ls->fs;
  fs->active_count = static_cast<uint8_t>(fs->active_count + n);
  for (int i = n; i > 0; i--) active_local(fs, fs->active_count - i)->start_pc = fs->pc;
}

// Ends the scope of the active locals above to_level.
static void remove_locals(FunctionState *fs, int to_level) {
  while (fs->active_count > to_level) active_local(fs, --fs->active_count)->end_pc = fs->pc;
}

// ---- name resolution -----------------------------------------------------------------

// The active local named name, innermost first; -1 when none.
static int search_local(FunctionState *fs, StringObject *name) {
  for (int i = fs->active_count - 1; i >= 0; i--)
    if (active_local(fs, i)->name == name) return i;
  return -1;
}

// The block that declared local `level` must close it when it ends.
static void mark_captured(FunctionState *fs, int level) {
  BlockScope *bl = fs->block;
  while (bl && bl->active_count > level) bl = bl->enclosing;
  if (bl) bl->captured = 1;
}

// The upvalue of fs for the variable v of the enclosing function, added if new.
static int upvalue_index(FunctionState *fs, StringObject *name, const ExprDesc *v) {
  Prototype *p = fs->proto;
  uint8_t kind = v->kind == EXP_LOCAL ? UPVALUE_OF_LOCAL : UPVALUE_OF_UPVALUE;
  for (int i = 0; i < p->upvalue_count; i++)
    if (fs->upvalues[i].kind == kind && fs->upvalues[i].index == v->info) return i;
  limit(fs, p->upvalue_count + 1, MAX_UPVALUES, "upvalues");
  if (p->upvalue_count >= p->upvalue_name_count) {
    int old = p->upvalue_name_count;
    p->upvalue_names = static_cast<StringObject **>(
        grow_vector(fs->L, p->upvalue_names, &p->upvalue_name_count, sizeof(StringObject *), MAX_UPVALUES, "upvalues"));
    for (int i = old; i < p->upvalue_name_count; i++) p->upvalue_names[i] = nullptr;
  }
  p->upvalue_names[p->upvalue_count] = name;
  barrier_object(fs->L, p, name);
  fs->upvalues[p->upvalue_count].kind = kind;
  fs->upvalues[p->upvalue_count].index = static_cast<uint8_t>(v->info);
  return p->upvalue_count++;
}

// Resolves name in fs and its enclosing functions: a local, an upvalue or a global.
static ExprKind resolve_in(FunctionState *fs, StringObject *name, ExprDesc *var, bool innermost) {
  if (fs == nullptr) {
    init_expr(var, EXP_GLOBAL, NO_REGISTER);
    return EXP_GLOBAL;
  }
  int level = search_local(fs, name);
  if (level >= 0) {
    if (level >= fs->watched_from && fs->watched_read < 0) fs->watched_read = level;
    init_expr(var, EXP_LOCAL, level);
    if (!innermost) mark_captured(fs, level);
    return EXP_LOCAL;
  }
  if (resolve_in(fs->enclosing, name, var, false) == EXP_GLOBAL) return EXP_GLOBAL;
  var->info = upvalue_index(fs, name, var);
  var->kind = EXP_UPVALUE;
  return EXP_UPVALUE;
}

// single_var ::= Name, resolved to a local, an upvalue or a global
static void single_var(LexerState *ls, ExprDesc *var) {
  StringObject *name = check_name(ls);
  FunctionState *fs = ls->fs;
  if (resolve_in(fs, name, var, true) == EXP_GLOBAL) var->info = string_constant(fs, name);
}

// ---- functions -------------------------------------------------------------------------

// Starts a function: a new prototype, anchored with its constant table.
static void open_function(LexerState *ls, FunctionState *fs) {
  lua_State *L = ls->L;
  Prototype *p = new_prototype(L);
  fs->proto = p;
  fs->enclosing = ls->fs;
  fs->ls = ls;
  fs->L = L;
  ls->fs = fs;
  fs->block = nullptr;
  fs->targets = nullptr;
  fs->target_count = 0;
  fs->pseudo_counter = 0;
  fs->pc = 0;
  fs->last_target = -1;
  fs->pending_jumps = JUMP_NONE;
  fs->free_register = 0;
  fs->constant_count = 0;
  fs->proto_count = 0;
  fs->local_record_count = 0;
  fs->active_count = 0;
  fs->watched_from = MAX_LOCALS;  // nothing watched
  fs->watched_read = -1;
  p->source = ls->source;
  p->max_stack = 2;
  fs->constant_lookup = nullptr;
  // Anchor the prototype first so that it is reachable while the table is made.
  ensure_stack(L, 2);
  set_object(L->top, p, TAG_PROTO);
  L->top++;
  fs->constant_lookup = new_table(L, 0, 0);
  set_table(L->top, fs->constant_lookup);
  L->top++;
}

// Cuts an array to count elements and records the new capacity.
template <typename T>
static T *shrink(lua_State *L, T *block, int *capacity, int count) {
  T *result = resize_array(L, block, *capacity, count);
  *capacity = count;
  return result;
}

// Finishes the current function: a final RETURN, arrays cut to size.
static void close_function(LexerState *ls) {
  lua_State *L = ls->L;
  FunctionState *fs = ls->fs;
  Prototype *p = fs->proto;
  remove_locals(fs, 0);
  emit_return(fs, 0, 0);
  p->code = shrink(L, p->code, &p->code_count, fs->pc);
  p->line_info = shrink(L, p->line_info, &p->line_info_count, fs->pc);
  p->constants = shrink(L, p->constants, &p->constant_count, fs->constant_count);
  p->protos = shrink(L, p->protos, &p->proto_count, fs->proto_count);
  p->locals = shrink(L, p->locals, &p->local_count, fs->local_record_count);
  p->upvalue_names = shrink(L, p->upvalue_names, &p->upvalue_name_count, p->upvalue_count);
  ls->fs = fs->enclosing;
  L->top -= 2;
  // The current token's string was anchored in the closed function's table only.
  if (ls->fs && (ls->token.kind == TK_NAME || ls->token.kind == TK_STRING))
    new_string(ls, string_bytes(ls->token.string), ls->token.string->length);
}

// Appends the finished function to its parent and emits its CLOSURE.
static void make_closure(LexerState *ls, FunctionState *child, ExprDesc *v) {
  FunctionState *fs = ls->fs;
  Prototype *p = fs->proto;
  if (fs->proto_count >= p->proto_count) {
    int old = p->proto_count;
    p->protos = static_cast<Prototype **>(
        grow_vector(fs->L, p->protos, &p->proto_count, sizeof(Prototype *), MAXARG_BX, "constant table overflow"));
    for (int i = old; i < p->proto_count; i++) p->protos[i] = nullptr;
  }
  p->protos[fs->proto_count++] = child->proto;
  barrier_object(fs->L, p, child->proto);
  init_expr(v, EXP_RELOCATABLE, emit_abx(fs, OP_CLOSURE, 0, fs->proto_count - 1));
  for (int i = 0; i < child->proto->upvalue_count; i++) {
    OpCode op = child->upvalues[i].kind == UPVALUE_OF_LOCAL ? OP_MOVE : OP_GETUPVAL;
    emit_abc(fs, op, 0, child->upvalues[i].index, 0);
  }
}

// parameter_list ::= [ param { ',' param } ]     param ::= Name | '...' (the last)
static void parameter_list(LexerState *ls) {
  FunctionState *fs = ls->fs;
  Prototype *p = fs->proto;
  int count = 0;
  p->vararg_flags = 0;
  if (ls->token.kind != ')') {
    do {
      switch (ls->token.kind) {
        case TK_NAME:
          new_local(ls, check_name(ls), count++);
          break;
        case TK_DOTS:
          next_token(ls);
          new_local(ls, literal_string(ls, "arg"), count++);
          p->vararg_flags = VF_HAS_ARG | VF_IS_VARARG | VF_NEEDS_ARG;
          break;
        default:
          syntax_error(ls, "<name> or '...' expected");
      }
    } while (!p->vararg_flags && test_next(ls, ','));
  }
  activate_locals(ls, count);
  p->param_count = static_cast<uint8_t>(fs->active_count - ((p->vararg_flags & VF_HAS_ARG) ? 1 : 0));
  reserve_registers(fs, fs->active_count);
}

// function_body ::= '(' parameter_list ')' block 'end'   (a method's 'self' comes first)
static void function_body(LexerState *ls, ExprDesc *e, bool needs_self, int line) {
  FunctionState fs;
  open_function(ls, &fs);
  fs.proto->line_defined = line;
  check_next(ls, '(');
  if (needs_self) {
    new_local(ls, literal_string(ls, "self"), 0);
    activate_locals(ls, 1);
  }
  parameter_list(ls);
  check_next(ls, ')');
  statement_list(ls);
  fs.proto->last_line_defined = ls->line;
  check_match(ls, TK_END, TK_FUNCTION, line);
  close_function(ls);
  make_closure(ls, &fs, e);
}

// "do" block "end" in an expression: a function without parameters.
static void do_function(LexerState *ls, ExprDesc *e) {
  next_token(ls);
  int line = ls->line;
  FunctionState fs;
  open_function(ls, &fs);
  fs.proto->line_defined = line;
  statement_list(ls);
  fs.proto->last_line_defined = ls->line;
  check_match(ls, TK_END, TK_DO, line);
  close_function(ls);
  make_closure(ls, &fs, e);
}

// ---- expressions -----------------------------------------------------------------------

// expression_list ::= expr { ',' expr }   Answers the number of expressions.
static int expression_list(LexerState *ls, ExprDesc *v) {
  int n = 1;
  expr(ls, v);
  while (test_next(ls, ',')) {
    to_next_register(ls->fs, v);
    expr(ls, v);
    n++;
  }
  return n;
}

// field_selector ::= ('.' | ':') Name
static void field_selector(LexerState *ls, ExprDesc *v) {
  FunctionState *fs = ls->fs;
  ExprDesc key;
  to_any_register(fs, v);
  next_token(ls);  // skip '.' or ':'
  init_expr(&key, EXP_CONST, string_constant(fs, check_name(ls)));
  indexed(fs, v, &key);
}

// index_key ::= '[' expr ']'
static void index_key(LexerState *ls, ExprDesc *v) {
  next_token(ls);  // skip '['
  expr(ls, v);
  to_value(ls->fs, v);
  check_next(ls, ']');
}

// call_arguments ::= '(' [ expression_list ] ')' | table_constructor | String
static void call_arguments(LexerState *ls, ExprDesc *f) {
  FunctionState *fs = ls->fs;
  ExprDesc args;
  int line = ls->line;
  switch (ls->token.kind) {
    case '(':
      if (line != ls->last_line) syntax_error(ls, "ambiguous syntax (function call x new statement)");
      next_token(ls);
      if (ls->token.kind == ')') {
        init_expr(&args, EXP_VOID, 0);
      } else {
        expression_list(ls, &args);
        set_multiple_results(fs, &args);
      }
      check_match(ls, ')', '(', line);
      break;
    case '{':
      table_constructor(ls, &args);
      break;
    case TK_STRING:
      init_expr(&args, EXP_CONST, string_constant(fs, ls->token.string));
      next_token(ls);
      break;
    default:
      syntax_error(ls, "function arguments expected");
  }
  int base = f->info;
  int params;
  if (has_multiple_results(args.kind)) {
    params = LUA_MULTRET;
  } else {
    if (args.kind != EXP_VOID) to_next_register(fs, &args);
    params = fs->free_register - (base + 1);
  }
  init_expr(f, EXP_CALL, emit_abc(fs, OP_CALL, base, params + 1, 2));
  fix_line(fs, line);
  fs->free_register = base + 1;
}

// "$" or "$n": the current value of the n-th target of the assignment.
static void pseudo_variable(LexerState *ls, ExprDesc *v) {
  FunctionState *fs = ls->fs;
  lua_Number n = ls->token.number;
  if (n == 0) n = fs->pseudo_counter;
  if (!(n >= 1 && n <= fs->target_count)) syntax_error(ls, "pseudo-variable out of range or not in assignment");
  AssignTarget *t = fs->targets;
  for (int steps = fs->target_count - static_cast<int>(n); steps > 0; steps--) t = t->previous;
  *v = t->v;
  if (v->kind == EXP_INDEXED) {
    // Read the field once, now, so the target's own store cannot change it.
    int reg = fs->free_register;
    emit_abc(fs, OP_GETTABLE, reg, v->info, v->aux);
    reserve_registers(fs, 1);
    init_expr(v, EXP_REGISTER, reg);
  }
  next_token(ls);
}

// prefix_exp ::= Name | '(' expr ')' | '$' [ Number ]
static void prefix_exp(LexerState *ls, ExprDesc *v) {
  switch (ls->token.kind) {
    case '(': {
      int line = ls->line;
      next_token(ls);
      expr(ls, v);
      check_match(ls, ')', '(', line);
      discharge_vars(ls->fs, v);
      return;
    }
    case TK_NAME:
      single_var(ls, v);
      return;
    case '$':
      pseudo_variable(ls, v);
      return;
    default:
      syntax_error(ls, "unexpected symbol");
  }
}

// primary_exp ::= prefix_exp { '.' Name | '[' expr ']' | ':' Name call_arguments | call_arguments }
static void primary_exp(LexerState *ls, ExprDesc *v) {
  FunctionState *fs = ls->fs;
  prefix_exp(ls, v);
  for (;;) {
    switch (ls->token.kind) {
      case '.':
        field_selector(ls, v);
        break;
      case '[': {
        ExprDesc key;
        to_any_register(fs, v);
        index_key(ls, &key);
        indexed(fs, v, &key);
        break;
      }
      case ':': {
        ExprDesc key;
        next_token(ls);
        init_expr(&key, EXP_CONST, string_constant(fs, check_name(ls)));
        self(fs, v, &key);
        call_arguments(ls, v);
        break;
      }
      case '(':
      case TK_STRING:
      case '{':
        to_next_register(fs, v);
        call_arguments(ls, v);
        break;
      default:
        return;
    }
  }
}

// ---- table constructors ------------------------------------------------------------------

struct Constructor {
  ExprDesc *table;
  ExprDesc item;      // the last list item, not yet in a register
  int record_count;
  int list_count;
  int pending;        // list items waiting for SETLIST
};

// record_field ::= ( Name | '[' expr ']' ) '=' expr
static void record_field(LexerState *ls, Constructor *cc) {
  FunctionState *fs = ls->fs;
  int reg = fs->free_register;
  ExprDesc key, value;
  if (ls->token.kind == TK_NAME) {
    limit(fs, cc->record_count, MAX_INT_ITEMS, "items in a constructor");
    init_expr(&key, EXP_CONST, string_constant(fs, check_name(ls)));
  } else {
    index_key(ls, &key);
  }
  cc->record_count++;
  check_next(ls, '=');
  int key_operand = to_rk(fs, &key);
  expr(ls, &value);
  emit_abc(fs, OP_SETTABLE, cc->table->info, key_operand, to_rk(fs, &value));
  fs->free_register = reg;
}

// list_field ::= expr
static void list_field(LexerState *ls, Constructor *cc) {
  expr(ls, &cc->item);
  limit(ls->fs, cc->list_count, MAX_INT_ITEMS, "items in a constructor");
  cc->list_count++;
  cc->pending++;
}

// Puts the pending list item in its register; a full batch goes out as a SETLIST.
static void flush_list_item(FunctionState *fs, Constructor *cc) {
  if (cc->item.kind == EXP_VOID) return;
  to_next_register(fs, &cc->item);
  cc->item.kind = EXP_VOID;
  if (cc->pending == ITEMS_PER_FLUSH) {
    set_list(fs, cc->table->info, cc->list_count, cc->pending);
    cc->pending = 0;
  }
}

// Stores the last batch of list items; a trailing call or '...' gives all its values.
static void flush_last_items(FunctionState *fs, Constructor *cc) {
  if (cc->pending == 0) return;
  if (has_multiple_results(cc->item.kind)) {
    set_multiple_results(fs, &cc->item);
    set_list(fs, cc->table->info, cc->list_count, -1);
    cc->list_count--;  // its values are not known here: no size hint for it
  } else {
    if (cc->item.kind != EXP_VOID) to_next_register(fs, &cc->item);
    set_list(fs, cc->table->info, cc->list_count, cc->pending);
  }
}

// table_constructor ::= '{' [ field { ( ',' | ';' ) field } [ ',' | ';' ] ] '}'
// field ::= record_field | list_field
static void table_constructor(LexerState *ls, ExprDesc *t) {
  FunctionState *fs = ls->fs;
  int line = ls->line;
  int pc = emit_abc(fs, OP_NEWTABLE, 0, 0, 0);
  Constructor cc;
  cc.table = t;
  cc.record_count = cc.list_count = cc.pending = 0;
  init_expr(t, EXP_RELOCATABLE, pc);
  init_expr(&cc.item, EXP_VOID, 0);
  to_next_register(fs, t);
  check_next(ls, '{');
  do {
    if (ls->token.kind == '}') break;
    flush_list_item(fs, &cc);
    switch (ls->token.kind) {
      case TK_NAME:
        peek_token(ls);
        if (ls->lookahead.kind != '=')
          list_field(ls, &cc);
        else
          record_field(ls, &cc);
        break;
      case '[':
        record_field(ls, &cc);
        break;
      default:
        list_field(ls, &cc);
        break;
    }
  } while (test_next(ls, ',') || test_next(ls, ';'));
  check_match(ls, '}', '{', line);
  flush_last_items(fs, &cc);
  Instruction *newtable = &fs->proto->code[pc];
  set_b(newtable, encode_size_hint(static_cast<unsigned>(cc.list_count)));
  set_c(newtable, encode_size_hint(static_cast<unsigned>(cc.record_count)));
}

// simple_exp ::= Number | String | 'nil' | 'true' | 'false' | '...' | table_constructor
//              | 'function' function_body | 'do' block 'end' | primary_exp
static void simple_exp(LexerState *ls, ExprDesc *v) {
  FunctionState *fs = ls->fs;
  switch (ls->token.kind) {
    case TK_NUMBER:
      init_number_expr(v, ls->token.number);
      break;
    case TK_STRING:
      init_expr(v, EXP_CONST, string_constant(fs, ls->token.string));
      break;
    case TK_NIL:
      init_expr(v, EXP_NIL, 0);
      break;
    case TK_TRUE:
      init_expr(v, EXP_TRUE, 0);
      break;
    case TK_FALSE:
      init_expr(v, EXP_FALSE, 0);
      break;
    case TK_DOTS:
      if (!(fs->proto->vararg_flags & VF_IS_VARARG)) syntax_error(ls, "cannot use '...' outside a vararg function");
      fs->proto->vararg_flags &= static_cast<uint8_t>(~VF_NEEDS_ARG);
      init_expr(v, EXP_VARARG, emit_abc(fs, OP_VARARG, 0, 1, 0));
      break;
    case '{':
      table_constructor(ls, v);
      return;
    case TK_FUNCTION:
      next_token(ls);
      function_body(ls, v, false, ls->line);
      return;
    case TK_DO:
      do_function(ls, v);
      return;
    default:
      primary_exp(ls, v);
      return;
  }
  next_token(ls);
}

// The unary operator a token stands for, if any.
static UnaryOperator unary_operator(int kind) {
  switch (kind) {
    case TK_NOT: return OPR_NOT;
    case '-': return OPR_MINUS;
    case '#': return OPR_LEN;
    case '~': return OPR_BITNOT;
    default: return OPR_NO_UNARY;
  }
}

// The binary operator a token stands for, if any.
static BinaryOperator binary_operator(int kind) {
  switch (kind) {
    case '+': return OPR_ADD;
    case '-': return OPR_SUB;
    case '*': return OPR_MUL;
    case '/': return OPR_DIV;
    case '%': return OPR_MOD;
    case '^': return OPR_POW;
    case TK_CONCAT: return OPR_CONCAT;
    case TK_NE: return OPR_NE;
    case TK_EQ: return OPR_EQ;
    case '<': return OPR_LT;
    case TK_LE: return OPR_LE;
    case '>': return OPR_GT;
    case TK_GE: return OPR_GE;
    case TK_AND: return OPR_AND;
    case TK_OR: return OPR_OR;
    case '&': return OPR_BITAND;
    case '|': return OPR_BITOR;
    case TK_XOR: return OPR_BITXOR;
    case TK_SHL: return OPR_SHL;
    case TK_SHR: return OPR_SHR;
    default: return OPR_NO_BINARY;
  }
}

static BinaryOperator sub_exp(LexerState *ls, ExprDesc *v, int limit);

// Interpolated strings longer than this many operands are joined in runs of it.
constexpr int CONCAT_RUN = 64;

// A chain of ".." (the current token) after its first operand v, parsed in a loop
// instead of by right recursion. The operands go to consecutive registers and one
// CONCAT joins them, built from the right as the recursion builds it. Each written
// ".." but the first holds a syntax level, as the recursion did; those an
// interpolated string puts in hold none, so a string may hold any number of
// interpolations, and once a chain has one, every CONCAT_RUN operands are joined
// into the first register early so that the registers do not run out.
static BinaryOperator concat_chain(LexerState *ls, ExprDesc *v) {
  FunctionState *fs = ls->fs;
  infix(fs, OPR_CONCAT, v);  // into the next register
  const int first = v->info;
  int count = 1, written = 0, held = 0;
  bool spliced = false;
  ExprDesc operand;
  BinaryOperator op;
  for (;;) {
    if (ls->token.spliced) {
      spliced = true;
    } else if (written++ > 0) {
      enter_level(ls);
      held++;
    }
    next_token(ls);
    op = sub_exp(ls, &operand, priorities[OPR_CONCAT].left);  // stops at the next ".."
    if (op != OPR_CONCAT) break;
    to_next_register(fs, &operand);
    if (++count >= CONCAT_RUN && spliced) {
      emit_abc(fs, OP_CONCAT, first, first, first + count - 1);
      fs->free_register = first + 1;
      count = 1;
    }
  }
  ExprDesc right = operand;
  for (int r = first + count - 1; r > first; r--) {
    ExprDesc left;
    init_expr(&left, EXP_REGISTER, r);
    postfix(fs, OPR_CONCAT, &left, &right);
    right = left;
  }
  postfix(fs, OPR_CONCAT, v, &right);
  while (held-- > 0) leave_level(ls);
  return op;
}

// sub_exp ::= ( simple_exp | unary_operator sub_exp ) { binary_operator sub_exp }
// Parses operators binding tighter than limit; returns the operator that stopped it.
static BinaryOperator sub_exp(LexerState *ls, ExprDesc *v, int limit) {
  enter_level(ls);
  UnaryOperator uop = unary_operator(ls->token.kind);
  if (uop != OPR_NO_UNARY) {
    next_token(ls);
    sub_exp(ls, v, UNARY_PRIORITY);
    prefix(ls->fs, uop, v);
  } else {
    simple_exp(ls, v);
  }
  BinaryOperator op = binary_operator(ls->token.kind);
  while (op != OPR_NO_BINARY && priorities[op].left > limit) {
    if (op == OPR_CONCAT) {
      op = concat_chain(ls, v);
      continue;
    }
    ExprDesc v2;
    next_token(ls);
    infix(ls->fs, op, v);
    BinaryOperator next = sub_exp(ls, &v2, priorities[op].right);
    postfix(ls->fs, op, v, &v2);
    op = next;
  }
  leave_level(ls);
  return op;
}

// expr ::= sub_exp, with every operator allowed
static void expr(LexerState *ls, ExprDesc *v) { sub_exp(ls, v, 0); }

// ---- blocks --------------------------------------------------------------------------------

// Opens a scope; is_loop makes it a target for break and continue.
static void enter_block(FunctionState *fs, BlockScope *bl, bool is_loop) {
  bl->break_list = JUMP_NONE;
  bl->continue_list = JUMP_NONE;
  bl->is_loop = is_loop;
  bl->continue_in_body = 0;
  bl->first_continue_locals = -1;
  bl->first_continue_line = 0;
  bl->active_count = fs->active_count;
  bl->captured = 0;
  bl->enclosing = fs->block;
  fs->block = bl;
}

// Closes a scope: its locals end, captured ones are closed, breaks land here.
static void leave_block(FunctionState *fs) {
  BlockScope *bl = fs->block;
  fs->block = bl->enclosing;
  remove_locals(fs, bl->active_count);
  if (bl->captured) emit_abc(fs, OP_CLOSE, bl->active_count, 0, 0);
  fs->free_register = fs->active_count;
  patch_to_here(fs, bl->break_list);
}

// block ::= statement_list, in a scope of its own
static void block(LexerState *ls) {
  BlockScope bl;
  enter_block(ls->fs, &bl, false);
  statement_list(ls);
  leave_block(ls->fs);
}

// condition ::= expr
// A condition's false list: the exit of the construct it guards.
static int condition(LexerState *ls) {
  ExprDesc v;
  expr(ls, &v);
  if (v.kind == EXP_NIL) v.kind = EXP_FALSE;
  go_if_true(ls->fs, &v);
  return v.false_list;
}

// ---- assignment ------------------------------------------------------------------------------

// Makes nexps values fill nvars registers: nils added, extra values dropped, a
// trailing call or '...' expanded.
static void adjust_assignment(LexerState *ls, int nvars, int nexps, ExprDesc *e) {
  FunctionState *fs = ls->fs;
  int extra = nvars - nexps;
  if (has_multiple_results(e->kind)) {
    extra++;
    if (extra < 0) extra = 0;
    set_returns(fs, e, extra);
    if (extra > 1) reserve_registers(fs, extra - 1);
  } else {
    if (e->kind != EXP_VOID) to_next_register(fs, e);
    if (extra > 0) {
      int reg = fs->free_register;
      reserve_registers(fs, extra);
      load_nil(fs, reg, extra);
    }
  }
}

// A local assigned in a multiple assignment may be the table or key of an earlier
// indexed target: those targets read a copy made before any store.
static void check_conflict(LexerState *ls, AssignTarget *lh, const ExprDesc *v) {
  FunctionState *fs = ls->fs;
  int extra = fs->free_register;
  bool conflict = false;
  for (; lh; lh = lh->previous) {
    if (lh->v.kind != EXP_INDEXED) continue;
    if (lh->v.info == v->info) {
      conflict = true;
      lh->v.info = extra;
    }
    if (lh->v.aux == v->info) {
      conflict = true;
      lh->v.aux = extra;
    }
  }
  if (conflict) {
    emit_abc(fs, OP_MOVE, extra, v->info, 0);
    reserve_registers(fs, 1);
  }
}

// assignment ::= ',' primary_exp assignment | '=' expression_list
static void assignment(LexerState *ls, AssignTarget *lh, int nvars) {
  FunctionState *fs = ls->fs;
  ExprDesc e;
  if (!(lh->v.kind >= EXP_LOCAL && lh->v.kind <= EXP_INDEXED)) syntax_error(ls, "syntax error");
  if (test_next(ls, ',')) {
    AssignTarget next;
    next.previous = lh;
    primary_exp(ls, &next.v);
    if (next.v.kind == EXP_LOCAL) check_conflict(ls, lh, &next.v);
    limit(fs, fs->pseudo_counter, MAX_SYNTAX_DEPTH - ls->L->native_depth, "variables in assignment");
    fs->targets = &next;
    fs->target_count++;
    fs->pseudo_counter++;
    assignment(ls, &next, nvars + 1);
    fs->targets = lh;
    fs->target_count--;
  } else {
    check_next(ls, '=');
    fs->pseudo_counter = 1;
    expr(ls, &e);
    while (test_next(ls, ',')) {
      to_next_register(fs, &e);
      fs->pseudo_counter++;
      expr(ls, &e);
    }
    int nexps = fs->pseudo_counter;
    if (nexps == nvars) {
      set_one_result(fs, &e);
      store_var(fs, &lh->v, &e);
      return;
    }
    adjust_assignment(ls, nvars, nexps, &e);
    if (nexps > nvars) fs->free_register -= nexps - nvars;
  }
  init_expr(&e, EXP_REGISTER, fs->free_register - 1);
  store_var(fs, &lh->v, &e);
}

// ---- statements --------------------------------------------------------------------------------

// expression_statement ::= primary_exp [ assignment ]   (a call stands alone)
static void expression_statement(LexerState *ls) {
  FunctionState *fs = ls->fs;
  AssignTarget v;
  primary_exp(ls, &v.v);
  if (v.v.kind == EXP_CALL) {
    set_c(expr_instruction(fs, &v.v), 1);  // a call statement keeps no results
    return;
  }
  v.previous = nullptr;
  fs->targets = &v;
  fs->target_count = 1;
  fs->pseudo_counter++;
  assignment(ls, &v, 1);
  fs->pseudo_counter = 0;
  fs->targets = nullptr;
  fs->target_count = 0;
}

// test_then_block ::= ( 'if' | 'elseif' ) condition [ 'then' ] block
static int test_then_block(LexerState *ls) {
  next_token(ls);  // skip 'if' or 'elseif'
  int exit = condition(ls);
  test_next(ls, TK_THEN);
  block(ls);
  return exit;
}

// if_statement ::= test_then_block { test_then_block } [ 'else' block ] 'end'
static void if_statement(LexerState *ls, int line) {
  FunctionState *fs = ls->fs;
  int escape = JUMP_NONE;
  int exit = test_then_block(ls);
  while (ls->token.kind == TK_ELSEIF) {
    concat_jumps(fs, &escape, emit_jump(fs));
    patch_to_here(fs, exit);
    exit = test_then_block(ls);
  }
  if (ls->token.kind == TK_ELSE) {
    concat_jumps(fs, &escape, emit_jump(fs));
    patch_to_here(fs, exit);
    next_token(ls);
    block(ls);
  } else {
    concat_jumps(fs, &escape, exit);
  }
  patch_to_here(fs, escape);
  check_match(ls, TK_END, TK_IF, line);
}

// while_statement ::= 'while' condition [ 'do' ] block 'end'
static void while_statement(LexerState *ls, int line) {
  FunctionState *fs = ls->fs;
  next_token(ls);
  int while_init = get_label(fs);
  int exit = condition(ls);
  BlockScope bl;
  enter_block(fs, &bl, true);
  test_next(ls, TK_DO);
  block(ls);
  patch_to_here(fs, bl.continue_list);
  patch_list(fs, emit_jump(fs), while_init);
  check_match(ls, TK_END, TK_WHILE, line);
  leave_block(fs);
  patch_to_here(fs, exit);
}

// repeat_statement ::= 'repeat' block 'until' condition   (the condition sees the block's locals)
static void repeat_statement(LexerState *ls, int line) {
  FunctionState *fs = ls->fs;
  int repeat_init = get_label(fs);
  BlockScope loop, scope;
  enter_block(fs, &loop, true);
  loop.continue_in_body = 1;
  enter_block(fs, &scope, false);
  next_token(ls);
  statement_list(ls);
  patch_to_here(fs, loop.continue_list);
  check_match(ls, TK_UNTIL, TK_REPEAT, line);
  // A continue lands on the condition inside the body's scope; the condition must
  // not read a local declared after that continue, whose register it skipped.
  int watched_from = fs->watched_from, watched_read = fs->watched_read;
  bool skipped_locals = loop.first_continue_locals >= 0 && loop.first_continue_locals < fs->active_count;
  if (skipped_locals) {
    fs->watched_from = loop.first_continue_locals;
    fs->watched_read = -1;
  }
  int exit = condition(ls);
  if (skipped_locals) {
    if (fs->watched_read >= 0) {
      const char *message = format_message_v(ls->L, "continue jumps into the scope of local '%s'",
                                             string_bytes(active_local(fs, fs->watched_read)->name));
      ls->line = loop.first_continue_line;
      lexical_error(ls, message, 0);
    }
    fs->watched_from = watched_from;
    fs->watched_read = watched_read;
  }
  if (!scope.captured) {
    leave_block(fs);
    patch_list(fs, exit, repeat_init);
  } else {
    // The body's upvalues must be closed on both ways out of the condition.
    emit_abc(fs, OP_CLOSE, loop.active_count, 0, 0);
    concat_jumps(fs, &loop.break_list, emit_jump(fs));
    patch_to_here(fs, exit);
    leave_block(fs);
    patch_list(fs, emit_jump(fs), repeat_init);
  }
  leave_block(fs);
}

// An expression into the next free register.
static void next_register_expr(LexerState *ls) {
  ExprDesc e;
  expr(ls, &e);
  to_next_register(ls->fs, &e);
}

// for_body ::= [ 'do' ] block
static void for_body(LexerState *ls, int base, int line, int nvars, bool numeric) {
  FunctionState *fs = ls->fs;
  BlockScope bl;
  activate_locals(ls, 3);  // the control variables
  test_next(ls, TK_DO);
  int prep = numeric ? emit_abx(fs, OP_FORPREP, base, JUMP_NONE + SBX_BIAS) : emit_jump(fs);
  enter_block(fs, &bl, false);
  activate_locals(ls, nvars);
  reserve_registers(fs, nvars);
  block(ls);
  patch_to_here(fs, bl.enclosing->continue_list);
  leave_block(fs);
  patch_to_here(fs, prep);
  int end_for = numeric ? emit_abx(fs, OP_FORLOOP, base, JUMP_NONE + SBX_BIAS) : emit_abc(fs, OP_TFORLOOP, base, 0, nvars);
  fix_line(fs, line);
  patch_list(fs, numeric ? end_for : emit_jump(fs), prep + 1);
}

// numeric_for ::= Name '=' expr ',' expr [ ',' expr ] for_body
static void numeric_for(LexerState *ls, StringObject *name, int line) {
  FunctionState *fs = ls->fs;
  int base = fs->free_register;
  new_local(ls, literal_string(ls, "(for index)"), 0);
  new_local(ls, literal_string(ls, "(for limit)"), 1);
  new_local(ls, literal_string(ls, "(for step)"), 2);
  new_local(ls, name, 3);
  check_next(ls, '=');
  next_register_expr(ls);
  check_next(ls, ',');
  next_register_expr(ls);
  if (test_next(ls, ',')) {
    next_register_expr(ls);
  } else {
    emit_abx(fs, OP_LOADK, fs->free_register, number_constant(fs, 1));
    reserve_registers(fs, 1);
  }
  for_body(ls, base, line, 1, true);
}

// generic_for ::= Name { ',' Name } 'in' expression_list for_body
static void generic_for(LexerState *ls, StringObject *first_name) {
  FunctionState *fs = ls->fs;
  int base = fs->free_register;
  int nvars = 0;
  new_local(ls, literal_string(ls, "(for generator)"), nvars++);
  new_local(ls, literal_string(ls, "(for state)"), nvars++);
  new_local(ls, literal_string(ls, "(for control)"), nvars++);
  new_local(ls, first_name, nvars++);
  while (test_next(ls, ',')) new_local(ls, check_name(ls), nvars++);
  check_next(ls, TK_IN);
  int line = ls->line;
  ExprDesc e;
  int nexps = expression_list(ls, &e);
  adjust_assignment(ls, 3, nexps, &e);
  check_stack(fs, 3);
  for_body(ls, base, line, nvars - 3, false);
}

// for_statement ::= 'for' ( numeric_for | generic_for ) 'end'
static void for_statement(LexerState *ls, int line) {
  FunctionState *fs = ls->fs;
  BlockScope bl;
  enter_block(fs, &bl, true);
  next_token(ls);
  StringObject *name = check_name(ls);
  switch (ls->token.kind) {
    case '=':
      numeric_for(ls, name, line);
      break;
    case ',':
    case TK_IN:
      generic_for(ls, name);
      break;
    default:
      syntax_error(ls, "'=' or 'in' expected");
  }
  check_match(ls, TK_END, TK_FOR, line);
  leave_block(fs);
}

// function_statement ::= 'function' Name { '.' Name } [ ':' Name ] function_body
static void function_statement(LexerState *ls, int line) {
  FunctionState *fs = ls->fs;
  ExprDesc v, body;
  bool needs_self = false;
  next_token(ls);
  single_var(ls, &v);
  while (ls->token.kind == '.') field_selector(ls, &v);
  if (ls->token.kind == ':') {
    needs_self = true;
    field_selector(ls, &v);
  }
  function_body(ls, &body, needs_self, line);
  store_var(fs, &v, &body);
  fix_line(fs, line);
}

// local_function ::= 'local' 'function' Name function_body
static void local_function(LexerState *ls) {
  FunctionState *fs = ls->fs;
  ExprDesc v, body;
  new_local(ls, check_name(ls), 0);
  init_expr(&v, EXP_LOCAL, fs->free_register);
  reserve_registers(fs, 1);
  activate_locals(ls, 1);
  function_body(ls, &body, false, ls->line);
  store_var(fs, &v, &body);
  // The name is visible inside its own body; its debug range starts here.
  active_local(fs, fs->active_count - 1)->start_pc = fs->pc;
}

// local_statement ::= 'local' Name { ',' Name } [ '=' expression_list ]
static void local_statement(LexerState *ls) {
  int nvars = 0, nexps;
  ExprDesc e;
  do {
    new_local(ls, check_name(ls), nvars++);
  } while (test_next(ls, ','));
  if (test_next(ls, '=')) {
    nexps = expression_list(ls, &e);
  } else {
    init_expr(&e, EXP_VOID, 0);
    nexps = 0;
  }
  adjust_assignment(ls, nvars, nexps, &e);
  activate_locals(ls, nvars);
}

// return_statement ::= 'return' [ expression_list ]
static void return_statement(LexerState *ls) {
  FunctionState *fs = ls->fs;
  ExprDesc e;
  int first, count;
  next_token(ls);
  if (block_follow(ls->token.kind) || ls->token.kind == ';') {
    first = count = 0;
  } else {
    count = expression_list(ls, &e);
    if (has_multiple_results(e.kind)) {
      set_multiple_results(fs, &e);
      if (e.kind == EXP_CALL && count == 1) set_op(expr_instruction(fs, &e), OP_TAILCALL);
      first = fs->active_count;
      count = LUA_MULTRET;
    } else if (count == 1) {
      first = to_any_register(fs, &e);
    } else {
      to_next_register(fs, &e);
      first = fs->active_count;
    }
  }
  emit_return(fs, first, count);
}

// Leaves the loop `target`: closes upvalues of the scopes passed when any captured.
static void jump_out(FunctionState *fs, BlockScope *target, bool close, int *list) {
  if (close) emit_abc(fs, OP_CLOSE, target->active_count, 0, 0);
  concat_jumps(fs, list, emit_jump(fs));
}

// break_statement ::= 'break' [ Number ]   (leaves the n-th enclosing loop)
static void break_statement(LexerState *ls) {
  FunctionState *fs = ls->fs;
  next_token(ls);
  lua_Number n = 1;
  if (ls->token.kind == TK_NUMBER) {
    n = std::trunc(ls->token.number);
    next_token(ls);
  }
  bool close = false;
  lua_Number loops = 0;
  BlockScope *bl = fs->block;
  for (; bl; bl = bl->enclosing) {
    if (bl->is_loop && ++loops == n) break;
    // Leaving an inner loop as well: a closure later in its body may have captured
    // a local of the blocks passed in an earlier pass, and no flag can show it yet.
    close |= bl->captured != 0 || bl->is_loop;
  }
  if (!bl) syntax_error(ls, "no loop to break");
  jump_out(fs, bl, close, &bl->break_list);
}

// continue_statement ::= 'continue'
static void continue_statement(LexerState *ls) {
  FunctionState *fs = ls->fs;
  int line = ls->line;
  BlockScope *loop = fs->block, *body = nullptr;
  for (; loop && !loop->is_loop; loop = loop->enclosing) body = loop;
  next_token(ls);
  if (!loop) syntax_error(ls, "no loop to continue");
  // A repeat's continue lands on its condition, which still reads the body's locals
  // through any closure that shares them: only blocks nested in the body are left.
  BlockScope *stop = loop->continue_in_body && body ? body : loop;
  bool close = false;
  BlockScope *outermost = nullptr;
  for (BlockScope *bl = fs->block; bl != stop; bl = bl->enclosing) {
    close |= bl->captured != 0;
    outermost = bl;
  }
  if (close) emit_abc(fs, OP_CLOSE, stop == loop ? loop->active_count : outermost->active_count, 0, 0);
  concat_jumps(fs, &loop->continue_list, emit_jump(fs));
  if (stop == body && loop->first_continue_locals < 0) {
    // The body's own locals declared so far; those of the blocks left are gone.
    loop->first_continue_locals = outermost != nullptr ? outermost->active_count : fs->active_count;
    loop->first_continue_line = line;
  }
}

// statement ::= if_statement | while_statement | 'do' block 'end' | for_statement
//             | repeat_statement | function_statement | local_function | local_statement
//             | return_statement | break_statement | continue_statement | expression_statement
// Answers whether the statement must be the last of its block.
static bool statement(LexerState *ls) {
  int line = ls->line;
  switch (ls->token.kind) {
    case TK_IF:
      if_statement(ls, line);
      return false;
    case TK_WHILE:
      while_statement(ls, line);
      return false;
    case TK_DO:
      next_token(ls);
      block(ls);
      check_match(ls, TK_END, TK_DO, line);
      return false;
    case TK_FOR:
      for_statement(ls, line);
      return false;
    case TK_REPEAT:
      repeat_statement(ls, line);
      return false;
    case TK_FUNCTION:
      function_statement(ls, line);
      return false;
    case TK_LOCAL:
      next_token(ls);
      if (test_next(ls, TK_FUNCTION))
        local_function(ls);
      else
        local_statement(ls);
      return false;
    case TK_RETURN:
      return_statement(ls);
      return true;
    case TK_BREAK:
      break_statement(ls);
      return true;
    case TK_CONTINUE:
      continue_statement(ls);
      return true;
    default:
      expression_statement(ls);
      return false;
  }
}

// statement_list ::= { statement [ ';' ] }   (up to the block's end or a last statement)
static void statement_list(LexerState *ls) {
  enter_level(ls);
  bool last = false;
  while (!last && !block_follow(ls->token.kind)) {
    last = statement(ls);
    test_next(ls, ';');
    ls->fs->free_register = ls->fs->active_count;
  }
  leave_level(ls);
}

// ---- entry ------------------------------------------------------------------------------------

// chunk ::= statement_list <eof>
Prototype *parse_chunk(lua_State *L, InputStream *stream, ByteBuffer *buffer, const char *chunk_name) {
  LexerState ls;
  FunctionState fs;
  StringObject *source = intern_cstring(L, chunk_name);
  // Anchored until the main prototype holds it: reading the first bytes may call a
  // script reader, and so the collector.
  ensure_stack(L, 1);
  set_string(L->top, source);
  L->top++;
  set_input(L, &ls, stream, buffer, source);
  open_function(&ls, &fs);
  fs.proto->vararg_flags = VF_IS_VARARG;
  next_token(&ls);
  statement_list(&ls);
  check(&ls, TK_EOS);
  // An interpolation whose closing backslash never came can still leave a valid
  // token sequence ("a\$x reads as "a" .. x); the string is unfinished all the same.
  if (ls.interpolation_depth > 0) lexical_error(&ls, "unfinished string", TK_EOS);
  close_function(&ls);
  L->top--;  // the source
  return fs.proto;
}
