// The small shared operations: size hints, log2, raw equality, number conversions
// and message formatting.
#include <cmath>
#include <cstdio>
#include <string>

#include "runtime/strings.h"
#include "test_state.h"

// Checks the runtime's small helpers, mostly by running tables of inputs and expected results
// through them. The tests of size hints, logarithms, raw equality and number conversion need no
// interpreter. The formatting tests do, because messages are built on the Lua stack and end up as
// interned strings, so they use the checking state fixture and pop each result themselves.
TEST(SizeHint, EncodeAndDecode) {
  // The expected values fit a byte with e in the upper five bits and m in the lower three, meaning
  // (8 + m) << (e - 1), or m itself when e is 0. For 17 the byte is 17, so e = 2, m = 1 and 9 << 1
  // = 18: counts round up.
  struct Case { unsigned x; int byte; int decoded; } cases[] = {
      {0, 0, 0},     {7, 7, 7},     {8, 8, 8},     {15, 15, 15},  {16, 16, 16},
      {17, 17, 18},  {18, 17, 18},  {31, 24, 32},  {32, 24, 32},  {1000, 64, 1024},
  };
  for (auto &c : cases) {
    EXPECT_EQ(encode_size_hint(c.x), c.byte) << c.x;
    EXPECT_EQ(decode_size_hint(c.byte), c.decoded) << c.x;
  }
  // Encoding never loses room and is monotonic.
  int previous = 0;
  // Tries each x up to 1000, where the rounding steps are small, then samples every 97th.
  for (unsigned x = 0; x < 200000; x += (x < 1000 ? 1 : 97)) {
    int b = encode_size_hint(x);
    ASSERT_LE(b, 255);
    ASSERT_GE(decode_size_hint(b), static_cast<int>(x)) << x;
    ASSERT_GE(decode_size_hint(b), previous) << x;
    previous = decode_size_hint(b);
  }
  // The extremes: the largest count still gets room, the largest byte does not wrap.
  EXPECT_EQ(decode_size_hint(encode_size_hint(0x7FFFFFFFu)), 0x7FFFFFFF);
  // No int exceeds 0x7FFFFFFF, so this demands exactly the clamped maximum.
  EXPECT_GE(decode_size_hint(encode_size_hint(0xFFFFFFFFu)), 0x7FFFFFFF);
  EXPECT_EQ(decode_size_hint(255), 0x7FFFFFFF);
  // Here e = 27 and m = 7, so 15 << 26 still fits an int and must come out unclamped.
  EXPECT_EQ(decode_size_hint(0xDF), 15 << 26);
}

TEST(FloorLog2, Cases) {
  struct Case { unsigned x; int want; } cases[] = {
      {0, -1}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {255, 7}, {256, 8}, {257, 8},
      {65535, 15}, {65536, 16}, {0x7FFFFFFFu, 30}, {0x80000000u, 31}, {0xFFFFFFFFu, 31},
  };
  for (auto &c : cases) EXPECT_EQ(floor_log2(c.x), c.want) << c.x;
  // Exact powers keep their exponent and one more moves up: 4 gives 2, 5 gives 3.
  struct Ceil { unsigned x; int want; } ceils[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1u << 26, 26}, {(1u << 26) + 1, 27}};
  for (auto &c : ceils) EXPECT_EQ(ceil_log2(c.x), c.want) << c.x;
}

TEST(RawEqual, Cases) {
  ScriptValue nan, zero, neg_zero, one, t, f, nil1, nil2, p1, p2;
  set_number(&nan, NAN);
  set_number(&zero, 0.0);
  set_number(&neg_zero, -0.0);
  set_number(&one, 1);
  set_boolean(&t, 1);
  set_boolean(&f, 0);
  set_nil(&nil1);
  set_nil(&nil2);
  // Only the addresses of a and b matter: they give two distinct pointers.
  int a, b;
  set_light_userdata(&p1, &a);
  set_light_userdata(&p2, &b);
  EXPECT_FALSE(raw_equal(&nan, &nan));
  EXPECT_TRUE(raw_equal(&zero, &neg_zero));
  EXPECT_TRUE(raw_equal(&nil1, &nil2));
  EXPECT_FALSE(raw_equal(&t, &f));
  EXPECT_TRUE(raw_equal(&t, &t));
  EXPECT_FALSE(raw_equal(&one, &t));  // different tags, same payload bits aside
  EXPECT_FALSE(raw_equal(&p1, &p2));
  EXPECT_TRUE(raw_equal(&p1, &p1));
  EXPECT_FALSE(raw_equal(&zero, &nil1));
  EXPECT_STREQ(type_names[LUA_TLIGHTUSERDATA], "userdata");
  EXPECT_STREQ(type_names[TAG_UPVALUE], "upval");
}

