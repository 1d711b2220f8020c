// Code generator: the instructions that running code cannot show — folding,
// constant sharing, register limits, LOADNIL merging, CONCAT chains, tail calls,
// SETLIST batches, test patching and jump distances.
#include <string>
#include <vector>

#include "compile_listing.h"

namespace {

using CodegenTest = CompileTest;

struct FoldCase {
  const char *source;
  const char *first;  // the first instruction of the main function
};

TEST_F(CodegenTest, ConstantFoldingFollowsTheTable) {
  const FoldCase cases[] = {
      {"x = 2 + 3", "LOADK 0 k1 ; 5"},
      {"x = 2 * 3 - 10", "LOADK 0 k1 ; -4"},
      {"x = 2 ^ 10", "LOADK 0 k1 ; 1024"},
      {"x = -7 % 3", "LOADK 0 k1 ; 2"},
      {"x = 7 / 2", "LOADK 0 k1 ; 3.5"},
      // division and modulo by zero stay instructions
      {"x = 1 / 0", "DIV 0 k2 k1 ; 1 0"},
      {"x = 0 / 0", "DIV 0 k1 k1 ; 0 0"},
      {"x = 5 % 0", "MOD 0 k2 k1 ; 5 0"},
      // a NaN result is not folded: inf - inf
      {"x = 1e300 * 1e300 - 1e300 * 1e300", "SUB 0 k1 k1 ; inf inf"},
      {"x = 5 & 3", "LOADK 0 k1 ; 1"},
      {"x = 5 | 3", "LOADK 0 k1 ; 7"},
      {"x = 5 ^^ 3", "LOADK 0 k1 ; 6"},
      {"x = 1 << 31", "LOADK 0 k1 ; 2147483648"},
      {"x = 1 << 32", "LOADK 0 k1 ; 1"},
      {"x = 1 << -1", "LOADK 0 k1 ; 2147483648"},
      {"x = -1 >> 28", "LOADK 0 k1 ; 15"},
      {"x = -8 >> 1", "LOADK 0 k1 ; 2147483644"},
      {"x = ~0", "LOADK 0 k1 ; 4294967295"},
      {"x = !0", "LOADK 0 k1 ; 4294967295"},
      {"x = -2.9 | 0", "LOADK 0 k1 ; 4294967294"},
      {"x = 4294967296 | 0", "LOADK 0 k1 ; 0"},
      {"x = 1e300 | 1", "LOADK 0 k1 ; 1"},  // out of 64-bit range: low bits 0
      {"x = - - 3", "LOADK 0 k1 ; 3"},
      {"x = #'abc'", "LOADK 0 k1 ; \"abc\""},  // LEN is never folded
  };
  for (const FoldCase &c : cases) {
    std::vector<std::string> main = code(c.source);
    ASSERT_FALSE(main.empty()) << c.source;
    EXPECT_EQ(main[0], c.first) << c.source;
  }
  EXPECT_TRUE(has_run(code("x = #'abc'"), {"LOADK 0 k1 ; \"abc\"", "LEN 0 0"}));
}

TEST_F(CodegenTest, ZeroAndNegativeZeroShareOneConstant) {
  std::vector<std::string> main = code("x = 0 y = -0");
  EXPECT_TRUE(has_run(main, {"LOADK 0 k1 ; 0", "SETGLOBAL 0 k0 ; \"x\"", "LOADK 0 k1 ; 0"}));
  std::string listing;
  ASSERT_EQ(compile("x = 0 y = -0", &listing), 0);
  EXPECT_NE(listing.find("3 constants"), std::string::npos) << listing;
}

TEST_F(CodegenTest, ConstantsAreSharedIncludingNilAndBooleans) {
  // "a" appears once; nil and true become RK constants of the comparisons.
  std::vector<std::string> main = code("local v; x = v == nil; y = v == true; z = 'a' .. 'a'");
  EXPECT_TRUE(has_run(main, {"EQ 1 0 k1 ; nil"}));
  EXPECT_TRUE(has_run(main, {"EQ 1 0 k3 ; true"}));
  EXPECT_TRUE(has_run(main, {"LOADK 1 k5 ; \"a\"", "LOADK 2 k5 ; \"a\""}));
}

TEST_F(CodegenTest, BitNotReadsARegister) {
  EXPECT_TRUE(has_run(code("local y; x = ~y"), {"BITNOT 1 0"}));
  EXPECT_TRUE(has_run(code("x = ~true"), {"LOADBOOL 0 1 0", "BITNOT 0 0"}));
  EXPECT_TRUE(has_run(code("x = -y"), {"GETGLOBAL 0 k1 ; \"y\"", "UNM 0 0"}));
}

TEST_F(CodegenTest, ConcatenationChainIsOneInstruction) {
  std::vector<std::string> main = code("x = a .. b .. c .. d");
  EXPECT_TRUE(has_run(main, {"GETGLOBAL 3 k4 ; \"d\"", "CONCAT 0 0 3", "SETGLOBAL 0 k0 ; \"x\""}));
  int concats = 0;
  for (const std::string &line : main) concats += line.rfind("CONCAT", 0) == 0;
  EXPECT_EQ(concats, 1);
  // a .. (b & c): the bitwise operator binds tighter
  EXPECT_TRUE(has_run(code("x = a .. b & c"), {"BITAND 1 1 2", "CONCAT 0 0 1"}));
}

TEST_F(CodegenTest, LoadNilMergesUnlessAJumpLandsThere) {
  EXPECT_EQ(code("local a, b, c"), std::vector<std::string>{"RETURN 0 1"});
  EXPECT_TRUE(has_run(code("f() local a, b, c"), {"CALL 0 1 1", "LOADNIL 0 2", "RETURN 0 1"}));
  // two declarations in a row share one LOADNIL
  EXPECT_TRUE(has_run(code("local x = f() local a local b, c"), {"CALL 0 1 2", "LOADNIL 1 3", "RETURN 0 1"}));
  // the end of the if is a jump target: the second LOADNIL must stay
  EXPECT_TRUE(has_run(code("local x = f() if x then local a end local b"),
                      {"LOADNIL 1 1", "LOADNIL 1 1", "RETURN 0 1"}));
}

TEST_F(CodegenTest, RegisterLimit) {
  auto call_with = [](int n) {
    std::string s = "f(";
    for (int i = 0; i < n; i++) s += (i ? ",1" : "1");
    return s + ")";
  };
  std::string out;
  EXPECT_EQ(compile(call_with(248), &out), 0) << out;  // f and 248 arguments: 249 registers
  EXPECT_EQ(error_of(call_with(249)), "t:1: function or expression too complex near '<eof>'");
}

TEST_F(CodegenTest, OnlyTheFirst256ConstantsAreOperands) {
  std::string src = "local a\n";
  for (int i = 0; i < 255; i++) src += "a = " + std::to_string(i) + "\n";
  std::vector<std::string> near_limit = code(src + "a = a + 1000");
  EXPECT_TRUE(has_run(near_limit, {"ADD 0 0 k255 ; 1000"}));
  std::vector<std::string> past = code(src + "a = 255\na = a + 1000");
  EXPECT_TRUE(has_run(past, {"LOADK 1 k256 ; 1000", "ADD 0 0 1"}));
}

TEST_F(CodegenTest, ReturnOfACallIsATailCall) {
  std::vector<std::string> main = code("return f(x)");
  EXPECT_TRUE(has_run(main, {"TAILCALL 0 2 0", "RETURN 0 0"}));
  // in parentheses it is one value, not a tail call
  EXPECT_TRUE(has_run(code("return (f(x))"), {"CALL 0 2 2", "RETURN 0 2"}));
  EXPECT_TRUE(has_run(code("return 1, f()"), {"CALL 1 1 0", "RETURN 0 0"}));
}

TEST_F(CodegenTest, TableConstructorBatchesAndHints) {
  EXPECT_TRUE(has_run(code("t = {1, 2, 3, x = 1, [2] = 5}"),
                      {"NEWTABLE 0 3 2", "LOADK 1 k1 ; 1", "LOADK 2 k2 ; 2", "LOADK 3 k3 ; 3",
                       "SETTABLE 0 k4 k1 ; \"x\" 1", "SETTABLE 0 k2 k5 ; 2 5", "SETLIST 0 3 1"}));
  EXPECT_TRUE(has_run(code("t = {f()}"), {"CALL 1 1 0", "SETLIST 0 0 1"}));
  EXPECT_TRUE(has_run(code("function g(...) return {1, ...} end", 1), {"NEWTABLE 1 1 0", "LOADK 2 k0 ; 1", "VARARG 3 0", "SETLIST 1 0 1"}));

  std::string big = "t = {";
  for (int i = 0; i < 25551; i++) big += (i ? ",0" : "0");
  std::vector<std::string> main = code(big + "}");
  EXPECT_TRUE(has_run(main, {"SETLIST 0 50 511", "LOADK 1 k1 ; 0"}));
  EXPECT_TRUE(has_run(main, {"SETLIST 0 1 0", "(batch) 512", "SETGLOBAL 0 k0 ; \"t\""}));
}

// The raw batch word after SETLIST C=0 is data. Batch 539 has the opcode bits of
// TESTSET and batch 546 those of SETLIST with C=0: a jump right after the first
// must not patch it as its test, and a real test after the second is still one.
TEST_F(CodegenTest, BatchWordsAreNeverTakenForTests) {
  auto zeros = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? ",0" : "0");
    return s;
  };
  const std::string items_539 = zeros(538 * 50 + 1);
  const char *const jumps_after[] = {
      "while true do local t = {%s} break end",
      "while x do local t = {%s} end",
      "if x then local t = {%s} else y() end",
  };
  // The last SETLIST and the two words after it.
  auto tail = [](const std::vector<std::string> &main) {
    size_t i = main.size();
    while (i > 0 && main[i - 1].rfind("SETLIST", 0) != 0) i--;
    return i > 0 && i + 2 <= main.size() ? std::vector<std::string>(main.begin() + (i - 1), main.begin() + (i + 2))
                                         : std::vector<std::string>{};
  };
  for (const char *form : jumps_after) {
    std::string src = form;
    src.replace(src.find("%s"), 2, items_539);
    std::vector<std::string> last = tail(code(src));
    ASSERT_EQ(last.size(), 3u) << form;
    EXPECT_EQ(last[1], "(batch) 539") << form;
    EXPECT_EQ(last[2].rfind("JMP", 0), 0u) << form;
  }
  std::vector<std::string> last = tail(code("local v = {" + zeros(545 * 50 + 1) + "} or y"));
  EXPECT_EQ(last, (std::vector<std::string>{"SETLIST 0 1 0", "(batch) 546", "TEST 0 0 1"}));
}

