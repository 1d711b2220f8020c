// opcodes.h — the instruction word and the opcode list.
//
// The list below is the one definition of the instruction set: name, mode and effect
// per opcode. The VM's dispatch, the code generator, the listing and the code check
// of loaded chunks all read it. The mode byte packs the format (bits 0-1), the usage
// of C (2-3) and of B or Bx (4-5), "writes A" (bit 6) and "is a test" (bit 7).
#pragma once

#include <cstdint>

#include "runtime/object.h"

// One row per opcode, in opcode order: its name and its mode, the mode being the
// format, the kind of B (of Bx or sBx in the other formats), the kind of C, whether
// it writes A and whether it is a test (a JMP follows that it runs or skips); the
// comment says what it does. R(x) is register x, K(x) constant x, RK(x) a register
// or constant operand, U(x) upvalue x of the running closure. The comments are block
// comments because a line comment would swallow the rest of the macro.
#define QUILL_MODE(format, b, c, writes_a, test) \
  (FORMAT_##format | ARG_##c << 2 | ARG_##b << 4 | (writes_a) << 6 | (test) << 7)
#define QUILL_OPCODE_LIST(X)                                                                                             \
  X(MOVE,      QUILL_MODE(ABC,  REGISTER, NONE,     1, 0)) /* R(A) := R(B) */                                            \
  X(LOADK,     QUILL_MODE(ABX,  CONSTANT, NONE,     1, 0)) /* R(A) := K(Bx) */                                           \
  X(LOADBOOL,  QUILL_MODE(ABC,  VALUE,    VALUE,    1, 0)) /* R(A) := boolean B; if C ~= 0: skip next */                 \
  X(LOADNIL,   QUILL_MODE(ABC,  REGISTER, NONE,     1, 0)) /* R(A) .. R(B) := nil */                                     \
  X(GETUPVAL,  QUILL_MODE(ABC,  VALUE,    NONE,     1, 0)) /* R(A) := U(B) */                                            \
  X(GETGLOBAL, QUILL_MODE(ABX,  CONSTANT, NONE,     1, 0)) /* R(A) := environment[K(Bx)] */                              \
  X(GETTABLE,  QUILL_MODE(ABC,  REGISTER, RK,       1, 0)) /* R(A) := R(B)[RK(C)] */                                     \
  X(SETGLOBAL, QUILL_MODE(ABX,  CONSTANT, NONE,     0, 0)) /* environment[K(Bx)] := R(A) */                              \
  X(SETUPVAL,  QUILL_MODE(ABC,  VALUE,    NONE,     0, 0)) /* U(B) := R(A) */                                            \
  X(SETTABLE,  QUILL_MODE(ABC,  RK,       RK,       0, 0)) /* R(A)[RK(B)] := RK(C) */                                    \
  X(NEWTABLE,  QUILL_MODE(ABC,  VALUE,    VALUE,    1, 0)) /* R(A) := {} (B, C: array and hash size hints) */            \
  X(SELF,      QUILL_MODE(ABC,  REGISTER, RK,       1, 0)) /* R(A+1) := R(B); R(A) := R(B)[RK(C)] */                     \
  X(ADD,       QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) + RK(C) */                                   \
  X(SUB,       QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) - RK(C) */                                   \
  X(MUL,       QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) * RK(C) */                                   \
  X(DIV,       QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) / RK(C) */                                   \
  X(MOD,       QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) % RK(C) */                                   \
  X(POW,       QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) ^ RK(C) */                                   \
  X(UNM,       QUILL_MODE(ABC,  REGISTER, NONE,     1, 0)) /* R(A) := -R(B) */                                           \
  X(NOT,       QUILL_MODE(ABC,  REGISTER, NONE,     1, 0)) /* R(A) := not R(B) */                                        \
  X(LEN,       QUILL_MODE(ABC,  REGISTER, NONE,     1, 0)) /* R(A) := #R(B) */                                           \
  X(CONCAT,    QUILL_MODE(ABC,  REGISTER, REGISTER, 1, 0)) /* R(A) := R(B) .. ... .. R(C) */                             \
  X(JMP,       QUILL_MODE(ASBX, OFFSET,   NONE,     0, 0)) /* pc += sBx */                                               \
  X(EQ,        QUILL_MODE(ABC,  RK,       RK,       0, 1)) /* if (RK(B) == RK(C)) ~= A: skip next */                     \
  X(LT,        QUILL_MODE(ABC,  RK,       RK,       0, 1)) /* if (RK(B) < RK(C)) ~= A: skip next */                      \
  X(LE,        QUILL_MODE(ABC,  RK,       RK,       0, 1)) /* if (RK(B) <= RK(C)) ~= A: skip next */                     \
  X(TEST,      QUILL_MODE(ABC,  REGISTER, VALUE,    1, 1)) /* if truth(R(A)) ~= C: skip next */                          \
  X(TESTSET,   QUILL_MODE(ABC,  REGISTER, VALUE,    1, 1)) /* if truth(R(B)) == C: R(A) := R(B), else skip next */       \
  X(CALL,      QUILL_MODE(ABC,  VALUE,    VALUE,    1, 0)) /* R(A) .. R(A+C-2) := R(A)(R(A+1) .. R(A+B-1)) */            \
  X(TAILCALL,  QUILL_MODE(ABC,  VALUE,    VALUE,    1, 0)) /* return R(A)(R(A+1) .. R(A+B-1)), in this frame */          \
  X(RETURN,    QUILL_MODE(ABC,  VALUE,    NONE,     0, 0)) /* return R(A) .. R(A+B-2) */                                 \
  X(FORLOOP,   QUILL_MODE(ASBX, OFFSET,   NONE,     1, 0)) /* R(A) += R(A+2); if <= R(A+1): R(A+3) := R(A), pc += sBx */ \
  X(FORPREP,   QUILL_MODE(ASBX, OFFSET,   NONE,     1, 0)) /* R(A) -= R(A+2); pc += sBx */                               \
  X(TFORLOOP,  QUILL_MODE(ABC,  NONE,     VALUE,    0, 1)) /* R(A+3) .. R(A+2+C) := R(A)(R(A+1), R(A+2)) */              \
  X(SETLIST,   QUILL_MODE(ABC,  VALUE,    VALUE,    0, 0)) /* R(A)[(C-1)*50+i] := R(A+i), 1 <= i <= B */                 \
  X(CLOSE,     QUILL_MODE(ABC,  NONE,     NONE,     0, 0)) /* close the open upvalues of R(A) and above */               \
  X(CLOSURE,   QUILL_MODE(ABX,  VALUE,    NONE,     1, 0)) /* R(A) := closure of prototype Bx; see below */              \
  X(BITAND,    QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) & RK(C), 32 bits */                          \
  X(BITOR,     QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) | RK(C), 32 bits */                          \
  X(BITXOR,    QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) ^^ RK(C), 32 bits */                         \
  X(BITSHL,    QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) << (RK(C) & 31), 32 bits */                  \
  X(BITSHR,    QUILL_MODE(ABC,  RK,       RK,       1, 0)) /* R(A) := RK(B) >> (RK(C) & 31), 32 bits, logical */         \
  X(BITNOT,    QUILL_MODE(ABC,  REGISTER, NONE,     1, 0)) /* R(A) := ~R(B), 32 bits */                                  \
  X(VARARG,    QUILL_MODE(ABC,  VALUE,    NONE,     1, 0)) /* R(A) .. R(A+B-2) := extra arguments */
// Notes. FORLOOP compares with >= when the step R(A+2) is negative. B = 0 in CALL,
// RETURN, SETLIST and VARARG stands for "up to the stack top", C = 0 in CALL for "all
// results, the top set after them". TFORLOOP then sets R(A+2) := R(A+3) if R(A+3) is
// not nil, else skips next. SETLIST with C = 0 takes its batch number from the next
// word, which is not executed; a batch holds ITEMS_PER_FLUSH items. CLOSURE is
// followed by one word per upvalue of the new function, MOVE 0 B (the enclosing
// function's register B) or GETUPVAL 0 B (its upvalue B). Bitwise operands are taken
// as 32-bit integers (to_bit_integer), results unsigned.

enum OpCode {
#define QUILL_OPCODE_ENUM(name, mode) OP_##name,
  QUILL_OPCODE_LIST(QUILL_OPCODE_ENUM)
#undef QUILL_OPCODE_ENUM
  OPCODE_COUNT
};
static_assert(OPCODE_COUNT == 44);
// The opcode count as a preprocessor expression, for tables that #if must size.
#define QUILL_OPCODE_PLUS_ONE(name, mode) +1
#define QUILL_OPCODE_TOTAL (0 QUILL_OPCODE_LIST(QUILL_OPCODE_PLUS_ONE))
static_assert(QUILL_OPCODE_TOTAL == OPCODE_COUNT);

// Operand-specialised forms of the busiest instructions, chosen at load time by
// quicken_prototype (quicken.cpp) once a function's operand kinds are known: each
// saves the register-or-constant selection of its operands, and a number constant
// saves its tag test too. They live only in memory, in the opcode values after the
// list above: everything that reads code back (binary chunks, the listing, the
// variable names of error messages) sees them as the instruction they stand for,
// through original_instruction, and the code check refuses them in loaded chunks.
// Row: name, the instruction it stands for, the kind of B and of C (REGISTER,
// NUMBER or STRING: a register, a number constant, a string constant).
#define QUILL_QUICK_OPCODE_LIST(X)              \
  X(ADD_RR,      ADD,      REGISTER, REGISTER)  \
  X(ADD_RN,      ADD,      REGISTER, NUMBER)    \
  X(SUB_RR,      SUB,      REGISTER, REGISTER)  \
  X(SUB_RN,      SUB,      REGISTER, NUMBER)    \
  X(MUL_RR,      MUL,      REGISTER, REGISTER)  \
  X(MUL_RN,      MUL,      REGISTER, NUMBER)    \
  X(DIV_RR,      DIV,      REGISTER, REGISTER)  \
  X(DIV_RN,      DIV,      REGISTER, NUMBER)    \
  X(MOD_RN,      MOD,      REGISTER, NUMBER)    \
  X(EQ_RN,       EQ,       REGISTER, NUMBER)    \
  X(EQ_RS,       EQ,       REGISTER, STRING)    \
  X(LT_RR,       LT,       REGISTER, REGISTER)  \
  X(LT_RN,       LT,       REGISTER, NUMBER)    \
  X(LE_RR,       LE,       REGISTER, REGISTER)  \
  X(LE_RN,       LE,       REGISTER, NUMBER)    \
  X(GETTABLE_R,  GETTABLE, REGISTER, REGISTER)  \
  X(GETTABLE_S,  GETTABLE, REGISTER, STRING)    \
  X(SELF_S,      SELF,     REGISTER, STRING)    \
  X(SETTABLE_RR, SETTABLE, REGISTER, REGISTER)  \
  X(SETTABLE_SR, SETTABLE, STRING,   REGISTER)

enum QuickOpCode {
  QUICK_OPCODE_FIRST = OPCODE_COUNT - 1,
#define QUILL_QUICK_OPCODE_ENUM(name, original, b, c) OP_##name,
  QUILL_QUICK_OPCODE_LIST(QUILL_QUICK_OPCODE_ENUM)
#undef QUILL_QUICK_OPCODE_ENUM
  QUICK_OPCODE_END
};
// Every value of the 6-bit opcode field is taken by at most one handler.
constexpr int OPCODE_SLOTS = 64;
static_assert(QUICK_OPCODE_END <= OPCODE_SLOTS);
#define QUILL_QUICK_OPCODE_PLUS_ONE(name, original, b, c) +1
#define QUILL_QUICK_OPCODE_TOTAL (0 QUILL_QUICK_OPCODE_LIST(QUILL_QUICK_OPCODE_PLUS_ONE))
static_assert(QUILL_OPCODE_TOTAL + QUILL_QUICK_OPCODE_TOTAL == QUICK_OPCODE_END);
constexpr int QUICK_FORM_COUNT = QUILL_QUICK_OPCODE_TOTAL;

enum OpFormat { FORMAT_ABC = 0, FORMAT_ABX = 1, FORMAT_ASBX = 2 };
// In the Bx and sBx formats RK means a constant index and REGISTER a jump offset;
// the table spells those two CONSTANT and OFFSET.
enum ArgUsage {
  ARG_NONE = 0, ARG_VALUE = 1, ARG_REGISTER = 2, ARG_RK = 3,
  ARG_CONSTANT = ARG_RK, ARG_OFFSET = ARG_REGISTER
};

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

// A specialised test (an EQ, LT or LE form) has A = 0 or 1 as compiled; in memory
// A's next bit says that the JMP after it goes backward, so that only such a jump
// reloads the dispatch table (vm.cpp, TEST_FORM).
constexpr int QUICK_BACK_JUMP_A_BIT = 2;

// The instruction a word stands for: a specialised form becomes its original (a
// test's A without QUICK_BACK_JUMP_A_BIT), anything else (a plain instruction, an
// unused opcode value) stays as it is. Indexed by the word's low byte, the opcode
// and the two low bits of A.
struct OriginalOpcodes {
  uint8_t low_byte[256];
};
extern const OriginalOpcodes original_opcodes;
static inline Instruction original_instruction(Instruction i) {
  return (i & ~0xFFu) | original_opcodes.low_byte[i & 0xFF];
}

static inline bool rk_is_constant(int x) { return (x & RK_CONSTANT_BIT) != 0; }
static inline int rk_index(int x) { return x & ~RK_CONSTANT_BIT; }
static inline int rk_as_constant(int k) { return k | RK_CONSTANT_BIT; }
