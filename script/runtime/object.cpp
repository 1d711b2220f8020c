// object.cpp — the small operations on values shared by the compiler, the virtual
// machine and the host API: raw equality, number conversions, the size-hint byte,
// floor of log2 and message formatting.
#include <bit>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/call.h"
#include "runtime/number_text.h"
#include "runtime/object.h"
#include "runtime/state.h"
#include "runtime/strings.h"
#include "runtime/vm.h"

const ScriptValue nil_object = {{nullptr}, LUA_TNIL};

const char *const type_names[11] = {
    "nil", "boolean", "userdata", "number", "string", "table",
    "function", "userdata", "thread", "proto", "upval",
};

bool raw_equal(const ScriptValue *a, const ScriptValue *b) {
  if (a->tag != b->tag) return false;
  switch (a->tag) {
    case LUA_TNIL: return true;
    case LUA_TNUMBER: return a->value.number == b->value.number;  // NaN != NaN, 0 == -0
    case LUA_TBOOLEAN: return a->value.boolean == b->value.boolean;
    case LUA_TLIGHTUSERDATA: return a->value.pointer == b->value.pointer;
    default: return a->value.object == b->value.object;
  }
}

// strtod reads decimal, hexadecimal, inf and nan numerals; when it stops at an x the
// text is read again as a 32-bit hexadecimal integer. Trailing white space is allowed.
bool text_to_number(const char *text, lua_Number *out) {
  char *end;
  lua_Number n = strtod(text, &end);
  if (end == text) return false;
  if (*end == 'x' || *end == 'X') {
    unsigned long u = strtoul(text, &end, 16);
    if (u > 0xFFFFFFFFul) u = 0xFFFFFFFFul;  // the 32-bit reading saturates
    n = static_cast<lua_Number>(u);
  }
  while (isspace(static_cast<unsigned char>(*end))) end++;
  if (*end != '\0') return false;
  *out = n;
  return true;
}

// The two-digit groups 00 to 99, for writing decimals two digits a step.
struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text() {
    for (int k = 0; k < 100; k++) {
      text[2 * k] = static_cast<char>('0' + k / 10);
      text[2 * k + 1] = static_cast<char>('0' + k % 10);
    }
  }
};
static constexpr DigitPairs digit_pairs;

// The digit count from the bit length: 1233 / 4096 is just above log10(2), so t is
// floor(log10) or one more, which the comparison with the power of ten corrects.
static inline int decimal_length32(uint32_t u) {
  static constexpr uint32_t powers[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                          1000000000};
  uint32_t v = u | 1;
  int t = (std::bit_width(v) * 1233) >> 12;
  return t - (v < powers[t]) + 1;
}

// Writes u in decimal at out (no terminator) from its last digit back, two at a
// time; 32-bit division by 100 is a multiplication. Returns the length.
static int write_decimal32(char *out, uint32_t u) {
  int len = decimal_length32(u);
  char *p = out + len;
  while (u >= 100) {
    uint32_t pair = u % 100;
    u /= 100;
    p -= 2;
    p[0] = digit_pairs.text[2 * pair];
    p[1] = digit_pairs.text[2 * pair + 1];
  }
  if (u >= 10) {
    p[-2] = digit_pairs.text[2 * u];
    p[-1] = digit_pairs.text[2 * u + 1];
  } else {
    p[-1] = static_cast<char>('0' + u);
  }
  return len;
}

// Integers beyond 32 bits (below 10^14 here): the high part, then eight digits.
static int write_decimal64(char *out, uint64_t u) {
  int len = write_decimal32(out, static_cast<uint32_t>(u / 100000000));
  uint32_t low = static_cast<uint32_t>(u % 100000000);
  for (int k = 7; k >= 0; k--) {
    out[len + k] = static_cast<char>('0' + low % 10);
    low /= 10;
  }
  return len + 8;
}

