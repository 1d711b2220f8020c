// Instruction words: field encoding, the opcode list's mode bytes and names.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/opcodes.h"

// Packs operands into instruction words, reads them back, then checks each opcode's properties
// against expectations written out here. Eighteen bits of a word serve either as two 9-bit fields,
// B and C, or as one number Bx, which sBx reads as signed by means of a bias. The tests share no
// state and run in any order. Adding or moving an opcode means updating the numbers and lists in
// the last test.
TEST(Instructions, FieldsRoundTrip) {
  struct Case { int op, a, b, c; } cases[] = {
      {OP_MOVE, 0, 0, 0}, {OP_ADD, 255, 511, 511}, {OP_CALL, 1, 2, 0}, {OP_VARARG, 200, 0, 3},
      {OP_EQ, 1, 256 + 255, 17}, {OP_SETLIST, 7, 50, 511},
  };
  for (auto &c : cases) {
    Instruction i = make_abc(c.op, c.a, c.b, c.c);
    EXPECT_EQ(get_op(i), c.op);
    EXPECT_EQ(get_a(i), c.a);
    EXPECT_EQ(get_b(i), c.b);
    EXPECT_EQ(get_c(i), c.c);
    // For the OP_EQ case this is 511 * 512 + 17 = 261649.
    EXPECT_EQ(get_bx(i), (c.b << 9) | c.c);  // C holds the low bits of Bx
  }
  // 511 fills C and 512 is the lowest bit of B, so the pair straddles the border between the two
  // fields.
  int bxs[] = {0, 1, 511, 512, MAXARG_BX};
  for (int bx : bxs) {
    Instruction i = make_abx(OP_LOADK, 255, bx);
    EXPECT_EQ(get_op(i), OP_LOADK);
    EXPECT_EQ(get_a(i), 255);
    EXPECT_EQ(get_bx(i), bx);
  }
  // Both ends of the range: -131071 is stored as 0 and 131072 as 262143, the largest 18-bit value.
  int sbxs[] = {-131071, -1, 0, 1, 131072};
  for (int sbx : sbxs) {
    Instruction i = make_abx(OP_JMP, 0, 0);
    set_sbx(&i, sbx);
    EXPECT_EQ(get_sbx(i), sbx);
    EXPECT_EQ(get_op(i), OP_JMP);
  }
}

TEST(Instructions, SettersTouchOnlyTheirField) {
  // Alternating bits; the setters then flip every bit of A, B and C, so a mask that is too wide or
  // too narrow shows in the whole-word comparison.
  Instruction i = make_abc(OP_SETTABLE, 0xAA, 0x155, 0x0AA);
  set_a(&i, 0x55);
  set_b(&i, 0x0AA);
  set_c(&i, 0x155);
  set_op(&i, OP_SELF);
  EXPECT_EQ(i, make_abc(OP_SELF, 0x55, 0x0AA, 0x155));
  set_bx(&i, 3);
  EXPECT_EQ(get_a(i), 0x55);
  EXPECT_EQ(get_op(i), OP_SELF);
  EXPECT_EQ(get_bx(i), 3);
}

TEST(Instructions, JumpWithoutTargetWord) {
  Instruction i = make_abx(OP_JMP, 0, JUMP_NONE + SBX_BIAS);
  // Bx is 131070, one below the bias, so JUMP_NONE is -1; 131070 << 14 plus opcode 22 gives this
  // word.
  EXPECT_EQ(i, 0x7FFF8016u);
  EXPECT_EQ(get_sbx(i), JUMP_NONE);
}

TEST(Instructions, RegisterOrConstantOperand) {
  // Adding 256 marks a constant: 255 becomes 511, while plain 255 remains a register.
  EXPECT_EQ(rk_as_constant(255), 511);
  EXPECT_TRUE(rk_is_constant(511));
  EXPECT_EQ(rk_index(511), 255);
  EXPECT_FALSE(rk_is_constant(255));
  EXPECT_EQ(rk_index(17), 17);
  for (int k = 0; k <= MAX_RK_INDEX; k++) {
    ASSERT_LE(rk_as_constant(k), MAXARG_C);
    ASSERT_TRUE(rk_is_constant(rk_as_constant(k)));
    ASSERT_EQ(rk_index(rk_as_constant(k)), k);
  }
}

TEST(Opcodes, NumbersNamesAndModes) {
  EXPECT_EQ(OP_CLOSURE, 36);
  EXPECT_EQ(OP_BITAND, 37);
  EXPECT_EQ(OP_BITNOT, 42);
  EXPECT_EQ(OP_VARARG, 43);
  EXPECT_STREQ(opcode_names[OP_MOVE], "MOVE");
  EXPECT_STREQ(opcode_names[OP_BITSHR], "BITSHR");
  EXPECT_STREQ(opcode_names[OP_VARARG], "VARARG");
  EXPECT_STREQ(opcode_names[OPCODE_COUNT], "");

  for (int op = 0; op < OPCODE_COUNT; op++) {
    bool test = op == OP_EQ || op == OP_LT || op == OP_LE || op == OP_TEST || op == OP_TESTSET || op == OP_TFORLOOP;
    EXPECT_EQ(op_is_test(op), test) << opcode_names[op];
    OpFormat want = FORMAT_ABC;
    // Opcodes not listed here or in the next line must be FORMAT_ABC.
    if (op == OP_LOADK || op == OP_GETGLOBAL || op == OP_SETGLOBAL || op == OP_CLOSURE) want = FORMAT_ABX;
    if (op == OP_JMP || op == OP_FORLOOP || op == OP_FORPREP) want = FORMAT_ASBX;
    EXPECT_EQ(op_format(op), want) << opcode_names[op];
  }
  struct Case { int op; ArgUsage b, c; bool writes_a; } cases[] = {
      {OP_MOVE, ARG_REGISTER, ARG_NONE, true},   {OP_LOADK, ARG_RK, ARG_NONE, true},
      {OP_GETTABLE, ARG_REGISTER, ARG_RK, true},  {OP_SETTABLE, ARG_RK, ARG_RK, false},
      {OP_JMP, ARG_REGISTER, ARG_NONE, false},    {OP_TEST, ARG_REGISTER, ARG_VALUE, true},
      {OP_TFORLOOP, ARG_NONE, ARG_VALUE, false},  {OP_CLOSE, ARG_NONE, ARG_NONE, false},
      {OP_CLOSURE, ARG_VALUE, ARG_NONE, true},    {OP_BITXOR, ARG_RK, ARG_RK, true},
      {OP_VARARG, ARG_VALUE, ARG_NONE, true},     {OP_SETUPVAL, ARG_VALUE, ARG_NONE, false},
  };
  for (auto &c : cases) {
    EXPECT_EQ(op_b_usage(c.op), c.b) << opcode_names[c.op];
    EXPECT_EQ(op_c_usage(c.op), c.c) << opcode_names[c.op];
    EXPECT_EQ(op_writes_a(c.op), c.writes_a) << opcode_names[c.op];
  }
}