// Batch 16387 has the bits of LOADNIL 0 0: a LOADNIL of the next register right
// after it must be emitted, not merged into the batch word (which became 8404995).
TEST_F(CodegenTest, BatchWordsAreNeverMergedIntoLoadNil) {
  std::string src = "local t = {0";
  for (int i = 1; i < 16386 * 50 + 1; i++) src += ",0";
  std::vector<std::string> main = code(src + "} local a");
  EXPECT_TRUE(has_run(main, {"SETLIST 0 1 0", "(batch) 16387", "LOADNIL 1 1", "RETURN 0 1"}));
}

TEST_F(CodegenTest, TestSetKeepsOrDropsItsValue) {
  // the value of a is wanted in the local: TESTSET copies it on the way out
  EXPECT_TRUE(has_run(code("local l; l = a and b"), {"GETGLOBAL 1 k0 ; \"a\"", "TESTSET 0 1 0"}));
  // as a condition the value is not needed: a plain TEST
  EXPECT_TRUE(has_run(code("if a and b then x = 1 end"), {"TEST 0 0 0"}));
  // a comparison turned into a value needs the two LOADBOOLs
  EXPECT_TRUE(has_run(code("local l = a < b"), {"LT 1 0 1", "JMP 1 ; to 5", "LOADBOOL 0 0 1", "LOADBOOL 0 1 0"}));
  // not of a relocatable NOT operand: the NOT is dropped and TEST flipped
  EXPECT_TRUE(has_run(code("local l; if not l then x = 1 end"), {"TEST 0 0 1"}));
}

