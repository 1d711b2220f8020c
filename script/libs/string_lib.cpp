// string_lib.cpp — the `string` library: byte-string functions, the pattern
// matcher behind find/match/gmatch/gsub, printf-style `format`, and the shared
// metatable that makes every string answer `s:upper()`.
//
// Built only on the public embedding interface. Positions count bytes from 1;
// negative positions count from the end. Results are assembled in the auxiliary
// library's string buffer so pieces that fit in it create no intermediate strings.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <charconv>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

static inline unsigned char byte_at(const char *p) { return static_cast<unsigned char>(*p); }

// A relative position: negative counts back from the end (-1 is the last byte);
// anything still below zero becomes 0.
static long long relative_position(long long pos, size_t len) {
  if (pos < 0) pos += static_cast<long long>(len) + 1;
  return pos >= 0 ? pos : 0;
}

// ---- simple functions ------------------------------------------------------

static int str_len(lua_State *L) {
  size_t len;
  luaL_checklstring(L, 1, &len);
  lua_pushnumber(L, static_cast<lua_Number>(len));
  return 1;
}

static int str_sub(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  long long first = relative_position(luaL_checkinteger(L, 2), len);
  long long last = relative_position(luaL_optinteger(L, 3, -1), len);
  if (first < 1) first = 1;
  if (last > static_cast<long long>(len)) last = static_cast<long long>(len);
  if (first <= last)
    lua_pushlstring(L, s + first - 1, static_cast<size_t>(last - first + 1));
  else
    lua_pushliteral(L, "");
  return 1;
}

static int str_reverse(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  while (len > 0) luaL_addchar(&b, s[--len]);
  luaL_pushresult(&b);
  return 1;
}

static int str_lower(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < len; i++) luaL_addchar(&b, static_cast<char>(tolower(byte_at(s + i))));
  luaL_pushresult(&b);
  return 1;
}

static int str_upper(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < len; i++) luaL_addchar(&b, static_cast<char>(toupper(byte_at(s + i))));
  luaL_pushresult(&b);
  return 1;
}

// Concatenation refuses results of this many bytes or more.
constexpr size_t STRING_LENGTH_LIMIT = 4294967293u;

static int str_rep(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  lua_Integer count = luaL_checkinteger(L, 2);
  // Checked before building: a result too long for the runtime used to be assembled
  // for minutes, gigabytes of it, before the concatenation refused it.
  // (A 32-bit count times a 32-bit length fits in 64 bits.)
  if (count > 0 && static_cast<uint64_t>(count) * len >= STRING_LENGTH_LIMIT)
    return luaL_error(L, "string length overflow");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (len > 0)
    for (lua_Integer i = 0; i < count; i++) luaL_addlstring(&b, s, len);
  luaL_pushresult(&b);
  return 1;
}

static int str_byte(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  long long first = relative_position(luaL_optinteger(L, 2, 1), len);
  long long last = relative_position(luaL_optinteger(L, 3, static_cast<lua_Integer>(first)), len);
  if (first <= 0) first = 1;
  if (last > static_cast<long long>(len)) last = static_cast<long long>(len);
  if (first > last) return 0;
  long long count = last - first + 1;
  if (count > 0x7fffffff) luaL_error(L, "string slice too long");
  luaL_checkstack(L, static_cast<int>(count), "string slice too long");
  for (long long i = 0; i < count; i++) lua_pushinteger(L, byte_at(s + first - 1 + i));
  return static_cast<int>(count);
}

static int str_char(lua_State *L) {
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; i++) {
    lua_Integer c = luaL_checkinteger(L, i);
    luaL_argcheck(L, c >= 0 && c <= 255, i, "invalid value");
    luaL_addchar(&b, static_cast<char>(static_cast<unsigned char>(c)));
  }
  luaL_pushresult(&b);
  return 1;
}

static int dump_writer(lua_State *L, const void *p, size_t size, void *ud) {
  (void)L;
  luaL_addlstring(static_cast<luaL_Buffer *>(ud), static_cast<const char *>(p), size);
  return 0;
}

