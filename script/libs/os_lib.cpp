// os_lib.cpp — the operating-system library: clocks and dates, the environment,
// files by name, processes. The runner opens all of it; a game state opens only the
// clock and date functions (quill_open_os_clock), which reach nothing outside.
// Built only on the public host API.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

#include "file_outcome.h"


// ---- clocks and dates ---------------------------------------------------------------

static int os_clock(lua_State *L) {
  lua_pushnumber(L, static_cast<lua_Number>(clock()) / CLOCKS_PER_SEC);
  return 1;
}

static void set_date_field(lua_State *L, const char *key, int value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

// A field of os.time's table; a missing one takes the default, or is an error when
// there is none (default < 0).
static int get_date_field(lua_State *L, const char *key, int default_value) {
  lua_getfield(L, -1, key);
  int value;
  if (lua_isnumber(L, -1)) {
    value = static_cast<int>(lua_tointeger(L, -1));
  } else {
    if (default_value < 0) luaL_error(L, "field '%s' missing in date table", key);
    value = default_value;
  }
  lua_pop(L, 1);
  return value;
}

// Conversions passed to strftime one at a time: others are refused here rather than
// left to the C library, where an unknown one is undefined behaviour.
#ifdef _WIN32
static const char date_conversions[] = "aAbBcdHIjmMpSUwWxXyYZ%";
#else
static const char date_conversions[] = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";
#endif

static void add_date_text(lua_State *L, luaL_Buffer *b, const char *format, const struct tm *when) {
  for (const char *p = format; *p != '\0'; p++) {
    if (*p != '%') {
      luaL_addchar(b, *p);
      continue;
    }
    char conversion[4] = {'%', 0, 0, 0};
    const char *c = p + 1;
    if (*c == 'E' || *c == 'O') conversion[1] = *c++;  // the C99 alternative forms
    if (*c == '\0' || strchr(date_conversions, *c) == nullptr) {
      lua_pushlstring(L, p, *c == '\0' ? c - p : c - p + 1);
      luaL_error(L, "invalid conversion specifier '%s'", lua_tostring(L, -1));
    }
    conversion[conversion[1] ? 2 : 1] = *c;
    char text[256];
    size_t length = strftime(text, sizeof text, conversion, when);
    luaL_addlstring(b, text, length);
    p = c;
  }
}

static int os_date(lua_State *L) {
  const char *format = luaL_optstring(L, 1, "%c");
  time_t t = lua_isnoneornil(L, 2) ? time(nullptr) : static_cast<time_t>(luaL_checknumber(L, 2));
  struct tm *when;
  if (*format == '!') {  // universal time
    when = gmtime(&t);
    format++;
  } else {
    when = localtime(&t);
  }
  if (when == nullptr) {  // a time the C library cannot express
    lua_pushnil(L);
    return 1;
  }
  if (strcmp(format, "*t") == 0) {
    struct tm copy = *when;  // the next table allocation may run a finaliser that calls os.date
    lua_createtable(L, 0, 9);
    set_date_field(L, "sec", copy.tm_sec);
    set_date_field(L, "min", copy.tm_min);
    set_date_field(L, "hour", copy.tm_hour);
    set_date_field(L, "day", copy.tm_mday);
    set_date_field(L, "month", copy.tm_mon + 1);
    set_date_field(L, "year", copy.tm_year + 1900);
    set_date_field(L, "wday", copy.tm_wday + 1);
    set_date_field(L, "yday", copy.tm_yday + 1);
    if (copy.tm_isdst >= 0) {
      lua_pushboolean(L, copy.tm_isdst);
      lua_setfield(L, -2, "isdst");
    }
    return 1;
  }
  struct tm copy = *when;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  add_date_text(L, &b, format, &copy);
  luaL_pushresult(&b);
  return 1;
}

static int os_time(lua_State *L) {
  time_t t;
  if (lua_isnoneornil(L, 1)) {
    t = time(nullptr);
  } else {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    struct tm when;
    memset(&when, 0, sizeof when);
    when.tm_sec = get_date_field(L, "sec", 0);
    when.tm_min = get_date_field(L, "min", 0);
    when.tm_hour = get_date_field(L, "hour", 12);
    when.tm_mday = get_date_field(L, "day", -1);
    when.tm_mon = get_date_field(L, "month", -1) - 1;
    when.tm_year = get_date_field(L, "year", -1) - 1900;
    lua_getfield(L, 1, "isdst");
    when.tm_isdst = lua_isnil(L, -1) ? -1 : lua_toboolean(L, -1);
    lua_pop(L, 1);
    t = mktime(&when);
  }
  if (t == static_cast<time_t>(-1)) lua_pushnil(L);
  else lua_pushnumber(L, static_cast<lua_Number>(t));
  return 1;
}

static int os_difftime(lua_State *L) {
  time_t t2 = static_cast<time_t>(luaL_checknumber(L, 1));
  time_t t1 = static_cast<time_t>(luaL_optnumber(L, 2, 0));
  lua_pushnumber(L, difftime(t2, t1));
  return 1;
}

// ---- the process and its environment ---------------------------------------------------

static int os_execute(lua_State *L) {
  const char *command = luaL_optstring(L, 1, nullptr);
  lua_pushinteger(L, system(command));
  return 1;
}

// os.exit(code): a number, or true (success) / false (failure); the C streams are
// flushed by exit itself.
static int os_exit(lua_State *L) {
  int code = EXIT_SUCCESS;
  if (lua_isboolean(L, 1)) code = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
  else code = luaL_optint(L, 1, EXIT_SUCCESS);
  exit(code);
}

static int os_getenv(lua_State *L) {
  lua_pushstring(L, getenv(luaL_checkstring(L, 1)));
  return 1;
}

static int os_remove(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  return quill_push_file_outcome(L, remove(name) == 0, name);
}

static int os_rename(lua_State *L) {
  const char *from = luaL_checkstring(L, 1);
  const char *to = luaL_checkstring(L, 2);
  return quill_push_file_outcome(L, rename(from, to) == 0, from);
}

static int os_tmpname(lua_State *L) {
#ifdef _WIN32
  char name[L_tmpnam];
  if (tmpnam(name) == nullptr) return luaL_error(L, "unable to generate a unique filename");
#else
  // mkstemp creates the file, so no other program can take the name in between.
  char name[] = "/tmp/quill_XXXXXX";
  int fd = mkstemp(name);
  if (fd == -1) return luaL_error(L, "unable to generate a unique filename");
  close(fd);
#endif
  lua_pushstring(L, name);
  return 1;
}

static int os_setlocale(lua_State *L) {
  static const int categories[] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};
  static const char *const names[] = {"all", "collate", "ctype", "monetary", "numeric", "time", nullptr};
  const char *locale = luaL_optstring(L, 1, nullptr);
  int category = luaL_checkoption(L, 2, "all", names);
  lua_pushstring(L, setlocale(categories[category], locale));
  return 1;
}

static const luaL_Reg clock_functions[] = {
    {"clock", os_clock},
    {"date", os_date},
    {"time", os_time},
    {nullptr, nullptr},
};

static const luaL_Reg system_functions[] = {
    {"difftime", os_difftime},
    {"execute", os_execute},
    {"exit", os_exit},
    {"getenv", os_getenv},
    {"remove", os_remove},
    {"rename", os_rename},
    {"setlocale", os_setlocale},
    {"tmpname", os_tmpname},
    {nullptr, nullptr},
};

int quill_open_os_clock(lua_State *L) {
  luaL_register(L, LUA_OSLIBNAME, clock_functions);
  return 1;
}

int luaopen_os(lua_State *L) {
  luaL_register(L, LUA_OSLIBNAME, clock_functions);
  luaL_register(L, nullptr, system_functions);
  return 1;
}
