// strings.cpp — fuzz target: string.find, match, gmatch, gsub and format with fuzzed
// patterns, subjects, replacements and format arguments.
//
// Input: byte 0 picks the function (low three bits) and its options (the others),
// byte 1 is the start position; the rest is split at zero bytes into the pattern
// (or format), the subject (or the format's argument bytes) and the replacement.
// Plain searches are checked against a direct byte search.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_state.h"

struct Slice {
  const char *bytes;
  size_t size;
};

// The bytes up to the next zero byte (or the end); *rest moves past it.
static Slice take_field(Slice *rest) {
  const char *zero = static_cast<const char *>(memchr(rest->bytes, 0, rest->size));
  size_t n = zero ? static_cast<size_t>(zero - rest->bytes) : rest->size;
  Slice field = {rest->bytes, n};
  size_t used = zero ? n + 1 : n;
  rest->bytes += used;
  rest->size -= used;
  return field;
}

// Backtracking costs up to about length^(quantifiers + 1) steps; inputs past a few
// million steps only measure the matcher's known worst case, not its correctness.
static bool affordable(Slice pattern, Slice subject) {
  int quantifiers = 0;
  for (size_t i = 0; i < pattern.size; i++)
    if (strchr("*+-?", pattern.bytes[i]) != nullptr && pattern.bytes[i] != 0) quantifiers++;
  double steps = pow(static_cast<double>(subject.size) + 2, quantifiers + 1);
  return steps < 2e7;
}

// The start position as find normalises it: from the end when negative, clamped to
// 1 .. length + 1.
static size_t normalised_init(int init, size_t length) {
  long n = init < 0 ? static_cast<long>(length) + init + 1 : init;
  if (n < 1) n = 1;
  if (n > static_cast<long>(length) + 1) n = static_cast<long>(length) + 1;
  return static_cast<size_t>(n);
}

static void check_plain_find(lua_State *L, Slice subject, Slice pattern, size_t init) {
  long want = 0;
  for (size_t i = init - 1; i + pattern.size <= subject.size; i++) {
    if (memcmp(subject.bytes + i, pattern.bytes, pattern.size) == 0) {
      want = static_cast<long>(i) + 1;
      break;
    }
  }
  if (want == 0) {
    if (!lua_isnil(L, 1)) fuzz_fail("plain find found what is not there");
    return;
  }
  if (lua_tonumber(L, 1) != want || lua_tonumber(L, 2) != want + static_cast<long>(pattern.size) - 1)
    fuzz_fail("plain find gave wrong positions");
}

static int replacement_function(lua_State *L) {
  // Keeps the match (false), or returns its first capture twice joined.
  if (lua_gettop(L) == 0 || lua_type(L, 1) != LUA_TSTRING) {
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 1);
  lua_concat(L, 2);
  return 1;
}

static void push_replacement(lua_State *L, unsigned kind, Slice repl) {
  switch (kind % 3) {
    case 0:
      lua_pushlstring(L, repl.bytes, repl.size);
      break;
    case 1:
      lua_createtable(L, 0, 2);
      lua_pushlstring(L, repl.bytes, repl.size);
      lua_setfield(L, -2, "a");
      lua_pushboolean(L, 1);
      lua_setfield(L, -2, "b");  // not a string: "invalid replacement value"
      break;
    default:
      lua_pushcfunction(L, replacement_function);
      break;
  }
}

