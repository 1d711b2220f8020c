// base_lib.cpp — the base library (the global functions every game script sees) and
// the coroutine library. Built only on the public host API.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

// ---- output and conversion --------------------------------------------------------

// Each argument goes through the global tostring, looked up once per call, so a
// script that replaces tostring changes what print shows.
static int base_print(lua_State *L) {
  int n = lua_gettop(L);
  lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; i++) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t length;
    const char *s = lua_tolstring(L, -1, &length);
    if (s == nullptr) return luaL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1) fputc('\t', stdout);
    fwrite(s, 1, length, stdout);
    lua_pop(L, 1);
  }
  fputc('\n', stdout);
  return 0;
}

static int base_tostring(lua_State *L) {
  luaL_checkany(L, 1);
  if (luaL_callmeta(L, 1, "__tostring")) return 1;
  switch (lua_type(L, 1)) {
    case LUA_TNUMBER:
      lua_pushstring(L, lua_tostring(L, 1));
      break;
    case LUA_TSTRING:
      lua_pushvalue(L, 1);
      break;
    case LUA_TBOOLEAN:
      lua_pushstring(L, lua_toboolean(L, 1) ? "true" : "false");
      break;
    case LUA_TNIL:
      lua_pushliteral(L, "nil");
      break;
    default:
      lua_pushfstring(L, "%s: %p", luaL_typename(L, 1), lua_topointer(L, 1));
      break;
  }
  return 1;
}

// strtoul as it reads on a system whose unsigned long has 32 bits, as on Windows, so
// that every build gives the same numbers: a magnitude above 2^32 - 1 gives 2^32 - 1,
// and a minus sign negates modulo 2^32 (-1 gives 4294967295). A 64-bit long would
// keep larger numbers and negate modulo 2^64.
static uint32_t read_unsigned32(const char *text, char **end, int base) {
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = *p == '-';
  errno = 0;
  unsigned long long n = strtoull(text, end, base);
  if (errno == ERANGE) return UINT32_MAX;
  unsigned long long magnitude = negative ? 0 - n : n;
  if (magnitude > UINT32_MAX) return UINT32_MAX;
  return negative ? static_cast<uint32_t>(0 - magnitude) : static_cast<uint32_t>(magnitude);
}

// Base 10 uses the language's own numerals; other bases read digits with strtoul and
// accept only a text that is one numeral, blanks around it allowed.
static int base_tonumber(lua_State *L) {
  int base = luaL_optint(L, 2, 10);
  if (base == 10) {
    luaL_checkany(L, 1);
    if (lua_isnumber(L, 1)) {
      lua_pushnumber(L, lua_tonumber(L, 1));
      return 1;
    }
  } else {
    const char *text = luaL_checkstring(L, 1);
    luaL_argcheck(L, 2 <= base && base <= 36, 2, "base out of range");
    char *end;
    uint32_t n = read_unsigned32(text, &end, base);
    if (end != text) {
      while (isspace(static_cast<unsigned char>(*end))) end++;
      if (*end == '\0') {
        lua_pushnumber(L, static_cast<lua_Number>(n));
        return 1;
      }
    }
  }
  lua_pushnil(L);
  return 1;
}

static int base_type(lua_State *L) {
  luaL_checkany(L, 1);
  lua_pushstring(L, luaL_typename(L, 1));
  return 1;
}

// ---- errors and protected calls ---------------------------------------------------

