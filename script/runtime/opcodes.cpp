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