static int str_dump(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 1);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (lua_dump(L, dump_writer, &b) != 0) luaL_error(L, "unable to dump given function");
  luaL_pushresult(&b);
  return 1;
}

// ---- the pattern matcher -----------------------------------------------------
//
// A backtracking matcher over the byte range [subject, subject_end). Each
// pattern item is matched in a loop; only the items that must try alternatives
// (?, *, +, -, captures) recurse, and every recursion consumes pattern text, so
// the depth is bounded by the pattern's length. A depth limit keeps a long
// pattern from exhausting the native stack.

enum { MAX_CAPTURES = 32, MAX_MATCH_DEPTH = 500 };

// Capture lengths below zero mark captures that have no text.
static const ptrdiff_t CAPTURE_OPEN = -1;
static const ptrdiff_t CAPTURE_POSITION = -2;

static const char PATTERN_ESCAPE = '%';

struct MatchState {
  const char *subject;     // first byte of the subject
  const char *subject_end; // one past its last byte
  const char *pattern_end; // one past the pattern's last byte
  lua_State *L;
  int level; // captures opened so far
  int depth; // current recursion depth of match_here
  unsigned steps; // calls of match_here, for the interrupt check
  struct {
    const char *start;
    ptrdiff_t len; // a length, CAPTURE_OPEN or CAPTURE_POSITION
  } capture[MAX_CAPTURES];
};

static const char *match_here(MatchState *ms, const char *s, const char *p);