TEST(TextToNumber, Cases) {
  struct Case { const char *text; bool ok; double want; } cases[] = {
      {" 0x1A ", true, 26},     {"1e1", true, 10},       {"  -3.5\t\n", true, -3.5},
      {".5", true, 0.5},        {"5.", true, 5},         {"0XfF", true, 255},
      {"0xffffffff", true, 4294967295.0},               {"1E+2", true, 100},
      {"inf", true, INFINITY},  {"-Infinity", true, -INFINITY},
      {"", false, 0},           {"   ", false, 0},       {"10e", false, 0},
      {"1 2", false, 0},        {"0x", false, 0},        {"abc", false, 0},
      {"1e", false, 0},         {"12a", false, 0},       {"- 1", false, 0},
  };
  for (auto &c : cases) {
    // A start value that no case expects, so returning true without storing a number fails the
    // check below.
    lua_Number n = -999;
    EXPECT_EQ(text_to_number(c.text, &n), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(n, c.want) << '"' << c.text << '"';
    }
  }
  // Kept out of the table because NaN is unequal to itself and EXPECT_EQ would fail.
  lua_Number n;
  EXPECT_TRUE(text_to_number("nan", &n));
  EXPECT_TRUE(std::isnan(n));
}

TEST(FormatNumber, Cases) {
  // The expected texts have at most 14 significant digits, so the 15-digit integer loses its last
  // digit and switches to an exponent.
  struct Case { double n; const char *want; } cases[] = {
      {0, "0"}, {-0.0, "-0"}, {100, "100"}, {0.1, "0.1"}, {1e15, "1e+15"},
      {123456789012345.0, "1.2345678901234e+14"}, {-2.5, "-2.5"}, {1.0 / 3, "0.33333333333333"},
  };
  for (auto &c : cases) {
    char buf[32];
    int len = format_number(buf, c.n);
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(len, static_cast<int>(strlen(c.want)));
  }
}

class Formatting : public StateTest {
 protected:
  std::string format(const char *fmt, ...) {
    ScriptValue *before = L->top;
    va_list args;
    va_start(args, fmt);
    const char *s = format_message(L, fmt, args);
    va_end(args);
    EXPECT_EQ(L->top, before + 1) << fmt;  // exactly one value left
    EXPECT_EQ(L->top[-1].tag, LUA_TSTRING);
    // Copied before the pop, since afterwards the stack no longer keeps the string alive. Taking
    // the length from the string object also exposes a wrong stored length.
    std::string result(s, as_string(&L->top[-1])->length);
    EXPECT_EQ(s, string_bytes(as_string(&L->top[-1])));
    L->top--;
    return result;
  }
};

TEST_F(Formatting, Directives) {
  EXPECT_EQ(format("%d", 3), "3");
  EXPECT_EQ(format("%d", -42), "-42");
  EXPECT_EQ(format("%s", static_cast<const char *>(nullptr)), "(null)");
  EXPECT_EQ(format("%q"), "%q");
  EXPECT_EQ(format("100%%"), "100%");
  EXPECT_EQ(format("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(format("%f", 1.5), "1.5");
  EXPECT_EQ(format("plain"), "plain");
  EXPECT_EQ(format(""), "");
  EXPECT_EQ(format("trailing %"), "trailing %");
  EXPECT_EQ(format("%s:%d: %s", "chunk", 12, "bad thing"), "chunk:12: bad thing");
  int x;
  char want[40];
  // The text of %p depends on the C library, so the expected address is printed by the same
  // library.
  snprintf(want, sizeof want, "%p", static_cast<void *>(&x));
  EXPECT_EQ(format("at %p!", static_cast<void *>(&x)), std::string("at ") + want + "!");
}

TEST_F(Formatting, GrowsTheStackForManyPieces) {
  // More pieces than the free stack slots of a fresh frame.
  std::string fmt, want;
  // Thirty directives, each followed by a comma, give at least thirty pieces to hold.
  for (int i = 0; i < 30; i++) {
    fmt += "%d,";
  }
  const char *s = format_message_v(L, fmt.c_str(), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                   19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29);
  for (int i = 0; i < 30; i++) want += std::to_string(i) + ",";
  // s points into the string on the stack top, so it is compared before the pop.
  EXPECT_EQ(std::string(s), want);
  L->top--;
}

TEST_F(Formatting, NumberToStringInterns) {
  ScriptValue v;
  set_number(&v, 0.5);
  number_to_string(L, &v);
  ASSERT_EQ(v.tag, LUA_TSTRING);
  // Compares pointers, not text: interned strings with equal bytes are one object.
  EXPECT_EQ(as_string(&v), intern_cstring(L, "0.5"));
}