// An integer of at most 14 digits reads the same under "%.14g" as in plain decimal;
// writing it by hand skips the C library's floating-point formatting, which took a
// tenth of a run that builds keys such as "k" .. n. Minus zero keeps "%.14g" ("-0").
int format_number(char *buf, lua_Number n) {
  if (n > -1e14 && n < 1e14) {
    int64_t i = static_cast<int64_t>(n);
    if (static_cast<lua_Number>(i) == n && !(i == 0 && std::signbit(n))) {
      int len = 0;
      if (i < 0) buf[len++] = '-';
      uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      len += u <= UINT32_MAX ? write_decimal32(buf + len, static_cast<uint32_t>(u)) : write_decimal64(buf + len, u);
      buf[len] = '\0';
      return len;
    }
  }
  int len = print_float(buf, 32, 'g', 14, n);
  return len >= 0 ? len : snprintf(buf, 32, "%.14g", n);
}

void number_to_string(lua_State *L, ScriptValue *v) {
  char buf[32];
  int len = format_number(buf, v->value.number);
  set_string(v, intern_string(L, buf, static_cast<size_t>(len)));
}

// eeeeexxx: xxx when eeeee is 0, else (8 + xxx) * 2^(eeeee - 1).
int encode_size_hint(unsigned x) {
  uint64_t v = x;  // x + 1 must not wrap for the largest values
  int e = 0;
  while (v >= 16) {
    v = (v + 1) >> 1;
    e++;
  }
  if (v < 8) return static_cast<int>(v);
  return ((e + 1) << 3) | (static_cast<int>(v) - 8);
}

// The largest bytes would decode beyond an int (a loaded chunk may hold any byte);
// they saturate, and the allocation then fails with a clear error.
int decode_size_hint(int b) {
  int e = (b >> 3) & 31;
  if (e == 0) return b;
  int64_t v = static_cast<int64_t>((b & 7) + 8) << (e - 1);
  return v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}

// Bit length of each byte value, built at compile time.
struct BitLengthTable {
  uint8_t bits[256];
  constexpr BitLengthTable() : bits() {
    for (int i = 1; i < 256; i++) bits[i] = static_cast<uint8_t>(bits[i / 2] + 1);
  }
};
static constexpr BitLengthTable bit_length_table;

int floor_log2(unsigned x) {
  int l = -1;
  while (x >= 256) {
    l += 8;
    x >>= 8;
  }
  return l + bit_length_table.bits[x];
}

// ---- message formatting ------------------------------------------------------

static void push_text(lua_State *L, const char *bytes, size_t length) {
  StringObject *s = intern_string(L, bytes, length);
  ensure_stack(L, 1);
  set_string(L->top, s);
  L->top++;
}

static void push_number(lua_State *L, lua_Number n) {
  ensure_stack(L, 1);
  set_number(L->top, n);
  L->top++;
}

// Each literal run and each directive becomes one stack value; one concatenation
// then turns them (numbers included) into the result.
const char *format_message(lua_State *L, const char *format, va_list args) {
  ptrdiff_t first = L->top - L->base;
  int pieces = 0;
  const char *p = format;
  for (;;) {
    const char *e = strchr(p, '%');
    if (e == nullptr) break;
    push_text(L, p, static_cast<size_t>(e - p));
    pieces++;
    switch (e[1]) {
      case 's': {
        const char *s = va_arg(args, const char *);
        if (s == nullptr) s = "(null)";
        push_text(L, s, strlen(s));
        break;
      }
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        push_text(L, &c, 1);
        break;
      }
      case 'd':
        push_number(L, static_cast<lua_Number>(va_arg(args, int)));
        break;
      case 'f':
        push_number(L, va_arg(args, lua_Number));
        break;
      case 'p': {
        char buf[40];
        int len = snprintf(buf, sizeof buf, "%p", va_arg(args, void *));
        push_text(L, buf, static_cast<size_t>(len));
        break;
      }
      case '%':
        push_text(L, "%", 1);
        break;
      case '\0':
        // A lone percent sign at the very end stays as it is.
        push_text(L, "%", 1);
        pieces++;
        goto done;
      default:
        push_text(L, e, 2);
        break;
    }
    pieces++;
    p = e + 2;
  }
  push_text(L, p, strlen(p));
  pieces++;
done:
  if (pieces > 1) concatenate(L, pieces, static_cast<int>(L->top - L->base) - 1);
  L->top = L->base + first + 1;
  return string_bytes(as_string(L->top - 1));
}

const char *format_message_v(lua_State *L, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const char *s = format_message(L, format, args);
  va_end(args);
  return s;
}