// Returns the end of the single-character class starting at p.
static const char *class_end(MatchState *ms, const char *p) {
  const char *pe = ms->pattern_end;
  char c = *p++;
  if (c == PATTERN_ESCAPE) {
    if (p == pe) luaL_error(ms->L, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (c != '[') return p;
  if (p < pe && *p == '^') p++;
  // The first member is taken as it stands, so "[]]" and "[^]]" hold a ']'.
  for (;;) {
    if (p == pe) luaL_error(ms->L, "malformed pattern (missing ']')");
    char member = *p++;
    if (member == PATTERN_ESCAPE) {
      if (p == pe) luaL_error(ms->L, "malformed pattern (missing ']')");
      p++;
    }
    if (p == pe) luaL_error(ms->L, "malformed pattern (missing ']')");
    if (*p == ']') return p + 1;
  }
}

// Does byte c belong to the class named by letter cl ("%a", "%D", ...)? Any
// other letter stands for itself.
static bool match_class(int c, int cl) {
  bool in;
  switch (tolower(cl)) {
    case 'a': in = isalpha(c); break;
    case 'c': in = iscntrl(c); break;
    case 'd': in = isdigit(c); break;
    case 'l': in = islower(c); break;
    case 'p': in = ispunct(c); break;
    case 's': in = isspace(c); break;
    case 'u': in = isupper(c); break;
    case 'w': in = isalnum(c); break;
    case 'x': in = isxdigit(c); break;
    case 'z': in = (c == 0); break;
    default: return cl == c;
  }
  return isupper(cl) ? !in : in;
}

// Is byte c in the set from '[' at p to its closing ']' at close?
static bool match_set(int c, const char *p, const char *close) {
  bool in = true;
  p++;
  if (*p == '^') {
    in = false;
    p++;
  }
  while (p < close) {
    if (*p == PATTERN_ESCAPE) {
      p++;
      if (match_class(c, byte_at(p))) return in;
      p++;
    } else if (p[1] == '-' && p + 2 < close) {
      if (byte_at(p) <= c && c <= byte_at(p + 2)) return in;
      p += 3;
    } else {
      if (byte_at(p) == c) return in;
      p++;
    }
  }
  return !in;
}

// Does the subject byte at s match the single class p..ep?
static bool single_match(MatchState *ms, const char *s, const char *p, const char *ep) {
  if (s >= ms->subject_end) return false;
  int c = byte_at(s);
  switch (*p) {
    case '.': return true;
    case '%': return match_class(c, byte_at(p + 1));
    case '[': return match_set(c, p, ep - 1);
    default: return byte_at(p) == c;
  }
}

// "%bxy": a balanced run from x to its matching y. p points at x.
static const char *match_balance(MatchState *ms, const char *s, const char *p) {
  if (p + 1 >= ms->pattern_end) luaL_error(ms->L, "unbalanced pattern");
  if (s >= ms->subject_end || *s != p[0]) return nullptr;
  char open = p[0], close = p[1];
  int depth = 1;
  while (++s < ms->subject_end) {
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      depth++;
    }
  }
  return nullptr;
}

// Longest run of the class, then backing off one byte at a time.
static const char *max_expand(MatchState *ms, const char *s, const char *p, const char *ep) {
  ptrdiff_t count = 0;
  while (single_match(ms, s + count, p, ep)) count++;
  for (; count >= 0; count--) {
    const char *res = match_here(ms, s + count, ep + 1);
    if (res != nullptr) return res;
  }
  return nullptr;
}

// Shortest run of the class that lets the rest match.
static const char *min_expand(MatchState *ms, const char *s, const char *p, const char *ep) {
  for (;;) {
    const char *res = match_here(ms, s, ep + 1);
    if (res != nullptr) return res;
    if (!single_match(ms, s, p, ep)) return nullptr;
    s++;
  }
}

static const char *open_capture(MatchState *ms, const char *s, const char *p, ptrdiff_t what) {
  if (ms->level >= MAX_CAPTURES) luaL_error(ms->L, "too many captures");
  ms->capture[ms->level].start = s;
  ms->capture[ms->level].len = what;
  ms->level++;
  const char *res = match_here(ms, s, p);
  if (res == nullptr) ms->level--; // undo the capture
  return res;
}

static const char *close_capture(MatchState *ms, const char *s, const char *p) {
  int open = ms->level - 1;
  while (open >= 0 && ms->capture[open].len != CAPTURE_OPEN) open--;
  if (open < 0) luaL_error(ms->L, "invalid pattern capture");
  ms->capture[open].len = s - ms->capture[open].start;
  const char *res = match_here(ms, s, p);
  if (res == nullptr) ms->capture[open].len = CAPTURE_OPEN; // undo the close
  return res;
}

// Index of the closed capture named by digit d ('1'..'9').
static int capture_index(MatchState *ms, int d) {
  int i = d - '1';
  if (i < 0 || i >= ms->level || ms->capture[i].len == CAPTURE_OPEN)
    luaL_error(ms->L, "invalid capture index");
  return i;
}

// "%1".."%9": a copy of an earlier capture.
static const char *match_back_reference(MatchState *ms, const char *s, int d) {
  int i = capture_index(ms, d);
  ptrdiff_t len = ms->capture[i].len;
  if (len < 0) return nullptr; // a position capture has no text to repeat
  if (static_cast<size_t>(ms->subject_end - s) >= static_cast<size_t>(len) &&
      memcmp(ms->capture[i].start, s, static_cast<size_t>(len)) == 0)
    return s + len;
  return nullptr;
}

// Matches pattern p against the subject at s; returns the end of the match or
// nullptr.
static const char *match_here(MatchState *ms, const char *s, const char *p) {
  if (++ms->depth > MAX_MATCH_DEPTH) luaL_error(ms->L, "pattern too complex");
  // Backtracking can take exponential time without running an instruction.
  if ((++ms->steps & 0xFFFF) == 0) quill_checkinterrupt(ms->L);
  const char *pe = ms->pattern_end;
  const char *result = nullptr;
  while (p < pe) {
    if (*p == '(') {
      if (p + 1 < pe && p[1] == ')')
        result = open_capture(ms, s, p + 2, CAPTURE_POSITION);
      else
        result = open_capture(ms, s, p + 1, CAPTURE_OPEN);
      goto done;
    }
    if (*p == ')') {
      result = close_capture(ms, s, p + 1);
      goto done;
    }
    if (*p == '$' && p + 1 == pe) {
      result = (s == ms->subject_end) ? s : nullptr;
      goto done;
    }
    if (*p == PATTERN_ESCAPE && p + 1 < pe) {
      char next = p[1];
      if (next == 'b') {
        s = match_balance(ms, s, p + 2);
        if (s == nullptr) goto done;
        p += 4;
        continue;
      }
      if (next == 'f') {
        p += 2;
        if (p >= pe || *p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
        const char *ep = class_end(ms, p);
        int before = (s == ms->subject) ? 0 : byte_at(s - 1);
        int here = (s < ms->subject_end) ? byte_at(s) : 0;
        if (match_set(before, p, ep - 1) || !match_set(here, p, ep - 1)) goto done;
        p = ep;
        continue;
      }
      if (isdigit(byte_at(p + 1))) {
        s = match_back_reference(ms, s, byte_at(p + 1));
        if (s == nullptr) goto done;
        p += 2;
        continue;
      }
    }
    // A single class, perhaps followed by a repetition.
    const char *ep = class_end(ms, p);
    char rep = (ep < pe) ? *ep : '\0';
    if (ep < pe && rep == '?') {
      if (single_match(ms, s, p, ep)) {
        const char *res = match_here(ms, s + 1, ep + 1);
        if (res != nullptr) {
          result = res;
          goto done;
        }
      }
      p = ep + 1;
      continue;
    }
    if (ep < pe && rep == '*') {
      result = max_expand(ms, s, p, ep);
      goto done;
    }
    if (ep < pe && rep == '+') {
      result = single_match(ms, s, p, ep) ? max_expand(ms, s + 1, p, ep) : nullptr;
      goto done;
    }
    if (ep < pe && rep == '-') {
      result = min_expand(ms, s, p, ep);
      goto done;
    }
    if (!single_match(ms, s, p, ep)) goto done;
    s++;
    p = ep;
  }
  result = s;
done:
  ms->depth--;
  return result;
}

static void reset_match(MatchState *ms) {
  ms->level = 0;
  ms->depth = 0;
}

static void init_match(MatchState *ms, lua_State *L, const char *s, size_t ls, const char *p, size_t lp) {
  ms->subject = s;
  ms->subject_end = s + ls;
  ms->pattern_end = p + lp;
  ms->L = L;
  ms->steps = 0;
  reset_match(ms);
}

// Pushes capture i; with no explicit captures, capture 0 is the whole match
// s..e.
static void push_capture(MatchState *ms, int i, const char *s, const char *e) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index");
    lua_pushlstring(ms->L, s, static_cast<size_t>(e - s));
    return;
  }
  ptrdiff_t len = ms->capture[i].len;
  if (len == CAPTURE_OPEN) luaL_error(ms->L, "unfinished capture");
  if (len == CAPTURE_POSITION)
    lua_pushnumber(ms->L, static_cast<lua_Number>(ms->capture[i].start - ms->subject + 1));
  else
    lua_pushlstring(ms->L, ms->capture[i].start, static_cast<size_t>(len));
}

