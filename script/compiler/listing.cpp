// listing.cpp — a readable listing of compiled prototypes (quill -l, and the tests).
//
// Format, one function after another (nested functions after their parent):
//   main <chunk:0,0> (3 instructions)
//   0 params, vararg 2, 2 slots, 0 upvalues, 0 locals, 2 constants, 0 functions
//   	0	[1]	LOADK    	0 k0	; 5
//   	1	[1]	SETGLOBAL	0 k1	; "x"
//   	2	[1]	RETURN   	0 1
//   constants (2): ... locals (0): ... upvalues (0): ...
// Positions are 0-based pcs; register-or-constant operands that name a constant
// are written kN, nested prototypes fN; jumps show their target pc.
#include <cctype>
#include <cstdio>

#include "runtime/opcodes.h"
#include "quill_tools.h"
#include "runtime/debug.h"
#include "runtime/state.h"

// Walks the bytes by the stored length, not up to a terminator, so a zero byte inside the string
// is printed as \000 and the rest still follows. Reading them as unsigned char keeps bytes from
// 128 up positive for the range test and the number printed.
static void print_string(FILE *out, const StringObject *s) {
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(string_bytes(s));
  fputc('"', out);
  for (uint32_t i = 0; i < s->length; i++) {
    unsigned char c = bytes[i];
    switch (c) {
      case '"': fputs("\\\"", out); break;
      case '\\': fputs("\\\\", out); break;
      case '\n': fputs("\\n", out); break;
      case '\r': fputs("\\r", out); break;
      case '\t': fputs("\\t", out); break;
      default:
        // The escape is padded to three digits so that a digit after it can't be taken as part of
        // it: byte 1 followed by the character "2" comes out as \0012, which the scanner's
        // three-digit limit splits again in the same place.
        if (c < 32 || c >= 127)
          fprintf(out, "\\%03d", c);
        else
          fputc(c, out);
    }
  }
  fputc('"', out);
}

// The index may come straight from an instruction's operand, so one outside the constant table
// prints "?" instead of reading past the array.
static void print_constant(FILE *out, const Prototype *p, int k) {
  if (k < 0 || k >= p->constant_count) {
    fputs("?", out);
    return;
  }
  const ScriptValue *v = &p->constants[k];
  char buf[64];
  switch (v->tag) {
    case LUA_TNIL: fputs("nil", out); break;
    case LUA_TBOOLEAN: fputs(v->value.boolean ? "true" : "false", out); break;
    case LUA_TNUMBER:
      format_number(buf, v->value.number);
      fputs(buf, out);
      break;
    case LUA_TSTRING: print_string(out, as_string(v)); break;
    default: fprintf(out, "<%s>", type_names[v->tag]); break;
  }
}

// Writes its own leading space, because it always follows an operand already printed: register 3
// gives " 3", constant 3 gives " k3".
static void print_rk(FILE *out, int operand) {
  if (rk_is_constant(operand))
    fprintf(out, " k%d", rk_index(operand));
  else
    fprintf(out, " %d", operand);
}

// The opcode's format picks the fields and its usage entries decide whether B and C appear. An
// unused field is left out without a placeholder, so the second number shown can be C.
static void print_operands(FILE *out, Instruction i) {
  OpCode op = get_op(i);
  switch (op_format(op)) {
    case FORMAT_ABC:
      fprintf(out, "%d", get_a(i));
      if (op_b_usage(op) == ARG_RK) print_rk(out, get_b(i));
      else if (op_b_usage(op) != ARG_NONE) fprintf(out, " %d", get_b(i));
      if (op_c_usage(op) == ARG_RK) print_rk(out, get_c(i));
      else if (op_c_usage(op) != ARG_NONE) fprintf(out, " %d", get_c(i));
      break;
    case FORMAT_ABX:
      fprintf(out, "%d %s%d", get_a(i), op == OP_CLOSURE ? "f" : "k", get_bx(i));
      break;
    case FORMAT_ASBX:
      // A jump shows only its raw offset, as A is not printed; print_comment adds the target.
      if (op == OP_JMP)
        fprintf(out, "%d", get_sbx(i));
      else
        fprintf(out, "%d %d", get_a(i), get_sbx(i));
      break;
  }
}

