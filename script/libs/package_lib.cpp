// package_lib.cpp — modules: require, module and the package table. require asks the
// loaders of package.loaders in turn for a module; each answers with a function that
// loads it, or a text saying where it looked. The runner's loaders search
// package.path for script files (and package.cpath, to say that native modules are not
// supported); a sandboxed host gives its own searcher (quill_open_require). Loaded
// modules are kept in package.loaded, the registry's "_LOADED" table, which the
// library openers also fill. Built only on the public host API.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

#ifndef QUILL_INSTALL_PREFIX
#define QUILL_INSTALL_PREFIX "/usr/local"
#endif

#ifdef _WIN32
#define NATIVE_MODULE_SUFFIX "dll"
#else
#define NATIVE_MODULE_SUFFIX "so"
#endif

static const char default_path[] =
    "./?.lua;./?/init.lua;" QUILL_INSTALL_PREFIX "/share/quill/?.lua;" QUILL_INSTALL_PREFIX "/share/quill/?/init.lua";
static const char default_cpath[] = "./?." NATIVE_MODULE_SUFFIX ";" QUILL_INSTALL_PREFIX "/lib/quill/?." NATIVE_MODULE_SUFFIX;
static const char native_refusal[] = "C modules are not supported";

// Marks a module in package.loaded while it loads, so that a require cycle is caught.
static const char loading_mark = 'm';

// Every function of the library has the package table as upvalue 1.
#define PACKAGE_TABLE lua_upvalueindex(1)

// ---- require --------------------------------------------------------------------------

// Asks each loader in turn; leaves the loader function that one returned on top, or
// raises "module not found" with every loader's account of where it looked.
static void find_loader(lua_State *L, const char *name) {
  lua_getfield(L, PACKAGE_TABLE, "loaders");
  if (!lua_istable(L, -1)) luaL_error(L, "'package.loaders' must be a table");
  int loaders = lua_gettop(L);
  lua_pushliteral(L, "");  // the accounts so far
  for (int i = 1;; i++) {
    lua_rawgeti(L, loaders, i);
    if (lua_isnil(L, -1)) {
      luaL_error(L, "module '%s' not found:%s", name, lua_tostring(L, -2));
    }
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
    if (lua_isfunction(L, -1)) break;
    if (lua_isstring(L, -1)) lua_concat(L, 2);
    else lua_pop(L, 1);
  }
  lua_replace(L, loaders);
  lua_settop(L, loaders);
}

static int package_require(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  int loaded = 2;
  lua_getfield(L, loaded, name);
  if (lua_toboolean(L, -1)) {
    if (lua_touserdata(L, -1) == &loading_mark) luaL_error(L, "loop or previous error loading module '%s'", name);
    return 1;
  }
  lua_pop(L, 1);
  find_loader(L, name);
  lua_pushlightuserdata(L, const_cast<char *>(&loading_mark));
  lua_setfield(L, loaded, name);
  lua_pushstring(L, name);
  lua_call(L, 1, 1);
  if (!lua_isnil(L, -1)) lua_setfield(L, loaded, name);
  lua_getfield(L, loaded, name);
  if (lua_touserdata(L, -1) == &loading_mark) {  // the module set no value
    lua_pushboolean(L, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, loaded, name);
  }
  return 1;
}

// ---- the loaders ---------------------------------------------------------------------

static int search_preload(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  lua_getfield(L, PACKAGE_TABLE, "preload");
  if (!lua_istable(L, -1)) luaL_error(L, "'package.preload' must be a table");
  lua_getfield(L, -1, name);
  if (lua_isnil(L, -1)) lua_pushfstring(L, "\n\tno field package.preload['%s']", name);
  return 1;
}

static bool readable(const char *file) {
  FILE *f = fopen(file, "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

// The first file along the path (package[field]) that can be read, with "?" replaced
// by the name (its dots as directory separators). Pushes it and returns true, or
// pushes nil and the list of the files tried and returns false.
static bool search_path(lua_State *L, const char *name, const char *field) {
  lua_getfield(L, PACKAGE_TABLE, field);
  const char *path = lua_tostring(L, -1);  // stays on the stack while it is read
  if (path == nullptr) luaL_error(L, "'package.%s' must be a string", field);
  int path_index = lua_gettop(L);
  name = luaL_gsub(L, name, ".", "/");
  lua_pushliteral(L, "");  // the files tried so far
  int tried = lua_gettop(L);
  while (*path != '\0') {
    if (*path == ';') {
      path++;
      continue;
    }
    const char *end = strchr(path, ';');
    if (end == nullptr) end = path + strlen(path);
    lua_pushlstring(L, path, end - path);
    const char *file = luaL_gsub(L, lua_tostring(L, -1), "?", name);
    if (readable(file)) {
      lua_replace(L, path_index);
      lua_settop(L, path_index);
      return true;
    }
    lua_pushfstring(L, "\n\tno file '%s'", file);
    lua_replace(L, tried + 1);
    lua_settop(L, tried + 1);
    lua_concat(L, 2);
    path = end;
  }
  lua_pushnil(L);
  lua_replace(L, path_index);
  lua_replace(L, path_index + 1);
  lua_settop(L, path_index + 1);
  return false;
}

static int search_script_files(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  if (!search_path(L, name, "path")) return 1;  // where it looked
  const char *file = lua_tostring(L, -1);
  if (luaL_loadfile(L, file) != 0)
    luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
  return 1;
}

// A native module found along package.cpath cannot be loaded: say so, rather than
// that it was not found.
static int refuse_native_file(lua_State *L, const char *name, const char *search_name) {
  if (!search_path(L, search_name, "cpath")) return 1;  // where it looked
  return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, lua_tostring(L, -1), native_refusal);
}

static int search_native_files(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  return refuse_native_file(L, name, name);
}

// A submodule "a.b" may live in the native library of its root "a".
static int search_native_roots(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  const char *dot = strchr(name, '.');
  if (dot == nullptr) return 0;
  lua_settop(L, 1);
  lua_pushlstring(L, name, dot - name);
  return refuse_native_file(L, name, lua_tostring(L, 2));
}

// package.loadlib(path, function): nil, the reason and where it failed, as when a
// library cannot be opened.
static int package_loadlib(lua_State *L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_pushnil(L);
  lua_pushstring(L, native_refusal);
  lua_pushliteral(L, "absent");
  return 3;
}

// ---- module ---------------------------------------------------------------------------

static int package_seeall(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  if (!lua_getmetatable(L, 1)) {
    lua_createtable(L, 0, 1);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, 1);
  }
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_setfield(L, -2, "__index");
  return 0;
}