// Pushes every capture (or the whole match when s is given and there are none);
// returns how many.
static int push_captures(MatchState *ms, const char *s, const char *e) {
  int n = (ms->level == 0 && s != nullptr) ? 1 : ms->level;
  luaL_checkstack(ms->L, n, "too many captures");
  for (int i = 0; i < n; i++) push_capture(ms, i, s, e);
  return n;
}

// ---- find, match, gmatch, gsub ----------------------------------------------

// Plain byte search: the first byte is found with memchr, the rest compared.
static const char *find_plain(const char *s, size_t ls, const char *p, size_t lp) {
  if (lp == 0) return s;
  if (lp > ls) return nullptr;
  const char *last_start = s + (ls - lp);
  while (s <= last_start) {
    const char *hit = static_cast<const char *>(memchr(s, *p, static_cast<size_t>(last_start - s) + 1));
    if (hit == nullptr) return nullptr;
    if (memcmp(hit + 1, p + 1, lp - 1) == 0) return hit;
    s = hit + 1;
  }
  return nullptr;
}

// The bytes that make a pattern more than plain text: ^$*+?.([%-
static inline bool is_pattern_special(char c) {
  switch (c) {
    case '^': case '$': case '*': case '+': case '?': case '.': case '(': case '[': case '%': case '-':
      return true;
    default:
      return false;
  }
}

static bool has_specials(const char *p, size_t lp) {
  for (size_t i = 0; i < lp; i++)
    if (is_pattern_special(p[i])) return true;
  return false;
}