// Constants, upvalue names and jump targets, after the operands.
static void print_comment(FILE *out, const Prototype *p, int pc, Instruction i) {
  OpCode op = get_op(i);
  switch (op) {
    case OP_LOADK:
    case OP_GETGLOBAL:
    case OP_SETGLOBAL:
      fputs("\t; ", out);
      print_constant(out, p, get_bx(i));
      return;
    case OP_GETUPVAL:
    case OP_SETUPVAL: {
      int b = get_b(i);
      // The name list has its own count and may hold null entries; in either case the operand
      // simply gets no comment.
      if (b < p->upvalue_name_count && p->upvalue_names[b]) fprintf(out, "\t; %s", string_bytes(p->upvalue_names[b]));
      return;
    }
    case OP_JMP:
    case OP_FORLOOP:
    case OP_FORPREP:
      // Offsets count from the following instruction: at pc 4 an offset of -3 gives 4 + 1 - 3 = 2.
      fprintf(out, "\t; to %d", pc + 1 + get_sbx(i));
      return;
    default:
      break;
  }
  // Usage is tested first, since a field that isn't register-or-constant may hold a plain number
  // that rk_is_constant would misread.
  bool b_constant = op_b_usage(op) == ARG_RK && rk_is_constant(get_b(i));
  bool c_constant = op_c_usage(op) == ARG_RK && rk_is_constant(get_c(i));
  if (!b_constant && !c_constant) return;
  fputs("\t;", out);
  if (b_constant) {
    fputc(' ', out);
    print_constant(out, p, rk_index(get_b(i)));
  }
  if (c_constant) {
    fputc(' ', out);
    print_constant(out, p, rk_index(get_c(i)));
  }
}

static void print_function(FILE *out, const Prototype *p) {
  char id[80];
  chunk_id(id, p->source ? string_bytes(p->source) : "=?", sizeof id);
  fprintf(out, "%s <%s:%d,%d> (%d instruction%s)\n", p->line_defined == 0 ? "main" : "function", id,
          p->line_defined, p->last_line_defined, p->code_count, p->code_count == 1 ? "" : "s");
  fprintf(out, "%d params, vararg %d, %d slots, %d upvalues, %d locals, %d constants, %d functions\n", p->param_count,
          p->vararg_flags, p->max_stack, p->upvalue_count, p->local_count, p->constant_count, p->proto_count);
  for (int pc = 0; pc < p->code_count; pc++) {
    Instruction i = original_instruction(p->code[pc]);  // as compiled, not as specialised to run
    int line = pc < p->line_info_count ? p->line_info[pc] : 0;
    OpCode op = get_op(i);
    // Must come before the name and format lookups, which are indexed by opcode; an unknown one is
    // shown as a raw word and the listing goes on.
    if (op >= OPCODE_COUNT) {
      fprintf(out, "\t%d\t[%d]\t? 0x%08x\n", pc, line, static_cast<unsigned>(i));
      continue;
    }
    fprintf(out, "\t%d\t[%d]\t%-9s\t", pc, line, opcode_names[op]);
    print_operands(out, i);
    print_comment(out, p, pc, i);
    fputc('\n', out);
    // C equal to 0 means the batch number is in the next word. Stepping pc here stops the loop
    // from decoding that word as an opcode, and the bound covers a SETLIST that ends the code.
    if (op == OP_SETLIST && get_c(i) == 0 && pc + 1 < p->code_count) {
      pc++;  // the batch number word is data, not an instruction
      fprintf(out, "\t%d\t[%d]\t%-9s\t%u\n", pc, pc < p->line_info_count ? p->line_info[pc] : 0, "(batch)",
              static_cast<unsigned>(p->code[pc]));
    }
  }
  fprintf(out, "constants (%d):\n", p->constant_count);
  for (int k = 0; k < p->constant_count; k++) {
    fprintf(out, "\tk%d\t", k);
    print_constant(out, p, k);
    fputc('\n', out);
  }
  fprintf(out, "locals (%d):\n", p->local_count);
  for (int v = 0; v < p->local_count; v++) {
    const LocalVarInfo *local = &p->locals[v];
    fprintf(out, "\t%d\t%s\t%d\t%d\n", v, local->name ? string_bytes(local->name) : "?", local->start_pc,
            local->end_pc);
  }
  // Counts the recorded names, which can differ from the upvalue count in the header line.
  fprintf(out, "upvalues (%d):\n", p->upvalue_name_count);
  for (int u = 0; u < p->upvalue_name_count; u++)
    fprintf(out, "\t%d\t%s\n", u, p->upvalue_names[u] ? string_bytes(p->upvalue_names[u]) : "?");
}

// Prints p and every nested prototype: opcodes, operands, constants, lines.
static void print_listing(FILE *out, const Prototype *p) {
  print_function(out, p);
  for (int f = 0; f < p->proto_count; f++) {
    fputc('\n', out);
    // Depth first: if main holds f0 and f1, and f0 holds a function of its own, that one is
    // printed before f1.
    print_listing(out, p->protos[f]);
  }
}

// Lists the function on top of the stack and leaves it there. Returns 0 with nothing written when
// the frame is empty or the value is not a script function, otherwise 1.
int quill_print_listing(lua_State *L, FILE *out) {
  if (L->top <= L->base) return 0;
  const ScriptValue *v = L->top - 1;
  if (!is_script_function(v)) return 0;
  print_listing(out, as_script(v)->proto);
  return 1;
}
