/*
 * quill_aux.h — the auxiliary library: argument checks with uniform messages, errors
 * with a position prefix, string buffers, typed userdata, library registration,
 * references, chunk loading and state creation. Built only on quill.h. Compiles as C.
 */
#ifndef QUILL_AUX_H
#define QUILL_AUX_H

#include <stddef.h>
#include <stdio.h>

#include "quill.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Extra status of the file loader. */
#define LUA_ERRFILE (LUA_ERRERR + 1)

#define LUA_NOREF (-2)
#define LUA_REFNIL (-1)

#define LUAL_BUFFERSIZE 512

typedef struct luaL_Reg {
  const char *name;
  lua_CFunction func;
} luaL_Reg;

/* Library registration. */
/* Registers l into the table named libname (or the table below the nup upvalues when
   libname is NULL), each entry a closure over copies of the nup upvalues. */
void open_library(lua_State *L, const char *libname, const luaL_Reg *l, int nup);
void luaL_register(lua_State *L, const char *libname, const luaL_Reg *l); /* nup = 0 */
/* Walks the dotted name from the table at idx, creating missing tables; NULL on success
   (the last table left on the stack), else the rest of fname from the part that failed. */
const char *find_table_path(lua_State *L, int idx, const char *fname, int szhint);

int luaL_getmetafield(lua_State *L, int obj, const char *e);
int luaL_callmeta(lua_State *L, int obj, const char *e);
int luaL_typerror(lua_State *L, int narg, const char *tname);
int luaL_argerror(lua_State *L, int numarg, const char *extramsg);
const char *luaL_checklstring(lua_State *L, int numArg, size_t *l);
const char *luaL_optlstring(lua_State *L, int numArg, const char *def, size_t *l);
lua_Number luaL_checknumber(lua_State *L, int numArg);
lua_Number luaL_optnumber(lua_State *L, int nArg, lua_Number def);
lua_Integer luaL_checkinteger(lua_State *L, int numArg);
lua_Integer luaL_optinteger(lua_State *L, int nArg, lua_Integer def);

void luaL_checkstack(lua_State *L, int sz, const char *msg);
void luaL_checktype(lua_State *L, int narg, int t);
void luaL_checkany(lua_State *L, int narg);

int luaL_newmetatable(lua_State *L, const char *tname);
void *luaL_checkudata(lua_State *L, int ud, const char *tname);

void luaL_where(lua_State *L, int lvl);
int luaL_error(lua_State *L, const char *fmt, ...);
int luaL_checkoption(lua_State *L, int narg, const char *def, const char *const lst[]);

int luaL_ref(lua_State *L, int t);
void luaL_unref(lua_State *L, int t, int ref);

int luaL_loadfile(lua_State *L, const char *filename);
int luaL_loadbuffer(lua_State *L, const char *buff, size_t sz, const char *name);
int luaL_loadstring(lua_State *L, const char *s);

lua_State *luaL_newstate(void);

const char *luaL_gsub(lua_State *L, const char *s, const char *p, const char *r);

/* ---- shorthands ---- */
#define luaL_argcheck(L, cond, numarg, extramsg) ((void)((cond) || luaL_argerror(L, (numarg), (extramsg))))
static inline const char *luaL_checkstring(lua_State *L, int n) { return luaL_checklstring(L, n, NULL); }
static inline const char *luaL_optstring(lua_State *L, int n, const char *d) { return luaL_optlstring(L, n, d, NULL); }
static inline int luaL_checkint(lua_State *L, int n) { return (int)luaL_checkinteger(L, n); }
static inline int luaL_optint(lua_State *L, int n, int d) { return (int)luaL_optinteger(L, n, d); }
static inline long luaL_checklong(lua_State *L, int n) { return (long)luaL_checkinteger(L, n); }
static inline long luaL_optlong(lua_State *L, int n, long d) { return (long)luaL_optinteger(L, n, d); }
static inline const char *luaL_typename(lua_State *L, int i) { return lua_typename(L, lua_type(L, i)); }
static inline void luaL_getmetatable(lua_State *L, const char *n) { lua_getfield(L, LUA_REGISTRYINDEX, n); }
static inline int luaL_dofile(lua_State *L, const char *fn) { return luaL_loadfile(L, fn) || lua_pcall(L, 0, LUA_MULTRET, 0); }
static inline int luaL_dostring(lua_State *L, const char *s) { return luaL_loadstring(L, s) || lua_pcall(L, 0, LUA_MULTRET, 0); }

/* ---- string buffers ---- */
typedef struct luaL_Buffer {
  char *p;   /* current position in buffer */
  int lvl;   /* number of strings in the stack (level) */
  lua_State *L;
  char buffer[LUAL_BUFFERSIZE];
} luaL_Buffer;

void luaL_buffinit(lua_State *L, luaL_Buffer *B);
char *luaL_prepbuffer(luaL_Buffer *B);
void luaL_addlstring(luaL_Buffer *B, const char *s, size_t l);
void luaL_addstring(luaL_Buffer *B, const char *s);
void luaL_addvalue(luaL_Buffer *B);
void luaL_pushresult(luaL_Buffer *B);

static inline void luaL_addchar(luaL_Buffer *B, char c) {
  if (B->p >= B->buffer + LUAL_BUFFERSIZE) luaL_prepbuffer(B);
  *B->p++ = c;
}
static inline void luaL_addsize(luaL_Buffer *B, size_t n) { B->p += n; }

#ifdef __cplusplus
}
#endif

#endif