static int base_error(lua_State *L) {
  int level = luaL_optint(L, 2, 1);
  lua_settop(L, 1);
  if (lua_type(L, 1) == LUA_TSTRING && level > 0) {
    luaL_where(L, level);
    lua_pushvalue(L, 1);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

static int base_assert(lua_State *L) {
  luaL_checkany(L, 1);
  if (!lua_toboolean(L, 1)) return luaL_error(L, "%s", luaL_optstring(L, 2, "assertion failed!"));
  return lua_gettop(L);
}

static int base_pcall(lua_State *L) {
  luaL_checkany(L, 1);
  int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  luaL_checkstack(L, 1, "too many results");  // the results may fill the frame
  lua_pushboolean(L, status == 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

// xpcall(f, handler): the handler goes to slot 1, below the function it guards.
static int base_xpcall(lua_State *L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_insert(L, 1);
  int status = lua_pcall(L, 0, LUA_MULTRET, 1);
  luaL_checkstack(L, 1, "too many results");
  lua_pushboolean(L, status == 0);
  lua_replace(L, 1);
  return lua_gettop(L);
}

// ---- metatables and environments ------------------------------------------------

static int base_getmetatable(lua_State *L) {
  luaL_checkany(L, 1);
  if (!lua_getmetatable(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  luaL_getmetafield(L, 1, "__metatable");  // when present it stands in for the metatable
  return 1;
}

static int base_setmetatable(lua_State *L) {
  int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argcheck(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table expected");
  if (luaL_getmetafield(L, 1, "__metatable")) luaL_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

// Pushes the function that argument 1 names: the function itself, or the one
// running at the given level (level 0 is the library function itself).
static void push_function_at(lua_State *L, bool level_optional) {
  if (lua_isfunction(L, 1)) {
    lua_pushvalue(L, 1);
    return;
  }
  int level = level_optional ? luaL_optint(L, 1, 1) : luaL_checkint(L, 1);
  luaL_argcheck(L, level >= 0, 1, "level must be non-negative");
  lua_Debug ar;
  if (lua_getstack(L, level, &ar) == 0) luaL_argerror(L, 1, "invalid level");
  lua_getinfo(L, "f", &ar);
  if (lua_isnil(L, -1)) luaL_error(L, "no function environment for tail call at level %d", level);
}

static int base_getfenv(lua_State *L) {
  push_function_at(L, true);
  if (lua_iscfunction(L, -1))
    lua_pushvalue(L, LUA_GLOBALSINDEX);
  else
    lua_getfenv(L, -1);
  return 1;
}

static int base_setfenv(lua_State *L) {
  luaL_checktype(L, 2, LUA_TTABLE);
  push_function_at(L, false);
  lua_pushvalue(L, 2);
  if (lua_isnumber(L, 1) && lua_tonumber(L, 1) == 0) {
    // Level 0 stands for the running thread itself.
    lua_pushthread(L);
    lua_insert(L, -2);
    lua_setfenv(L, -2);
    return 0;
  }
  if (lua_iscfunction(L, -2) || lua_setfenv(L, -2) == 0)
    luaL_error(L, "'setfenv' cannot change environment of given object");
  return 1;
}

// ---- raw access and traversal -----------------------------------------------------

static int base_rawequal(lua_State *L) {
  luaL_checkany(L, 1);
  luaL_checkany(L, 2);
  lua_pushboolean(L, lua_rawequal(L, 1, 2));
  return 1;
}

static int base_rawget(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_rawget(L, 1);
  return 1;
}

static int base_rawset(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 1;
}

static int base_next(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 2);
  if (lua_next(L, 1)) return 2;
  lua_pushnil(L);
  return 1;
}

static int base_pairs(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushvalue(L, lua_upvalueindex(1));  // next
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

static int ipairs_step(lua_State *L) {
  int i = luaL_checkint(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  if (i == INT_MAX) {
    // A script may call the step itself with the largest index; the next one is no int.
    lua_pushnumber(L, static_cast<lua_Number>(i) + 1);
    lua_pushvalue(L, -1);
    lua_rawget(L, 1);
  } else {
    i++;
    lua_pushinteger(L, i);
    lua_rawgeti(L, 1, i);
  }
  return lua_isnil(L, -1) ? 0 : 2;
}

static int base_ipairs(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushvalue(L, lua_upvalueindex(1));  // the step function
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 0);
  return 3;
}

// unpack(t, first, last): the count is computed wide so that extreme bounds cannot
// wrap around.
static int base_unpack(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  int first = luaL_optint(L, 2, 1);
  int last = lua_isnoneornil(L, 3) ? static_cast<int>(lua_objlen(L, 1)) : luaL_checkint(L, 3);
  if (first > last) return 0;
  int64_t count = static_cast<int64_t>(last) - first + 1;
  if (count >= INT_MAX || !lua_checkstack(L, static_cast<int>(count)))
    return luaL_error(L, "too many results to unpack");
  for (int64_t i = first; i <= last; i++) lua_rawgeti(L, 1, static_cast<int>(i));
  return static_cast<int>(count);
}

static int base_select(lua_State *L) {
  int n = lua_gettop(L);
  if (lua_type(L, 1) == LUA_TSTRING && *lua_tostring(L, 1) == '#') {
    lua_pushinteger(L, n - 1);
    return 1;
  }
  int i = luaL_checkint(L, 1);
  if (i < 0)
    i = n + i;
  else if (i > n)
    i = n;
  luaL_argcheck(L, 1 <= i, 1, "index out of range");
  return n - i;
}

// ---- loading ------------------------------------------------------------------------

static int load_results(lua_State *L, int status) {
  if (status == 0) return 1;  // the function
  lua_pushnil(L);
  lua_insert(L, -2);  // nil, message
  return 2;
}

static int base_loadstring(lua_State *L) {
  size_t length;
  const char *text = luaL_checklstring(L, 1, &length);
  const char *name = luaL_optstring(L, 2, text);
  return load_results(L, luaL_loadbuffer(L, text, length, name));
}

static int base_loadfile(lua_State *L) {
  const char *name = luaL_optstring(L, 1, nullptr);
  return load_results(L, luaL_loadfile(L, name));
}

// Slot 3 of load's frame holds the piece being read, so the collector keeps it.
static const char *read_from_function(lua_State *L, void *ud, size_t *size) {
  (void)ud;
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
  lua_replace(L, 3);
  return lua_tolstring(L, 3, size);
}

static int base_load(lua_State *L) {
  const char *name = luaL_optstring(L, 2, "=(load)");
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 3);
  return load_results(L, lua_load(L, read_from_function, nullptr, name));
}

static int base_dofile(lua_State *L) {
  const char *name = luaL_optstring(L, 1, nullptr);
  int n = lua_gettop(L);
  if (luaL_loadfile(L, name) != 0) lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - n;
}

// ---- collector ----------------------------------------------------------------------

static int base_collectgarbage(lua_State *L) {
  static const char *const options[] = {"stop",       "restart",    "collect",      "count",       "step",
                                        "setpause",   "setstepmul", "generational", "incremental", nullptr};
  static const int requests[] = {LUA_GCSTOP,     LUA_GCRESTART,    LUA_GCCOLLECT, LUA_GCCOUNT, LUA_GCSTEP,
                                 LUA_GCSETPAUSE, LUA_GCSETSTEPMUL, LUA_GCGEN,     LUA_GCINC};
  int request = requests[luaL_checkoption(L, 1, "collect", options)];
  int argument = luaL_optint(L, 2, 0);
  int result = lua_gc(L, request, argument);
  switch (request) {
    case LUA_GCCOUNT:
      lua_pushnumber(L, result + lua_gc(L, LUA_GCCOUNTB, 0) / 1024.0);
      break;
    case LUA_GCSTEP:
      lua_pushboolean(L, result);
      break;
    case LUA_GCGEN:
    case LUA_GCINC:
      lua_pushstring(L, result == LUA_GCGEN ? "generational" : "incremental");
      break;
    default:
      lua_pushnumber(L, result);
      break;
  }
  return 1;
}

static int base_gcinfo(lua_State *L) {
  lua_pushinteger(L, lua_gc(L, LUA_GCCOUNT, 0));
  return 1;
}

// ---- proxies ------------------------------------------------------------------------

// Upvalue 1 is a weak table whose keys are the metatables that newproxy made; only
// such metatables may be shared by passing a proxy, so scripts cannot borrow the
// metatable of any other userdata.
static int base_newproxy(lua_State *L) {
  lua_settop(L, 1);
  lua_newuserdata(L, 0);
  if (!lua_toboolean(L, 1)) return 1;
  if (lua_isboolean(L, 1)) {
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_pushboolean(L, 1);
    lua_rawset(L, lua_upvalueindex(1));
  } else {
    bool shareable = false;
    if (lua_getmetatable(L, 1)) {
      lua_rawget(L, lua_upvalueindex(1));
      shareable = lua_toboolean(L, -1);
      lua_pop(L, 1);
    }
    luaL_argcheck(L, shareable, 1, "boolean or proxy expected");
    lua_getmetatable(L, 1);
  }
  lua_setmetatable(L, 2);
  return 1;
}

static const luaL_Reg base_functions[] = {
    {"assert", base_assert},
    {"collectgarbage", base_collectgarbage},
    {"dofile", base_dofile},
    {"error", base_error},
    {"gcinfo", base_gcinfo},
    {"getfenv", base_getfenv},
    {"getmetatable", base_getmetatable},
    {"loadfile", base_loadfile},
    {"load", base_load},
    {"loadstring", base_loadstring},
    {"next", base_next},
    {"pcall", base_pcall},
    {"print", base_print},
    {"rawequal", base_rawequal},
    {"rawget", base_rawget},
    {"rawset", base_rawset},
    {"select", base_select},
    {"setfenv", base_setfenv},
    {"setmetatable", base_setmetatable},
    {"tonumber", base_tonumber},
    {"tostring", base_tostring},
    {"type", base_type},
    {"unpack", base_unpack},
    {"xpcall", base_xpcall},
    {nullptr, nullptr},
};

// ---- coroutines ---------------------------------------------------------------------

enum CoroutineStatus { CO_RUNNING, CO_SUSPENDED, CO_NORMAL, CO_DEAD };
static const char *const status_names[] = {"running", "suspended", "normal", "dead"};

static CoroutineStatus status_of(lua_State *L, lua_State *co) {
  if (L == co) return CO_RUNNING;
  switch (lua_status(co)) {
    case LUA_YIELD:
      return CO_SUSPENDED;
    case 0: {
      lua_Debug ar;
      if (lua_getstack(co, 0, &ar) > 0) return CO_NORMAL;  // it resumed someone
      return lua_gettop(co) == 0 ? CO_DEAD : CO_SUSPENDED;  // finished, or not started
    }
    default:
      return CO_DEAD;
  }
}

// Resumes co with the top narg values of L; the results (or the error value) end up
// on L. Returns the result count, or -1 after an error.
static int resume_coroutine(lua_State *L, lua_State *co, int narg) {
  if (!lua_checkstack(co, narg)) luaL_error(L, "too many arguments to resume");
  CoroutineStatus status = status_of(L, co);
  if (status != CO_SUSPENDED) {
    lua_pushfstring(L, "cannot resume %s coroutine", status_names[status]);
    return -1;
  }
  lua_xmove(L, co, narg);
  lua_copycalldepth(L, co);
  int result = lua_resume(co, narg);
  if (result == 0 || result == LUA_YIELD) {
    int nres = lua_gettop(co);
    if (!lua_checkstack(L, nres + 1)) {
      // Refused results are dropped: a finished coroutine left holding them would
      // look never started, and a later resume would call the last one as its body.
      lua_settop(co, 0);
      luaL_error(L, "too many results to resume");
    }
    lua_xmove(co, L, nres);
    return nres;
  }
  lua_xmove(co, L, 1);
  return -1;
}

static int coroutine_resume(lua_State *L) {
  lua_State *co = lua_tothread(L, 1);
  luaL_argcheck(L, co != nullptr, 1, "coroutine expected");
  int r = resume_coroutine(L, co, lua_gettop(L) - 1);
  if (r < 0) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
  }
  lua_pushboolean(L, 1);
  lua_insert(L, -(r + 1));
  return r + 1;
}

static int coroutine_wrapped_call(lua_State *L) {
  lua_State *co = lua_tothread(L, lua_upvalueindex(1));
  int r = resume_coroutine(L, co, lua_gettop(L));
  if (r < 0) {
    if (lua_type(L, -1) == LUA_TSTRING) {
      luaL_where(L, 1);
      lua_insert(L, -2);
      lua_concat(L, 2);
    }
    lua_error(L);
  }
  return r;
}

static int coroutine_create(lua_State *L) {
  luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
  lua_State *co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  return 1;
}

static int coroutine_wrap(lua_State *L) {
  coroutine_create(L);
  lua_pushcclosure(L, coroutine_wrapped_call, 1);
  return 1;
}

static int coroutine_yield(lua_State *L) { return lua_yield(L, lua_gettop(L)); }

static int coroutine_running(lua_State *L) {
  if (lua_pushthread(L)) {
    lua_pop(L, 1);
    lua_pushnil(L);  // the main thread is no coroutine
  }
  return 1;
}

static int coroutine_status(lua_State *L) {
  lua_State *co = lua_tothread(L, 1);
  luaL_argcheck(L, co != nullptr, 1, "coroutine expected");
  lua_pushstring(L, status_names[status_of(L, co)]);
  return 1;
}

static const luaL_Reg coroutine_functions[] = {
    {"create", coroutine_create},
    {"resume", coroutine_resume},
    {"running", coroutine_running},
    {"status", coroutine_status},
    {"wrap", coroutine_wrap},
    {"yield", coroutine_yield},
    {nullptr, nullptr},
};

// ---- opener -------------------------------------------------------------------------

// Stores a native closure over one native upvalue into the table on top.
static void set_closure_field(lua_State *L, const char *name, lua_CFunction f, lua_CFunction upvalue) {
  lua_pushcfunction(L, upvalue);
  lua_pushcclosure(L, f, 1);
  lua_setfield(L, -2, name);
}

int luaopen_base(lua_State *L) {
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_setglobal(L, "_G");
  luaL_register(L, "_G", base_functions);
  lua_pushliteral(L, LUA_VERSION);
  lua_setglobal(L, "_VERSION");
  set_closure_field(L, "ipairs", base_ipairs, ipairs_step);
  lua_getfield(L, -1, "next");
  lua_pushcclosure(L, base_pairs, 1);
  lua_setfield(L, -2, "pairs");
  // The proxies' weak table is its own metatable.
  lua_createtable(L, 0, 1);
  lua_pushvalue(L, -1);
  lua_setmetatable(L, -2);
  lua_pushliteral(L, "kv");
  lua_setfield(L, -2, "__mode");
  lua_pushcclosure(L, base_newproxy, 1);
  lua_setglobal(L, "newproxy");
  luaL_register(L, LUA_COLIBNAME, coroutine_functions);
  return 2;
}
