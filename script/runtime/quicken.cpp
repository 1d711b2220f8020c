// quicken.cpp — choosing the operand-specialised instruction forms at load time.
//
// An arithmetic, comparison or table instruction names each operand as a register
// or a constant (the RK bit), and a constant's type never changes once the function
// exists. The generic handlers select between the two at every execution; here the
// selection is made once per instruction, and the word's opcode becomes the form
// for its kinds (the rows of QUILL_QUICK_OPCODE_LIST). The operand fields stay as
// they are, so original_instruction gives the compiled word back exactly. Registers
// are never assumed to hold a type: debug.setlocal and metamethods can put anything
// there, so the forms test register tags as the generic handlers do.
#include "runtime/quicken.h"

#include "runtime/opcodes.h"

namespace {

enum OperandKind { KIND_REGISTER, KIND_NUMBER, KIND_STRING, KIND_OTHER };

struct QuickForm {
  uint8_t original;
  uint8_t b, c;  // OperandKind of each
  uint8_t form;
};

constexpr QuickForm quick_forms[] = {
#define QUILL_QUICK_OPCODE_ROW(name, original, b, c) {OP_##original, KIND_##b, KIND_##c, OP_##name},
    QUILL_QUICK_OPCODE_LIST(QUILL_QUICK_OPCODE_ROW)
#undef QUILL_QUICK_OPCODE_ROW
};

// The kind of an RK operand; only called for operands that the code check has
// bounded, so a constant index is inside the constant array.
OperandKind kind_of(const Prototype *p, int rk) {
  if (!rk_is_constant(rk)) return KIND_REGISTER;
  switch (p->constants[rk_index(rk)].tag) {
    case LUA_TNUMBER: return KIND_NUMBER;
    case LUA_TSTRING: return KIND_STRING;
    default: return KIND_OTHER;
  }
}

// Whether op has any specialised form: the rows name only ABC instructions whose B
// and C are registers or RK operands.
bool has_forms(int op) {
  for (const QuickForm &q : quick_forms)
    if (q.original == op) return true;
  return false;
}

// next is the word after i, the JMP of a test (the code check makes sure of it).
Instruction quicken(const Prototype *p, Instruction i, Instruction next) {
  int op = get_op(i);
  if (!has_forms(op)) return i;
  // The VM tells a test form's two outcomes apart by the low bits of A (vm.cpp,
  // TEST_FORM); compiled tests have A = 0 or 1, anything else stays generic.
  if (op_is_test(op) && get_a(i) > 1) return i;
  OperandKind b = kind_of(p, get_b(i)), c = kind_of(p, get_c(i));
  for (const QuickForm &q : quick_forms) {
    if (q.original == op && q.b == b && q.c == c) {
      set_op(&i, q.form);
      // A JMP back may close a loop, where an interrupt must be seen.
      if (op_is_test(op) && get_sbx(next) < 0) set_a(&i, get_a(i) | QUICK_BACK_JUMP_A_BIT);
      return i;
    }
  }
  return i;
}

}  // namespace

void quicken_prototype(Prototype *p) {
  p->lean_frame_bytes = (p->vararg_flags & VF_IS_VARARG)
                            ? INT32_MAX
                            : static_cast<int32_t>((1 + p->max_stack) * sizeof(ScriptValue));
  for (int pc = 0; pc < p->code_count; pc++) {
    Instruction i = p->code[pc];
    // SETLIST's batch word is data: its low bits may look like any opcode.
    if (get_op(i) == OP_SETLIST && get_c(i) == 0) {
      pc++;
      continue;
    }
    p->code[pc] = quicken(p, i, pc + 1 < p->code_count ? p->code[pc + 1] : 0);
  }
  for (int f = 0; f < p->proto_count; f++) quicken_prototype(p->protos[f]);
}
