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

int luaopen_base(lua_State *L);   /* base functions and the coroutine table */
int luaopen_table(lua_State *L);
int luaopen_string(lua_State *L);
int luaopen_math(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif
