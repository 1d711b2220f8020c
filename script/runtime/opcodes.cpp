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

// Identity below the specialised forms and past them; each form maps to its original.
static constexpr OriginalOpcodes make_original_opcodes() {
  OriginalOpcodes t{};
  for (int op = 0; op < OPCODE_SLOTS; op++) t.op[op] = static_cast<uint8_t>(op);
#define QUILL_QUICK_OPCODE_ORIGINAL(name, original, b, c) t.op[OP_##name] = OP_##original;
  QUILL_QUICK_OPCODE_LIST(QUILL_QUICK_OPCODE_ORIGINAL)
#undef QUILL_QUICK_OPCODE_ORIGINAL
  return t;
}
constinit const OriginalOpcodes original_opcodes = make_original_opcodes();
