// opcodes.h — the instruction word and the opcode list.
//
// The list below is the one definition of the instruction set: name and mode byte
// per opcode. The mode byte packs the format (bits 0-1), the usage of C (2-3) and
// of B or Bx (4-5), "writes A" (bit 6) and "is a test" (bit 7).
#pragma once

#include <cstdint>

#include "runtime/object.h"

#define QUILL_OPCODE_LIST(X) \
  X(MOVE, 0x60)              \
  X(LOADK, 0x71)             \
  X(LOADBOOL, 0x54)          \
  X(LOADNIL, 0x60)           \
  X(GETUPVAL, 0x50)          \
  X(GETGLOBAL, 0x71)         \
  X(GETTABLE, 0x6C)          \
  X(SETGLOBAL, 0x31)         \
  X(SETUPVAL, 0x10)          \
  X(SETTABLE, 0x3C)          \
  X(NEWTABLE, 0x54)          \
  X(SELF, 0x6C)              \
  X(ADD, 0x7C)               \
  X(SUB, 0x7C)               \
  X(MUL, 0x7C)               \
  X(DIV, 0x7C)               \
  X(MOD, 0x7C)               \
  X(POW, 0x7C)               \
  X(UNM, 0x60)               \
  X(NOT, 0x60)               \
  X(LEN, 0x60)               \
  X(CONCAT, 0x68)            \
  X(JMP, 0x22)               \
  X(EQ, 0xBC)                \
  X(LT, 0xBC)                \
  X(LE, 0xBC)                \
  X(TEST, 0xE4)              \
  X(TESTSET, 0xE4)           \
  X(CALL, 0x54)              \
  X(TAILCALL, 0x54)          \
  X(RETURN, 0x10)            \
  X(FORLOOP, 0x62)           \
  X(FORPREP, 0x62)           \
  X(TFORLOOP, 0x84)          \
  X(SETLIST, 0x14)           \
  X(CLOSE, 0x00)             \
  X(CLOSURE, 0x51)           \
  X(BITAND, 0x7C)            \
  X(BITOR, 0x7C)             \
  X(BITXOR, 0x7C)            \
  X(BITSHL, 0x7C)            \
  X(BITSHR, 0x7C)            \
  X(BITNOT, 0x60)            \
  X(VARARG, 0x50)

enum OpCode {
#define QUILL_OPCODE_ENUM(name, mode) OP_##name,
  QUILL_OPCODE_LIST(QUILL_OPCODE_ENUM)
#undef QUILL_OPCODE_ENUM
  OPCODE_COUNT
};
static_assert(OPCODE_COUNT == 44);

enum OpFormat { FORMAT_ABC = 0, FORMAT_ABX = 1, FORMAT_ASBX = 2 };
enum ArgUsage { ARG_NONE = 0, ARG_VALUE = 1, ARG_REGISTER = 2, ARG_RK = 3 };

extern const uint8_t opcode_modes[OPCODE_COUNT];
extern const char *const opcode_names[OPCODE_COUNT + 1];  // ends with an empty entry

static inline OpFormat op_format(int op) { return static_cast<OpFormat>(opcode_modes[op] & 3); }
static inline ArgUsage op_c_usage(int op) { return static_cast<ArgUsage>((opcode_modes[op] >> 2) & 3); }
static inline ArgUsage op_b_usage(int op) { return static_cast<ArgUsage>((opcode_modes[op] >> 4) & 3); }
static inline bool op_writes_a(int op) { return (opcode_modes[op] & 0x40) != 0; }
static inline bool op_is_test(int op) { return (opcode_modes[op] & 0x80) != 0; }

// Field layout: opcode 0-5, A 6-13, C 14-22, B 23-31, Bx 14-31.
constexpr int SIZE_OP = 6, SIZE_A = 8, SIZE_B = 9, SIZE_C = 9, SIZE_BX = 18;
constexpr int POS_OP = 0, POS_A = 6, POS_C = 14, POS_B = 23, POS_BX = 14;
constexpr int MAXARG_A = 255, MAXARG_B = 511, MAXARG_C = 511;
constexpr int MAXARG_BX = 262143;
constexpr int SBX_BIAS = 131071;  // MAXARG_SBX
constexpr int NO_REGISTER = 255;
constexpr int JUMP_NONE = -1;
constexpr int RK_CONSTANT_BIT = 256;
constexpr int MAX_RK_INDEX = 255;
constexpr int ITEMS_PER_FLUSH = 50;
constexpr int MAX_REGISTERS = 250;
constexpr int MAX_LOCALS = 200;
constexpr int MAX_UPVALUES = 60;

static inline OpCode get_op(Instruction i) { return static_cast<OpCode>(i & 0x3F); }
static inline int get_a(Instruction i) { return static_cast<int>((i >> POS_A) & 0xFF); }
static inline int get_b(Instruction i) { return static_cast<int>((i >> POS_B) & 0x1FF); }
static inline int get_c(Instruction i) { return static_cast<int>((i >> POS_C) & 0x1FF); }
static inline int get_bx(Instruction i) { return static_cast<int>(i >> POS_BX); }
static inline int get_sbx(Instruction i) { return get_bx(i) - SBX_BIAS; }

static inline void set_op(Instruction *i, int op) { *i = (*i & ~0x3Fu) | static_cast<Instruction>(op); }
static inline void set_a(Instruction *i, int a) { *i = (*i & ~(0xFFu << POS_A)) | (static_cast<Instruction>(a) << POS_A); }
static inline void set_b(Instruction *i, int b) { *i = (*i & ~(0x1FFu << POS_B)) | (static_cast<Instruction>(b) << POS_B); }
static inline void set_c(Instruction *i, int c) { *i = (*i & ~(0x1FFu << POS_C)) | (static_cast<Instruction>(c) << POS_C); }
static inline void set_bx(Instruction *i, int bx) { *i = (*i & 0x3FFFu) | (static_cast<Instruction>(bx) << POS_BX); }
static inline void set_sbx(Instruction *i, int sbx) { set_bx(i, sbx + SBX_BIAS); }

static inline Instruction make_abc(int op, int a, int b, int c) {
  return static_cast<Instruction>(op) | (static_cast<Instruction>(a) << POS_A) |
         (static_cast<Instruction>(b) << POS_B) | (static_cast<Instruction>(c) << POS_C);
}
static inline Instruction make_abx(int op, int a, int bx) {
  return static_cast<Instruction>(op) | (static_cast<Instruction>(a) << POS_A) | (static_cast<Instruction>(bx) << POS_BX);
}

static inline bool rk_is_constant(int x) { return (x & RK_CONSTANT_BIT) != 0; }
static inline int rk_index(int x) { return x & ~RK_CONSTANT_BIT; }
static inline int rk_as_constant(int k) { return k | RK_CONSTANT_BIT; }
