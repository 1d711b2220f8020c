// debug_lib.cpp — the debug library: stack inspection, locals and upvalues, hooks,
// metatables and environments of any value, the registry, an interactive prompt.
// The runner opens all of it; a game state opens only the functions that read
// (quill_open_debug_inspect): traceback, getinfo, getlocal. Built only on the public
// host API.
#include <cstdio>
#include <cstring>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

// Most functions take an optional thread first; the other arguments follow it.
struct Target {
  lua_State *thread;
  int first;  // index of the first argument after the thread
};

static Target target_of(lua_State *L) {
  if (lua_isthread(L, 1)) return {lua_tothread(L, 1), 2};
  return {L, 1};
}

// Pushes the target thread onto L's stack.
static void push_thread(lua_State *L, Target t) {
  if (t.first == 2) lua_pushvalue(L, 1);
  else lua_pushthread(L);
}

// ---- inspection -------------------------------------------------------------------------

static void set_string_field(lua_State *L, const char *key, const char *value) {
  lua_pushstring(L, value);
  lua_setfield(L, -2, key);
}

static void set_integer_field(lua_State *L, const char *key, int value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

// Moves the value on top of from's stack to the field key of the table on top of L's.
static void move_field(lua_State *L, lua_State *from, const char *key) {
  if (L == from) {
    lua_pushvalue(L, -2);
    lua_remove(L, -3);
  } else {
    lua_xmove(from, L, 1);
  }
  lua_setfield(L, -2, key);
}

static int debug_getinfo(lua_State *L) {
  Target t = target_of(L);
  const char *what = luaL_optstring(L, t.first + 1, "flnSu");
  // ">" is the host API's own way of passing a function: from a script it would
  // take a value off the stack.
  if (*what == '>') return luaL_argerror(L, t.first + 1, "invalid option");
  lua_Debug ar;
  memset(&ar, 0, sizeof ar);
  lua_State *inspected = t.thread;
  if (lua_isnumber(L, t.first)) {
    if (!lua_getstack(t.thread, static_cast<int>(lua_tointeger(L, t.first)), &ar)) {
      lua_pushnil(L);  // a level beyond the stack
      return 1;
    }
  } else if (lua_isfunction(L, t.first)) {
    lua_pushfstring(L, ">%s", what);
    what = lua_tostring(L, -1);
    lua_pushvalue(L, t.first);
    inspected = L;
  } else {
    return luaL_argerror(L, t.first, "function or level expected");
  }
  if (!lua_getinfo(inspected, what, &ar)) return luaL_argerror(L, t.first + 1, "invalid option");
  // lua_getinfo pushed the function ('f') and then the line table ('L') onto inspected.
  lua_createtable(L, 0, 12);
  if (strchr(what, 'S')) {
    set_string_field(L, "source", ar.source);
    set_string_field(L, "short_src", ar.short_src);
    set_integer_field(L, "linedefined", ar.linedefined);
    set_integer_field(L, "lastlinedefined", ar.lastlinedefined);
    set_string_field(L, "what", ar.what);
  }
  if (strchr(what, 'l')) set_integer_field(L, "currentline", ar.currentline);
  if (strchr(what, 'u')) set_integer_field(L, "nups", ar.nups);
  if (strchr(what, 'n')) {
    set_string_field(L, "name", ar.name);
    set_string_field(L, "namewhat", ar.namewhat);
  }
  bool with_function = strchr(what, 'f') != nullptr;
  if (strchr(what, 'L')) move_field(L, inspected, "activelines");
  if (with_function) move_field(L, inspected, "func");
  return 1;
}

static int debug_getlocal(lua_State *L) {
  Target t = target_of(L);
  lua_Debug ar;
  if (!lua_getstack(t.thread, luaL_checkint(L, t.first), &ar)) return luaL_argerror(L, t.first, "level out of range");
  const char *name = lua_getlocal(t.thread, &ar, luaL_checkint(L, t.first + 1));
  if (name == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  if (t.thread != L) lua_xmove(t.thread, L, 1);
  lua_pushstring(L, name);
  lua_insert(L, -2);
  return 2;
}

// Levels shown at the top of a long traceback and at its bottom.
enum { TRACE_TOP_LEVELS = 12, TRACE_BOTTOM_LEVELS = 10 };

static void add_level(lua_State *L, lua_State *thread, lua_Debug *ar) {
  lua_getinfo(thread, "Snl", ar);
  lua_pushfstring(L, "\n\t%s:", ar->short_src);
  if (ar->currentline > 0) lua_pushfstring(L, "%d:", ar->currentline);
  if (*ar->namewhat != '\0') {
    lua_pushfstring(L, " in function '%s'", ar->name);
  } else if (*ar->what == 'm') {
    lua_pushliteral(L, " in main chunk");
  } else if (*ar->what == 'C' || *ar->what == 't') {
    lua_pushliteral(L, " ?");
  } else {
    lua_pushfstring(L, " in function <%s:%d>", ar->short_src, ar->linedefined);
  }
}

// The deepest level on the thread's stack, given one that exists: a stack that ran
// away may hold thousands of levels, and each lookup walks them.
static int last_level(lua_State *thread, int known) {
  lua_Debug ar;
  int low = known, high = known + 1;
  while (lua_getstack(thread, high, &ar)) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {
    int middle = low + (high - low) / 2;
    if (lua_getstack(thread, middle, &ar)) low = middle;
    else high = middle;
  }
  return low;
}

// traceback([thread,] [message [, level]]): the message, then "stack traceback:" and a
// line per level. A message that is neither a string nor nil (an error object) is
// returned untouched, so the function can serve as xpcall's handler for any error.
static int debug_traceback(lua_State *L) {
  Target t = target_of(L);
  if (!lua_isnoneornil(L, t.first) && !lua_isstring(L, t.first)) {
    lua_pushvalue(L, t.first);
    return 1;
  }
  const char *message = lua_tostring(L, t.first);
  int level = luaL_optint(L, t.first + 1, t.thread == L ? 1 : 0);
  lua_settop(L, t.first + 1);
  int base = lua_gettop(L);
  if (message != nullptr) lua_pushfstring(L, "%s\n", message);
  lua_pushliteral(L, "stack traceback:");
  lua_Debug ar;
  for (int shown = 0; lua_getstack(t.thread, level, &ar); shown++, level++) {
    if (shown == TRACE_TOP_LEVELS && lua_getstack(t.thread, level + TRACE_BOTTOM_LEVELS, &ar)) {
      lua_pushliteral(L, "\n\t...");
      level = last_level(t.thread, level + TRACE_BOTTOM_LEVELS) - TRACE_BOTTOM_LEVELS + 1;
      lua_getstack(t.thread, level, &ar);
    }
    add_level(L, t.thread, &ar);
    lua_concat(L, lua_gettop(L) - base);
  }
  lua_concat(L, lua_gettop(L) - base);
  return 1;
}

// ---- changes ---------------------------------------------------------------------------

static int debug_setlocal(lua_State *L) {
  Target t = target_of(L);
  lua_Debug ar;
  if (!lua_getstack(t.thread, luaL_checkint(L, t.first), &ar)) return luaL_argerror(L, t.first, "level out of range");
  luaL_checkany(L, t.first + 2);
  lua_settop(L, t.first + 2);
  if (t.thread != L) lua_xmove(L, t.thread, 1);
  lua_pushstring(L, lua_setlocal(t.thread, &ar, luaL_checkint(L, t.first + 1)));
  return 1;
}

static int access_upvalue(lua_State *L, bool get) {
  int n = luaL_checkint(L, 2);
  luaL_checktype(L, 1, LUA_TFUNCTION);
  if (lua_iscfunction(L, 1)) return 0;  // native upvalues have no names to show
  if (!get) {
    luaL_checkany(L, 3);
    lua_settop(L, 3);
  }
  const char *name = get ? lua_getupvalue(L, 1, n) : lua_setupvalue(L, 1, n);
  if (name == nullptr) return 0;
  lua_pushstring(L, name);
  if (get) lua_insert(L, -2);
  return get ? 2 : 1;
}

static int debug_getupvalue(lua_State *L) { return access_upvalue(L, true); }
static int debug_setupvalue(lua_State *L) { return access_upvalue(L, false); }

static int debug_getmetatable(lua_State *L) {
  luaL_checkany(L, 1);
  if (!lua_getmetatable(L, 1)) lua_pushnil(L);
  return 1;
}

// Any value's metatable, bypassing "__metatable". Returns the value.
static int debug_setmetatable(lua_State *L) {
  int type = lua_type(L, 2);
  luaL_argcheck(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table expected");
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

static int debug_getfenv(lua_State *L) {
  luaL_checkany(L, 1);
  lua_getfenv(L, 1);
  return 1;
}

static int debug_setfenv(lua_State *L) {
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_settop(L, 2);
  if (lua_setfenv(L, 1) == 0) luaL_error(L, "'setfenv' cannot change environment of given object");
  return 1;
}

static int debug_getregistry(lua_State *L) {
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  return 1;
}

// ---- hooks -----------------------------------------------------------------------------

// The script hooks, by thread, live in a registry table with weak keys under the
// address of this variable.
static const char hook_table_key = 'h';

static void push_hook_table(lua_State *L) {
  lua_pushlightuserdata(L, const_cast<char *>(&hook_table_key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushlightuserdata(L, const_cast<char *>(&hook_table_key));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
}

// The native hook: calls the thread's script hook with the event's name (and the line
// for line events).
static void run_script_hook(lua_State *L, lua_Debug *ar) {
  static const char *const event_names[] = {"call", "return", "line", "count", "tail return"};
  push_hook_table(L);
  lua_pushthread(L);
  lua_rawget(L, -2);
  if (lua_isfunction(L, -1)) {
    lua_pushstring(L, event_names[ar->event]);
    if (ar->currentline >= 0) lua_pushinteger(L, ar->currentline);
    else lua_pushnil(L);
    lua_call(L, 2, 0);
    lua_pop(L, 1);
  } else {
    lua_pop(L, 2);
  }
}

static int mask_of(const char *text, int count) {
  int mask = 0;
  if (strchr(text, 'c')) mask |= LUA_MASKCALL;
  if (strchr(text, 'r')) mask |= LUA_MASKRET;
  if (strchr(text, 'l')) mask |= LUA_MASKLINE;
  if (count > 0) mask |= LUA_MASKCOUNT;
  return mask;
}

// sethook([thread,] hook, mask [, count]); without a hook, turns hooks off.
static int debug_sethook(lua_State *L) {
  Target t = target_of(L);
  int mask = 0, count = 0;
  lua_Hook native = nullptr;
  if (lua_isnoneornil(L, t.first)) {
    lua_settop(L, t.first);
  } else {
    const char *text = luaL_checkstring(L, t.first + 1);
    luaL_checktype(L, t.first, LUA_TFUNCTION);
    count = luaL_optint(L, t.first + 2, 0);
    mask = mask_of(text, count);
    native = run_script_hook;
  }
  push_hook_table(L);
  push_thread(L, t);
  lua_pushvalue(L, t.first);
  lua_rawset(L, -3);
  lua_sethook(t.thread, native, mask, count);
  return 0;
}

static int debug_gethook(lua_State *L) {
  Target t = target_of(L);
  lua_Hook native = lua_gethook(t.thread);
  if (native == nullptr) {
    lua_pushnil(L);
  } else if (native != run_script_hook) {
    lua_pushliteral(L, "external hook");
  } else {
    push_hook_table(L);
    push_thread(L, t);
    lua_rawget(L, -2);
    lua_remove(L, -2);
  }
  int mask = lua_gethookmask(t.thread);
  char text[4];
  int n = 0;
  if (mask & LUA_MASKCALL) text[n++] = 'c';
  if (mask & LUA_MASKRET) text[n++] = 'r';
  if (mask & LUA_MASKLINE) text[n++] = 'l';
  lua_pushlstring(L, text, n);
  lua_pushinteger(L, lua_gethookcount(t.thread));
  return 3;
}

// ---- the prompt ------------------------------------------------------------------------

// Runs each line read from standard input until "cont" or the end of the input;
// errors are shown on standard error and the prompt goes on.
static int debug_debug(lua_State *L) {
  for (;;) {
    char line[250];
    fflush(stdout);  // what the last line wrote comes before the prompt
    fputs("debug> ", stderr);
    fflush(stderr);
    if (fgets(line, sizeof line, stdin) == nullptr || strcmp(line, "cont\n") == 0 || strcmp(line, "cont") == 0)
      return 0;
    if (luaL_loadbuffer(L, line, strlen(line), "=(debug command)") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
      fprintf(stderr, "%s\n", lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error object is not a string)");
      fflush(stderr);
    }
    lua_settop(L, 0);
  }
}

static const luaL_Reg inspect_functions[] = {
    {"getinfo", debug_getinfo},
    {"getlocal", debug_getlocal},
    {"traceback", debug_traceback},
    {nullptr, nullptr},
};

static const luaL_Reg change_functions[] = {
    {"debug", debug_debug},
    {"getfenv", debug_getfenv},
    {"gethook", debug_gethook},
    {"getmetatable", debug_getmetatable},
    {"getregistry", debug_getregistry},
    {"getupvalue", debug_getupvalue},
    {"setfenv", debug_setfenv},
    {"sethook", debug_sethook},
    {"setlocal", debug_setlocal},
    {"setmetatable", debug_setmetatable},
    {"setupvalue", debug_setupvalue},
    {nullptr, nullptr},
};

int quill_open_debug_inspect(lua_State *L) {
  luaL_register(L, LUA_DBLIBNAME, inspect_functions);
  return 1;
}

int luaopen_debug(lua_State *L) {
  luaL_register(L, LUA_DBLIBNAME, inspect_functions);
  luaL_register(L, nullptr, change_functions);
  return 1;
}