// The module's fields _M, _NAME and _PACKAGE (the name up to its last dot).
static void init_module(lua_State *L, const char *name) {
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "_M");
  lua_pushstring(L, name);
  lua_setfield(L, -2, "_NAME");
  const char *dot = strrchr(name, '.');
  lua_pushlstring(L, name, dot == nullptr ? 0 : dot + 1 - name);
  lua_setfield(L, -2, "_PACKAGE");
}

// module(name, ...): finds or makes the module's table (package.loaded[name], else the
// global of that dotted name), makes it the environment of the calling function and
// hands it to each option function.
static int package_module(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  int last = lua_gettop(L);
  lua_Debug ar;
  if (lua_getstack(L, 1, &ar) == 0 || lua_getinfo(L, "f", &ar) == 0 || lua_iscfunction(L, -1))
    return luaL_error(L, "'module' not called from a Lua function");
  int caller = lua_gettop(L);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, name);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    if (find_table_path(L, LUA_GLOBALSINDEX, name, 1) != nullptr)
      return luaL_error(L, "name conflict for module '%s'", name);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, name);
  }
  lua_getfield(L, -1, "_NAME");
  bool fresh = lua_isnil(L, -1);
  lua_pop(L, 1);
  if (fresh) init_module(L, name);
  lua_pushvalue(L, -1);
  lua_setfenv(L, caller);
  for (int i = 2; i <= last; i++) {
    lua_pushvalue(L, i);
    lua_pushvalue(L, -2);
    lua_call(L, 1, 0);
  }
  return 0;
}

// ---- opening ---------------------------------------------------------------------------

// package.path or cpath: the environment variable's value, where ";;" stands for the
// default, else the default.
static void set_path(lua_State *L, const char *field, const char *variable, const char *fallback) {
  const char *value = getenv(variable);
  if (value == nullptr) {
    lua_pushstring(L, fallback);
  } else {
    lua_pushfstring(L, ";%s;", fallback);
    luaL_gsub(L, value, ";;", lua_tostring(L, -1));
    lua_remove(L, -2);
  }
  lua_setfield(L, -2, field);
}

static const luaL_Reg package_functions[] = {
    {"seeall", package_seeall},
    {nullptr, nullptr},
};

static const luaL_Reg runner_package_functions[] = {
    {"loadlib", package_loadlib},
    {nullptr, nullptr},
};

static const luaL_Reg global_functions[] = {
    {"module", package_module},
    {"require", package_require},
    {nullptr, nullptr},
};

// Creates the package table with package.loaded, package.preload and the functions;
// leaves it on top.
static void open_package_table(lua_State *L) {
  luaL_register(L, LUA_LOADLIBNAME, package_functions);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_setfield(L, -2, "loaded");
  lua_newtable(L);
  lua_setfield(L, -2, "preload");
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_pushvalue(L, -2);
  open_library(L, nullptr, global_functions, 1);
  lua_pop(L, 1);
}

// Sets package.loaders from the functions (null-ended), each a closure over the table.
static void set_loaders(lua_State *L, const lua_CFunction *searchers) {
  lua_newtable(L);
  for (int i = 0; searchers[i] != nullptr; i++) {
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, searchers[i], 1);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setfield(L, -2, "loaders");
}

int quill_open_require(lua_State *L, lua_CFunction searcher) {
  open_package_table(L);
  const lua_CFunction searchers[] = {search_preload, searcher, nullptr};
  set_loaders(L, searchers);
  return 1;
}

int luaopen_package(lua_State *L) {
  open_package_table(L);
  luaL_register(L, nullptr, runner_package_functions);
  const lua_CFunction searchers[] = {search_preload, search_script_files, search_native_files, search_native_roots,
                                     nullptr};
  set_loaders(L, searchers);
  set_path(L, "path", "QUILL_PATH", default_path);
  set_path(L, "cpath", "QUILL_CPATH", default_cpath);
  lua_pushliteral(L, "/\n;\n?\n!\n-");
  lua_setfield(L, -2, "config");
  return 1;
}
