// Parser: exact compile-error messages with their chunk ids, the compile-time
// limits, nesting that must end in an error instead of a native stack overflow,
// and the code of the dialect's statements where running it cannot show the fault.
#include <string>
#include <vector>

#include "compile_listing.h"

namespace {

using ParserTest = CompileTest;

struct ErrorCase {
  const char *source;
  const char *message;
};

TEST_F(ParserTest, SyntaxErrorMessages) {
  const ErrorCase cases[] = {
      {"x = 1 +", "t:1: unexpected symbol near '<eof>'"},
      {"x = }", "t:1: unexpected symbol near '}'"},
      {"x = a ~ b", "t:1: unexpected symbol near '~'"},
      {"x = \\", "t:1: unexpected symbol near '\\'"},
      {"if x then", "t:1: 'end' expected near '<eof>'"},
      {"while x do\ny()\n", "t:3: 'end' expected (to close 'while' at line 1) near '<eof>'"},
      {"t = {\n1, 2", "t:2: '}' expected (to close '{' at line 1) near '<eof>'"},
      {"f(1\n,2", "t:2: ')' expected (to close '(' at line 1) near '<eof>'"},
      {"repeat x = 1", "t:1: 'until' expected near '<eof>'"},
      {"x = 1 return 1 x = 2", "t:1: '<eof>' expected near 'x'"},
      {"local 1", "t:1: '<name>' expected near '1'"},
      {"for a b", "t:1: '=' or 'in' expected near 'b'"},
      {"for i = 1 do end", "t:1: ',' expected near 'do'"},
      {"function f(a,\n1) end", "t:2: <name> or '...' expected near '1'"},
      {"function f() return ... end", "t:1: cannot use '...' outside a vararg function near '...'"},
      {"x = do return ... end", "t:1: cannot use '...' outside a vararg function near '...'"},
      {"a.b:c", "t:1: function arguments expected near '<eof>'"},
      {"f\n(g)", "t:2: ambiguous syntax (function call x new statement) near '('"},
      {"x, f() = 1, 2", "t:1: syntax error near '='"},
      {"(a) = 1", "t:1: syntax error near '='"},
      {"a + 1 = 2", "t:1: '=' expected near '+'"},
      {"f() = 1", "t:1: unexpected symbol near '='"},  // a call statement, then "="
      // an interpolation never closed: the tokens alone would form a valid chunk
      {"x = \"a\\$x", "t:1: unfinished string near '<eof>'"},
      {"f(\"a\\$x)\ny()", "t:2: unfinished string near '<eof>'"},
  };
  for (const ErrorCase &c : cases) EXPECT_EQ(error_of(c.source), c.message) << c.source;
}

TEST_F(ParserTest, LoopExitErrors) {
  const ErrorCase cases[] = {
      {"break", "t:1: no loop to break near '<eof>'"},
      {"while 1 do break 0 end", "t:1: no loop to break near 'end'"},
      {"while 1 do break -1 end", "t:1: 'end' expected near '-'"},  // no count: break 1, then "-"
      {"while 1 do while 2 do break 3 end end", "t:1: no loop to break near 'end'"},
      {"while 1 do local f = function() break end end", "t:1: no loop to break near 'end'"},
      {"continue", "t:1: no loop to continue near '<eof>'"},
      {"while 1 do local function f() continue end end", "t:1: no loop to continue near 'end'"},
      {"while 1 do local f = do continue end end", "t:1: no loop to continue near 'end'"},
      // continue and break must end their block
      {"while x do continue; x = 1 end", "t:1: 'end' expected near 'x'"},
      {"while x do\ncontinue\nx = 1 end", "t:3: 'end' expected (to close 'while' at line 1) near 'x'"},
      {"for i = 1, 2 do break 1 y() end", "t:1: 'end' expected near 'y'"},
      // a repeat's continue lands on the condition: it must not read a local the
      // continue skipped, at the first such continue's line
      {"repeat\n  if a then continue end\n  local x = 1\nuntil x", "t:2: continue jumps into the scope of local 'x'"},
      {"repeat do local z if z then continue end end local w until w", "t:1: continue jumps into the scope of local 'w'"},
      {"repeat if a then continue end local y until (function() return y end)()",
       "t:1: continue jumps into the scope of local 'y'"},
      {"repeat if a then continue end\nlocal p, q if b then continue end\nlocal r until q or r",
       "t:1: continue jumps into the scope of local 'q'"},
  };
  for (const ErrorCase &c : cases) EXPECT_EQ(error_of(c.source), c.message) << c.source;
  std::string out;
  EXPECT_EQ(compile("for i=1,3 do for j=1,3 do if j==2 then break 2 end end end", &out), 0) << out;
  EXPECT_EQ(compile("while a do repeat break 2.9 until b end", &out), 0) << out;  // 2.9 counts as 2
  // A later local the condition does not read, or one declared before the continue
  EXPECT_EQ(compile("repeat if a then continue end local y = 1 f(y) until b", &out), 0) << out;
  EXPECT_EQ(compile("repeat local a = f() if a then continue end local b until a", &out), 0) << out;
  EXPECT_EQ(compile("repeat local a if a then break end local b until b", &out), 0) << out;
}

TEST_F(ParserTest, PseudoVariableErrors) {
  const char *const sources[] = {
      "local y = $",   "f($)",    "x = $2",         "x = $0 + $1 + $3 + 1", "$ = 1",
      "$.x = 1",       "return $", "x = function() return $ end", "x = do return $ end",
      "x, y = 1, $3",  "x = $99999999999",
  };
  for (const char *s : sources)
    EXPECT_EQ(error_of(s), "t:1: pseudo-variable out of range or not in assignment near '$'") << s;
  std::string out;
  EXPECT_EQ(compile("a, $1[1] = 1, 2", &out), 0) << out;  // the first target while parsing the second
  EXPECT_EQ(compile("a, b = $2, $", &out), 0) << out;
}

TEST_F(ParserTest, PseudoVariableReadsAnIndexedTargetOnce) {
  std::vector<std::string> main = code("t[i] = $ .. s");
  EXPECT_TRUE(has_run(main, {"GETTABLE 2 0 1", "GETGLOBAL 3 k2 ; \"s\"", "CONCAT 2 2 3", "SETTABLE 0 1 2"}));
  int reads = 0;
  for (const std::string &line : main) reads += line.rfind("GETTABLE", 0) == 0;
  EXPECT_EQ(reads, 1);
  // a swap reads both globals before either store
  EXPECT_EQ(code("a, b = $2, $1"),
            (std::vector<std::string>{"GETGLOBAL 0 k1 ; \"b\"", "GETGLOBAL 1 k0 ; \"a\"", "SETGLOBAL 1 k1 ; \"b\"",
                                      "SETGLOBAL 0 k0 ; \"a\"", "RETURN 0 1"}));
}

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

std::string numbered(const char *prefix, int n, const char *separator) {
  std::string r;
  for (int i = 0; i < n; i++) r += (i ? separator : "") + std::string(prefix) + std::to_string(i);
  return r;
}

TEST_F(ParserTest, LocalAndUpvalueLimits) {
  std::string out;
  EXPECT_EQ(compile("local " + numbered("a", 200, ","), &out), 0) << out;
  EXPECT_EQ(error_of("local " + numbered("a", 201, ",")), "t:1: main function has more than 200 local variables");
  EXPECT_EQ(error_of("function f()\nlocal " + numbered("a", 120, ",") + "\nlocal " + numbered("b", 81, ",") + " end"),
            "t:3: function at line 1 has more than 200 local variables");
  // locals of closed blocks do not count
  EXPECT_EQ(compile(repeat("do local " + numbered("a", 150, ",") + " end\n", 3), &out), 0) << out;

  std::string decls = "local " + numbered("u", 60, ",") + "\n";
  EXPECT_EQ(compile(decls + "function f() return " + numbered("u", 60, "+") + " end", &out), 0) << out;
  std::string more = "local " + numbered("u", 61, ",") + "\n";
  EXPECT_EQ(error_of(more + "function f() return " + numbered("u", 61, "+") + " end"),
            "t:2: function at line 2 has more than 60 upvalues");
  // the same upvalue used twice is one entry
  EXPECT_EQ(compile(decls + "function f() return " + numbered("u", 60, "+") + " + u0 + u59 end", &out), 0) << out;
}

TEST_F(ParserTest, AssignmentAndRecordLimits) {
  std::string error = error_of(numbered("a", 300, ",") + " = 1");
  EXPECT_NE(error.find("t:1: main function has more than "), std::string::npos) << error;
  EXPECT_NE(error.find(" variables in assignment"), std::string::npos) << error;
  std::string out;
  EXPECT_EQ(compile(numbered("a", 150, ",") + " = 1", &out), 0) << out;

  std::string many_blocks = repeat("do local a end ", 32768);
  EXPECT_EQ(error_of(many_blocks), "too many local variables");
}

TEST_F(ParserTest, DeepNestingEndsInTheSyntaxLevelError) {
  const std::string deep[] = {
      "x = " + repeat("(", 300) + "1" + repeat(")", 300),
      "x = " + repeat("{", 300) + repeat("}", 300),
      "x = " + repeat("- ", 300) + "1",
      "x = " + repeat("not ", 300) + "1",
      "x = " + repeat("a .. ", 300) + "a",
      "x = " + repeat("2 ^ ", 300) + "2",
      "x = " + repeat("f(", 300) + repeat(")", 300),
      repeat("do ", 300) + repeat("end ", 300),
      repeat("if x then ", 300) + repeat("end ", 300),
      repeat("while x do ", 300) + repeat("end ", 300),
      repeat("function f() ", 300) + repeat("end ", 300),
      "x = " + repeat("do ", 300) + repeat("end ", 300),
      "x = " + repeat("{", 200000),  // must not exhaust the native stack
      repeat("x = function() ", 100000),
  };
  for (const std::string &s : deep)
    EXPECT_EQ(error_of(s), "t:1: chunk has too many syntax levels") << s.substr(0, 40);
  std::string out;
  EXPECT_EQ(compile("x = " + repeat("(", 90) + "1" + repeat(")", 90), &out), 0) << out;
  EXPECT_EQ(compile(repeat("do ", 90) + repeat("end ", 90), &out), 0) << out;
}

TEST_F(ParserTest, ConstantTableOverflow) {
  std::string src;
  src.reserve(262144 * 14);
  for (int i = 0; i < 262144; i++) src += "x=" + std::to_string(i) + "\n";
  std::string error = error_of(src);
  EXPECT_EQ(error, "constant table overflow");
}

TEST_F(ParserTest, ContinueAndBreakCloseCapturedLocals) {
  // the body's local is captured: continue must close it before jumping
  std::vector<std::string> captured = code("while x do local a = 1 f = function() return a end continue end");
  EXPECT_TRUE(has_run(captured, {"SETGLOBAL 1 k2 ; \"f\"", "CLOSE 0", "JMP -9 ; to 0"}));
  std::vector<std::string> plain = code("while x do local a = 1 continue end");
  for (const std::string &line : plain) EXPECT_NE(line.rfind("CLOSE", 0), 0u) << join(plain);
  // break 2 out of an inner loop whose outer body captured: one CLOSE to the outer level
  std::vector<std::string> outer = code(
      "local z while x do local a f = function() return a end while y do break 2 end end");
  EXPECT_TRUE(has_run(outer, {"CLOSE 1"}));
  // repeat with a captured body local closes on both ways out of the condition
  std::vector<std::string> rep = code("repeat local a = 1 f = function() return a end until a");
  int closes = 0;
  for (const std::string &line : rep) closes += line.rfind("CLOSE 0", 0) == 0;
  EXPECT_EQ(closes, 2) << join(rep);
}

TEST_F(ParserTest, ContinueTargets) {
  // numeric for: continue lands on the FORLOOP
  std::vector<std::string> num = code("for i = 1, 3 do if i then continue end f() end");
  EXPECT_TRUE(has_run(num, {"JMP 2 ; to 9", "GETGLOBAL 4 k2 ; \"f\"", "CALL 4 1 1", "FORLOOP 0 -6 ; to 4"}));
  // repeat: continue evaluates the until condition
  std::vector<std::string> rep = code("repeat if a then continue end f() until b");
  EXPECT_TRUE(has_run(rep, {"JMP 2 ; to 6", "GETGLOBAL 0 k1 ; \"f\"", "CALL 0 1 1", "GETGLOBAL 0 k2 ; \"b\""}));
}

TEST_F(ParserTest, FunctionRecords) {
  std::string listing;
  ASSERT_EQ(compile("local function f(a, b, ...) return arg end\nfunction t:m(x)\nend\ng = do\nend", &listing), 0);
  // f: 2 fixed parameters and the arg table; m: self and x; the do literal starts
  // on the line the lexer reached after consuming the "do"
  EXPECT_NE(listing.find("function <t:1,1>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("2 params, vararg 7, 3 slots"), std::string::npos) << listing;
  EXPECT_NE(listing.find("function <t:2,3>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("2 params, vararg 0"), std::string::npos) << listing;
  EXPECT_NE(listing.find("function <t:5,5>"), std::string::npos) << listing;
  // using ... drops the need for the arg table
  ASSERT_EQ(compile("function f(...) return ... end", &listing), 0);
  EXPECT_NE(listing.find("0 params, vararg 3"), std::string::npos) << listing;
}

TEST_F(ParserTest, MemoryErrorsAtEveryAllocationAreClean) {
  const std::string src =
      "local a, b = 1, 'two'\n"
      "function t.m(self, ...) local x = {1, 2, k = 3, ...} return x, #arg end\n"
      "for i = 1, 10 do if i % 2 == 0 then continue end b = b .. i end\n"
      "local f = do return a + 1 end x, t[1] = $ + 1, \"s\\$a\\e\"\n"
      "while a < 5 do a = a + 1 local c = function() return a end end\n";
  std::string out;
  ASSERT_EQ(compile(src, &out), 0) << out;
  int failures = 0;
  bool finished = false;
  for (long k = 1; k < 2000 && !finished; k++) {
    alloc.fail_at = alloc.calls + k;
    int status = compile(src, &out);
    alloc.fail_at = -1;
    finished = status == 0;  // k is past the compiler's last allocation
    if (!finished) {
      EXPECT_EQ(status, LUA_ERRMEM) << "allocation " << k << ": " << out;
    }
    failures += !finished;
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(failures, 20);
  // the state still compiles after all of that; TearDown checks that nothing leaked
  EXPECT_EQ(compile(src, &out), 0) << out;
}

}  // namespace