static int find_or_match(lua_State *L, bool find) {
  size_t ls, lp;
  const char *s = luaL_checklstring(L, 1, &ls);
  const char *p = luaL_checklstring(L, 2, &lp);
  long long init = relative_position(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init < 0) init = 0;
  if (init > static_cast<long long>(ls)) init = static_cast<long long>(ls);
  if (find && (lua_toboolean(L, 4) || !has_specials(p, lp))) {
    const char *hit = find_plain(s + init, ls - static_cast<size_t>(init), p, lp);
    if (hit == nullptr) {
      lua_pushnil(L);
      return 1;
    }
    lua_pushnumber(L, static_cast<lua_Number>(hit - s + 1));
    lua_pushnumber(L, static_cast<lua_Number>(hit - s + static_cast<ptrdiff_t>(lp)));
    return 2;
  }
  bool anchor = (lp > 0 && *p == '^');
  if (anchor) {
    p++;
    lp--;
  }
  MatchState ms;
  init_match(&ms, L, s, ls, p, lp);
  const char *start = s + init;
  for (;;) {
    reset_match(&ms);
    const char *e = match_here(&ms, start, p);
    if (e != nullptr) {
      if (find) {
        lua_pushnumber(L, static_cast<lua_Number>(start - s + 1));
        lua_pushnumber(L, static_cast<lua_Number>(e - s));
        return push_captures(&ms, nullptr, nullptr) + 2;
      }
      return push_captures(&ms, start, e);
    }
    if (anchor || start >= ms.subject_end) break;
    start++;
  }
  lua_pushnil(L);
  return 1;
}

static int str_find(lua_State *L) { return find_or_match(L, true); }
static int str_match(lua_State *L) { return find_or_match(L, false); }

// The gmatch iterator: upvalues are the subject, the pattern and the position
// to resume from (0-based).
static int gmatch_step(lua_State *L) {
  size_t ls, lp;
  const char *s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char *p = lua_tolstring(L, lua_upvalueindex(2), &lp);
  long long pos = static_cast<long long>(lua_tonumber(L, lua_upvalueindex(3)));
  // After an empty match at the end the position is one past it: no pointer is
  // formed there.
  if (pos < 0 || pos > static_cast<long long>(ls)) return 0;
  MatchState ms;
  init_match(&ms, L, s, ls, p, lp);
  for (const char *src = s + pos; src <= ms.subject_end; src++) {
    reset_match(&ms);
    const char *e = match_here(&ms, src, p);
    if (e != nullptr) {
      long long next = e - s;
      if (e == src) next++; // step over an empty match
      lua_pushnumber(L, static_cast<lua_Number>(next));
      lua_replace(L, lua_upvalueindex(3));
      return push_captures(&ms, src, e);
    }
  }
  return 0;
}

static int str_gmatch(lua_State *L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, gmatch_step, 3);
  return 1;
}