// Format arguments: each leading byte picks a kind, the bytes after it give the value.
static int push_format_arguments(lua_State *L, Slice bytes) {
  int count = 0;
  size_t i = 0;
  while (i < bytes.size && count < 12) {
    uint8_t kind = static_cast<uint8_t>(bytes.bytes[i++]);
    size_t left = bytes.size - i;
    switch (kind % 5) {
      case 0: {  // a double from raw bytes
        double d = 0;
        size_t n = left < sizeof d ? left : sizeof d;
        memcpy(&d, bytes.bytes + i, n);
        i += n;
        lua_pushnumber(L, d);
        break;
      }
      case 1: {  // a whole number
        int32_t v = 0;
        size_t n = left < sizeof v ? left : sizeof v;
        memcpy(&v, bytes.bytes + i, n);
        i += n;
        lua_pushnumber(L, v);
        break;
      }
      case 2: {  // a string of the length in the next byte
        size_t n = left == 0 ? 0 : static_cast<uint8_t>(bytes.bytes[i++]);
        if (n > bytes.size - i) n = bytes.size - i;
        lua_pushlstring(L, bytes.bytes + i, n);
        i += n;
        break;
      }
      case 3: {  // a long string: one byte repeated
        size_t n = static_cast<size_t>(kind) * 3;
        char fill = left == 0 ? 'x' : bytes.bytes[i++];
        luaL_Buffer b;
        luaL_buffinit(L, &b);
        for (size_t k = 0; k < n; k++) luaL_addchar(&b, fill);
        luaL_pushresult(&b);
        break;
      }
      default:  // values of other types
        if (kind & 8) lua_pushboolean(L, kind & 16);
        else if (kind & 16) lua_newtable(L);
        else lua_pushnil(L);
        break;
    }
    count++;
  }
  return count;
}

struct Request {
  unsigned op, options;
  int init;
  Slice first, second, third;
};

static const char *const function_names[] = {"find", "match", "gmatch", "gsub", "format"};

static int run_request(lua_State *L) {
  const Request *r = static_cast<const Request *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_getglobal(L, "string");
  lua_getfield(L, 1, function_names[r->op]);
  lua_remove(L, 1);
  switch (r->op) {
    case 0:  // find (s, pattern, init, plain)
    case 1:  // match (s, pattern, init)
      lua_pushlstring(L, r->second.bytes, r->second.size);
      lua_pushlstring(L, r->first.bytes, r->first.size);
      lua_pushinteger(L, r->init);
      if (r->op == 0) lua_pushboolean(L, r->options & 1);
      lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
      if (r->op == 0 && (r->options & 1))
        check_plain_find(L, r->second, r->first, normalised_init(r->init, r->second.size));
      break;
    case 2: {  // gmatch: up to 200 matches
      lua_pushlstring(L, r->second.bytes, r->second.size);
      lua_pushlstring(L, r->first.bytes, r->first.size);
      lua_call(L, 2, 1);
      for (int n = 0; n < 200; n++) {
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        bool done = lua_isnil(L, -1);
        lua_pop(L, 1);
        if (done) break;
      }
      break;
    }
    case 3:  // gsub (s, pattern, repl, n)
      lua_pushlstring(L, r->second.bytes, r->second.size);
      lua_pushlstring(L, r->first.bytes, r->first.size);
      push_replacement(L, r->options, r->third);
      if (r->options & 4) lua_pushinteger(L, r->init);
      lua_call(L, lua_gettop(L) - 1, 2);
      break;
    default: {  // format (fmt, ...)
      lua_pushlstring(L, r->first.bytes, r->first.size);
      int n = push_format_arguments(L, r->second);
      lua_call(L, n + 1, 1);
      break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Request r;
  r.op = (data[0] & 7) % 5;
  r.options = data[0] >> 3;
  r.init = static_cast<int8_t>(data[1]);
  Slice rest = {reinterpret_cast<const char *>(data) + 2, size - 2};
  r.first = take_field(&rest);
  r.second = take_field(&rest);
  r.third = rest;
  if (r.op != 4 && !affordable(r.first, r.second)) return 0;

  FuzzBudget b;
  lua_State *L = fuzz_new_state(&b);
  int status = lua_cpcall(L, run_request, &r);
  if (status != 0 && status != LUA_ERRRUN && status != LUA_ERRMEM) fuzz_fail("unexpected status");
  fuzz_check_error_value(L, status);
  fuzz_check_usable(L);
  fuzz_close(L, &b);
  return 0;
}
