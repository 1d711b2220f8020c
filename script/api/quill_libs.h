/*
 * quill_libs.h — openers of the language's standard libraries. A host opens each
 * library it wants with lua_pushcfunction + lua_call (or lua_cpcall); there is no
 * open-all operation.
 */
#ifndef QUILL_LIBS_H
#define QUILL_LIBS_H

#include "quill.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUA_COLIBNAME "coroutine"
#define LUA_TABLIBNAME "table"
#define LUA_STRLIBNAME "string"
#define LUA_MATHLIBNAME "math"
#define LUA_LOADLIBNAME "package"
#define LUA_IOLIBNAME "io"
#define LUA_OSLIBNAME "os"
#define LUA_DBLIBNAME "debug"

int luaopen_base(lua_State *L);   /* base functions and the coroutine table */
int luaopen_table(lua_State *L);
int luaopen_string(lua_State *L);
int luaopen_math(lua_State *L);

/* The libraries of a command-line runner: they reach the file system, processes and
   the interpreter's internals, so a sandboxed host opens the subsets below instead. */
int luaopen_package(lua_State *L); /* require, module, package (path, cpath, loaders, ...) */
int luaopen_io(lua_State *L);      /* standard files: io.open, io.lines, io.popen, ... */
int luaopen_os(lua_State *L);      /* clock, date, time, execute, getenv, remove, exit, ... */
int luaopen_debug(lua_State *L);   /* every debug function: hooks, upvalues, registry, ... */

/* Subsets for sandboxed hosts. Each registers its table (and globals) like the full
   opener and returns 1. */
/* require, module and package.{loaded, preload, loaders, seeall}: the loaders are the
   preload table's and then the host's searcher, called with the module name; it
   returns a loader function, or a string telling where it looked, or nothing. */
int quill_open_require(lua_State *L, lua_CFunction searcher);
int quill_open_os_clock(lua_State *L);       /* os.time, os.clock, os.date only */
int quill_open_debug_inspect(lua_State *L);  /* debug.traceback, getinfo, getlocal only */

#ifdef __cplusplus
}
#endif

#endif
