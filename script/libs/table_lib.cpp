// table_lib.cpp — the `table` library: concat, insert, remove, sort, maxn and
// the older getn/setn/foreach/foreachi.
//
// Built only on the public embedding interface. Element reads and writes are
// raw; "length" is the table's border as the length operator sees it.
#include <stddef.h>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

static inline int table_length(lua_State *L, int idx) {
  luaL_checktype(L, idx, LUA_TTABLE);
  return static_cast<int>(lua_objlen(L, idx));
}

static int tab_getn(lua_State *L) {
  lua_pushinteger(L, table_length(L, 1));
  return 1;
}

static int tab_setn(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  return luaL_error(L, "'setn' is obsolete");
}

static int tab_maxn(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_Number max = 0;
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    lua_pop(L, 1); // the value
    if (lua_type(L, -1) == LUA_TNUMBER) {
      lua_Number key = lua_tonumber(L, -1);
      if (key > max) max = key;
    }
  }
  lua_pushnumber(L, max);
  return 1;
}

static int tab_insert(lua_State *L) {
  int end = table_length(L, 1) + 1; // first empty slot
  int pos;
  switch (lua_gettop(L)) {
    case 2:
      pos = end;
      break;
    case 3: {
      lua_Number where = luaL_checknumber(L, 2);
      pos = luaL_checkint(L, 2);
      // A position past the int range used to wrap (2^31 became -2^31), and one below
      // 1 moved everything from there up: 2^31 moves at -2^31.
      luaL_argcheck(L, pos >= 1 && where > 0 && where < 2147483648.0, 2, "position out of bounds");
      if (pos > end) end = pos; // beyond the border nothing moves
      for (int i = end; i > pos; i--) {
        lua_rawgeti(L, 1, i - 1);
        lua_rawseti(L, 1, i);
      }
      break;
    }
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_rawseti(L, 1, pos); // the value is on top
  return 0;
}

static int tab_remove(lua_State *L) {
  int length = table_length(L, 1);
  int pos = luaL_optint(L, 2, length);
  if (!(1 <= pos && pos <= length)) return 0;
  lua_rawgeti(L, 1, pos);
  for (; pos < length; pos++) {
    lua_rawgeti(L, 1, pos + 1);
    lua_rawseti(L, 1, pos);
  }
  lua_pushnil(L);
  lua_rawseti(L, 1, length);
  return 1;
}

static void add_element(lua_State *L, luaL_Buffer *b, int i) {
  lua_rawgeti(L, 1, i);
  if (!lua_isstring(L, -1))
    luaL_error(L, "invalid value (%s) at index %d in table for 'concat'", luaL_typename(L, -1), i);
  luaL_addvalue(b);
}

static int tab_concat(lua_State *L) {
  size_t sep_len;
  const char *sep = luaL_optlstring(L, 2, "", &sep_len);
  luaL_checktype(L, 1, LUA_TTABLE);
  int i = luaL_optint(L, 3, 1);
  int last = lua_isnoneornil(L, 4) ? static_cast<int>(lua_objlen(L, 1)) : luaL_checkint(L, 4);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (; i < last; i++) {
    add_element(L, &b, i);
    luaL_addlstring(&b, sep, sep_len);
  }
  if (i == last) add_element(L, &b, i);
  luaL_pushresult(&b);
  return 1;
}

static int tab_foreach(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -3); // key
    lua_pushvalue(L, -3); // value
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 2); // result and value; the key stays for lua_next
  }
  return 0;
}

static int tab_foreachi(lua_State *L) {
  int length = table_length(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  for (int i = 1; i <= length; i++) {
    lua_pushvalue(L, 2);
    lua_pushinteger(L, i);
    lua_rawgeti(L, 1, i);
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);
  }
  return 0;
}

// ---- sort ---------------------------------------------------------------------
//
// Quicksort with a median-of-three pivot, recursing into the smaller part so the
// native depth stays logarithmic. Values being compared live on the script
// stack; the table is at 1 and the comparator (or nil) at 2.

// Stores the top value at t[i] and the one below it at t[j].
static void store_pair(lua_State *L, int i, int j) {
  lua_rawseti(L, 1, i);
  lua_rawseti(L, 1, j);
}

// Is the value at a less than the value at b (both negative indices)?
static bool sort_less(lua_State *L, int a, int b) {
  if (lua_isnil(L, 2)) return lua_lessthan(L, a, b) != 0;
  lua_pushvalue(L, 2);
  lua_pushvalue(L, a - 1); // one slot lower: the function was pushed
  lua_pushvalue(L, b - 2);
  lua_call(L, 2, 1);
  bool less = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return less;
}

static void sort_range(lua_State *L, int lo, int hi) {
  while (lo < hi) {
    // Order t[lo] and t[hi].
    lua_rawgeti(L, 1, lo);
    lua_rawgeti(L, 1, hi);
    if (sort_less(L, -1, -2))
      store_pair(L, lo, hi);
    else
      lua_pop(L, 2);
    if (hi - lo == 1) break;
    // The middle element becomes the median of the three.
    int i = lo + (hi - lo) / 2;
    lua_rawgeti(L, 1, i);
    lua_rawgeti(L, 1, lo);
    if (sort_less(L, -2, -1)) {
      store_pair(L, i, lo);
    } else {
      lua_pop(L, 1);
      lua_rawgeti(L, 1, hi);
      if (sort_less(L, -1, -2))
        store_pair(L, i, hi);
      else
        lua_pop(L, 2);
    }
    if (hi - lo == 2) break;
    // The pivot stays on the stack; its slot moves to hi - 1.
    lua_rawgeti(L, 1, i);
    lua_pushvalue(L, -1);
    lua_rawgeti(L, 1, hi - 1);
    store_pair(L, i, hi - 1);
    i = lo;
    int j = hi - 1;
    for (;;) {
      // Stack: pivot, then t[i], then t[j].
      for (;;) {
        lua_rawgeti(L, 1, ++i);
        if (!sort_less(L, -1, -2)) break;
        if (i > hi) luaL_error(L, "invalid order function for sorting");
        lua_pop(L, 1);
      }
      for (;;) {
        lua_rawgeti(L, 1, --j);
        if (!sort_less(L, -3, -1)) break;
        if (j < lo) luaL_error(L, "invalid order function for sorting");
        lua_pop(L, 1);
      }
      if (j < i) {
        lua_pop(L, 3); // t[j], t[i] and the pivot
        break;
      }
      store_pair(L, i, j);
    }
    // The pivot to its final place.
    lua_rawgeti(L, 1, hi - 1);
    lua_rawgeti(L, 1, i);
    store_pair(L, hi - 1, i);
    if (i - lo < hi - i) {
      sort_range(L, lo, i - 1);
      lo = i + 1;
    } else {
      sort_range(L, i + 1, hi);
      hi = i - 1;
    }
  }
}

static int tab_sort(lua_State *L) {
  int n = table_length(L, 1);
  luaL_checkstack(L, 40, "");
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  sort_range(L, 1, n);
  return 0;
}

static const luaL_Reg table_functions[] = {
    {"concat", tab_concat}, {"foreach", tab_foreach}, {"foreachi", tab_foreachi},
    {"getn", tab_getn},     {"insert", tab_insert},   {"maxn", tab_maxn},
    {"remove", tab_remove}, {"setn", tab_setn},       {"sort", tab_sort},
    {nullptr, nullptr},
};

int luaopen_table(lua_State *L) {
  luaL_register(L, LUA_TABLIBNAME, table_functions);
  return 1;
}