// Appends a string replacement, expanding "%0".."%9" and "%x".
static void add_string_replacement(MatchState *ms, luaL_Buffer *b, const char *s, const char *e) {
  size_t len;
  const char *r = lua_tolstring(ms->L, 3, &len);
  for (size_t i = 0; i < len; i++) {
    if (r[i] != PATTERN_ESCAPE || i + 1 == len) {
      luaL_addchar(b, r[i]);
      continue;
    }
    i++;
    if (!isdigit(byte_at(r + i))) {
      luaL_addchar(b, r[i]);
    } else if (r[i] == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else {
      push_capture(ms, r[i] - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

// Appends the replacement of the match s..e, by the kind of argument 3.
static void add_replacement(MatchState *ms, luaL_Buffer *b, const char *s, const char *e) {
  lua_State *L = ms->L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      add_string_replacement(ms, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      int n = push_captures(ms, s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      push_capture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
  }
  if (!lua_toboolean(L, -1)) { // false or nil keeps the original text
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

static int str_gsub(lua_State *L) {
  size_t ls, lp;
  const char *src = luaL_checklstring(L, 1, &ls);
  const char *p = luaL_checklstring(L, 2, &lp);
  int kind = lua_type(L, 3);
  long long max_n = lua_isnoneornil(L, 4) ? static_cast<long long>(ls) + 1 : luaL_checkinteger(L, 4);
  luaL_argcheck(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                "string/function/table expected");
  bool anchor = (lp > 0 && *p == '^');
  if (anchor) {
    p++;
    lp--;
  }
  MatchState ms;
  init_match(&ms, L, src, ls, p, lp);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  long long n = 0;
  while (n < max_n) {
    reset_match(&ms);
    const char *e = match_here(&ms, src, p);
    if (e != nullptr) {
      n++;
      add_replacement(&ms, &b, src, e);
    }
    if (e != nullptr && e > src)
      src = e;
    else if (src < ms.subject_end)
      luaL_addchar(&b, *src++);
    else
      break;
    if (anchor) break;
  }
  luaL_addlstring(&b, src, static_cast<size_t>(ms.subject_end - src));
  luaL_pushresult(&b);
  lua_pushnumber(L, static_cast<lua_Number>(n));
  return 2;
}

// ---- format ------------------------------------------------------------------

enum { FORMAT_ITEM_SIZE = 512, FORMAT_DIRECTIVE_SIZE = 32 };
constexpr int FORMAT_FLAG_COUNT = 5; // "-+ #0"

// Writes s as a double-quoted literal that the lexer reads back as the same
// bytes.
static void add_quoted(lua_State *L, luaL_Buffer *b, int arg) {
  size_t len;
  const char *s = luaL_checklstring(L, arg, &len);
  luaL_addchar(b, '"');
  for (size_t i = 0; i < len; i++) {
    switch (s[i]) {
      case '"':
      case '\\':
      case '\n':
        luaL_addchar(b, '\\');
        luaL_addchar(b, s[i]);
        break;
      case '\r': luaL_addlstring(b, "\\r", 2); break;
      case '\0': luaL_addlstring(b, "\\000", 4); break;
      default: luaL_addchar(b, s[i]); break;
    }
  }
  luaL_addchar(b, '"');
}

// Reads one conversion directive after a '%' into directive (with its '%');
// returns the position of the conversion letter.
static inline bool is_format_flag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

static const char *read_format_directive(lua_State *L, const char *f, char *directive) {
  const char *start = f;
  while (is_format_flag(*f)) f++;
  if (f - start > FORMAT_FLAG_COUNT) luaL_error(L, "invalid format (repeated flags)");
  if (isdigit(byte_at(f))) f++;
  if (isdigit(byte_at(f))) f++;
  if (*f == '.') {
    f++;
    if (isdigit(byte_at(f))) f++;
    if (isdigit(byte_at(f))) f++;
  }
  if (isdigit(byte_at(f))) luaL_error(L, "invalid format (width or precision too long)");
  // A byte loop: the directive is a few bytes, too few for a library call.
  size_t n = static_cast<size_t>(f - start) + 1;
  directive[0] = '%';
  for (size_t i = 0; i < n; i++) directive[i + 1] = start[i];
  directive[n + 1] = '\0';
  return f;
}

// Puts a length modifier "l" before the conversion letter at the end of directive.
static void add_long_modifier(char *directive) {
  size_t len = strlen(directive);
  char conversion = directive[len - 1];
  directive[len - 1] = 'l';
  directive[len] = conversion;
  directive[len + 1] = '\0';
}

// Cuts toward zero to 32 bits; out of range (and NaN) gives the most negative
// value, as the hardware conversion does.
static int32_t cut_to_int32(lua_Number x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// Cuts toward zero to 64 bits, with the same out-of-range rule.
static int64_t cut_to_int64(lua_Number x) {
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(x);
}

// Writes x in decimal into item, as "%ld" does; returns the length. The plain
// directives %d and %s skip the C library's formatting, which took a sixth of a
// run that formats many short items; std::to_chars writes two digits a step.
static size_t format_decimal(char *item, long x) {
  return static_cast<size_t>(std::to_chars(item, item + 24, x).ptr - item);
}

static int str_format(lua_State *L) {
  int top = lua_gettop(L);
  int arg = 1;
  size_t flen;
  const char *f = luaL_checklstring(L, arg, &flen);
  const char *f_end = f + flen;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  while (f < f_end) {
    if (*f != '%') {
      luaL_addchar(&b, *f++);
      continue;
    }
    if (*++f == '%') {
      luaL_addchar(&b, *f++);
      continue;
    }
    char directive[FORMAT_DIRECTIVE_SIZE];
    char item[FORMAT_ITEM_SIZE];
    item[0] = '\0';
    if (++arg > top) luaL_argerror(L, arg, "no value");
    // "%d" and "%s" with nothing between, the usual directives, need no directive
    // text: they write what the cases below write for them.
    if (*f == 'd' || *f == 'i') {
      f++;
      luaL_addlstring(&b, item, format_decimal(item, static_cast<long>(cut_to_int32(luaL_checknumber(L, arg)))));
      continue;
    }
    if (*f == 's') {  // long strings whole, short ones up to their first zero
      f++;
      size_t len;
      const char *s = luaL_checklstring(L, arg, &len);
      if (len >= 100) {
        lua_pushvalue(L, arg);
        luaL_addvalue(&b);
      } else {
        luaL_addlstring(&b, s, strlen(s));
      }
      continue;
    }
    f = read_format_directive(L, f, directive);
    switch (*f++) {
      case 'c':
        snprintf(item, sizeof item, directive, static_cast<int>(cut_to_int32(luaL_checknumber(L, arg))));
        break;
      case 'd':
      case 'i':
        add_long_modifier(directive);
        snprintf(item, sizeof item, directive, static_cast<long>(cut_to_int32(luaL_checknumber(L, arg))));
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        add_long_modifier(directive);
        snprintf(item, sizeof item, directive,
                 static_cast<unsigned long>(static_cast<uint32_t>(cut_to_int64(luaL_checknumber(L, arg)))));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        int len = quill_format_number(item, sizeof item, directive, luaL_checknumber(L, arg));
        if (len < 0) return luaL_error(L, "invalid format '%s' to 'format'", directive); // never: read above
        luaL_addlstring(&b, item, static_cast<size_t>(len));
        continue;
      }
      case 'q':
        add_quoted(L, &b, arg);
        continue;
      case 's': {
        size_t len;
        const char *s = luaL_checklstring(L, arg, &len);
        if (strchr(directive, '.') == nullptr && len >= 100) {
          // Long strings go in whole: no width could matter, and the item buffer
          // could not hold them.
          lua_pushvalue(L, arg);
          luaL_addvalue(&b);
          continue;
        }
        snprintf(item, sizeof item, directive, s);
        break;
      }
      default: {
        // A byte that does not print is shown by its escape, such as '%\0'.
        unsigned char option = static_cast<unsigned char>(f[-1]);
        if (isprint(option)) return luaL_error(L, "invalid option '%%%c' to 'format'", option);
        return luaL_error(L, "invalid option '%%\\%d' to 'format'", static_cast<int>(option));
      }
    }
    luaL_addlstring(&b, item, strlen(item));
  }
  luaL_pushresult(&b);
  return 1;
}

// ---- opener --------------------------------------------------------------------

static const luaL_Reg string_functions[] = {
    {"byte", str_byte},     {"char", str_char},   {"dump", str_dump},       {"find", str_find},
    {"format", str_format}, {"gfind", str_gmatch}, {"gmatch", str_gmatch},  {"gsub", str_gsub},
    {"len", str_len},       {"lower", str_lower}, {"match", str_match},     {"rep", str_rep},
    {"reverse", str_reverse}, {"sub", str_sub},   {"upper", str_upper},     {nullptr, nullptr},
};

// Gives all strings one metatable whose __index is the string table.
static void create_string_metatable(lua_State *L) {
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "");
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
}

int luaopen_string(lua_State *L) {
  luaL_register(L, LUA_STRLIBNAME, string_functions);
  // gfind is the very same function value as gmatch.
  lua_getfield(L, -1, "gmatch");
  lua_setfield(L, -2, "gfind");
  create_string_metatable(L);
  return 1;
}
