// opcodes.cpp — the mode bytes and names of the instruction set, both generated
// from the one opcode list in opcodes.h.
#include "runtime/opcodes.h"

const uint8_t opcode_modes[OPCODE_COUNT] = {
#define QUILL_OPCODE_MODE(name, mode) mode,
    QUILL_OPCODE_LIST(QUILL_OPCODE_MODE)
#undef QUILL_OPCODE_MODE
};

const char *const opcode_names[OPCODE_COUNT + 1] = {
#define QUILL_OPCODE_NAME(name, mode) #name,
    QUILL_OPCODE_LIST(QUILL_OPCODE_NAME)
#undef QUILL_OPCODE_NAME
    "",
};

// Identity below the specialised forms and past them; each form maps to its original,
// and a specialised test drops the backward-jump bit of A.
static constexpr OriginalOpcodes make_original_opcodes() {
  uint8_t op_of[OPCODE_SLOTS] = {};
  for (int op = 0; op < OPCODE_SLOTS; op++) op_of[op] = static_cast<uint8_t>(op);
#define QUILL_QUICK_OPCODE_ORIGINAL(name, original, b, c) op_of[OP_##name] = OP_##original;
  QUILL_QUICK_OPCODE_LIST(QUILL_QUICK_OPCODE_ORIGINAL)
#undef QUILL_QUICK_OPCODE_ORIGINAL
  OriginalOpcodes t{};
  for (int byte = 0; byte < 256; byte++) {
    int op = byte & 0x3F, a_bits = byte >> POS_A;
    bool quick_test = op >= OPCODE_COUNT && (op_of[op] == OP_EQ || op_of[op] == OP_LT || op_of[op] == OP_LE);
    if (quick_test) a_bits &= ~QUICK_BACK_JUMP_A_BIT;
    t.low_byte[byte] = static_cast<uint8_t>(op_of[op] | a_bits << POS_A);
  }
  return t;
}
constinit const OriginalOpcodes original_opcodes = make_original_opcodes();