TEST_F(CodegenTest, ComparisonsSwapForGreater) {
  EXPECT_TRUE(has_run(code("local a, b; x = a > b"), {"LT 1 1 0"}));
  EXPECT_TRUE(has_run(code("local a, b; x = a >= b"), {"LE 1 1 0"}));
  EXPECT_TRUE(has_run(code("local a, b; x = a ~= b"), {"EQ 0 0 1"}));
}

TEST_F(CodegenTest, JumpTooLong) {
  std::string body;
  for (int i = 0; i < 66000; i++) body += "a = a + 1\n";  // two instructions each
  std::string out;
  EXPECT_EQ(compile("local a = 1 while a do\n" + body + "end", &out), 0) << out.substr(0, 200);
  std::string longer = body + body;
  EXPECT_EQ(error_of("local a = 1 while a do\n" + longer + "end"),
            "t:132002: control structure too long near 'end'");
}

TEST_F(CodegenTest, LinesOfCallsAndLoops) {
  std::string listing;
  ASSERT_EQ(compile("f(\n1,\n2)\nfor i = 1,\n2 do\nend", &listing), 0);
  EXPECT_NE(listing.find("[1]\tCALL"), std::string::npos) << listing;
  EXPECT_NE(listing.find("[4]\tFORLOOP"), std::string::npos) << listing;
}

}  // namespace
