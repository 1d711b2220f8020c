/*
 * quill.h — the embedding interface of Quillfane's script interpreter.
 *
 * Native code reaches a script state only through these operations: values move
 * over a per-thread stack, index 1 being a native function's first argument and
 * negative indices counting down from the top. The names, argument orders and
 * meanings follow the Lua 5.1 Reference Manual, section 3; two operations are this
 * interpreter's own (lua_pushuserdataref, lua_copycalldepth). Compiles as C.
 */
#ifndef QUILL_H
#define QUILL_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LUA_VERSION "Lua 5.1"
#define LUA_SIGNATURE "\033Lua"

/* Option for "all results" in lua_call / lua_pcall. */
#define LUA_MULTRET (-1)

/* Pseudo-indices. */
#define LUA_REGISTRYINDEX (-10000)
#define LUA_ENVIRONINDEX (-10001)
#define LUA_GLOBALSINDEX (-10002)
#define lua_upvalueindex(i) (LUA_GLOBALSINDEX - (i))

/* Thread status codes. */
#define LUA_YIELD 1
#define LUA_ERRRUN 2
#define LUA_ERRSYNTAX 3
#define LUA_ERRMEM 4
#define LUA_ERRERR 5

typedef struct lua_State lua_State;
typedef int (*lua_CFunction)(lua_State *L);
typedef const char *(*lua_Reader)(lua_State *L, void *ud, size_t *sz);
typedef int (*lua_Writer)(lua_State *L, const void *p, size_t sz, void *ud);
typedef void *(*lua_Alloc)(void *ud, void *ptr, size_t osize, size_t nsize);

/* Basic types. */
#define LUA_TNONE (-1)
#define LUA_TNIL 0
#define LUA_TBOOLEAN 1
#define LUA_TLIGHTUSERDATA 2
#define LUA_TNUMBER 3
#define LUA_TSTRING 4
#define LUA_TTABLE 5
#define LUA_TFUNCTION 6
#define LUA_TUSERDATA 7
#define LUA_TTHREAD 8

/* Free slots guaranteed to a native function. */
#define LUA_MINSTACK 20

typedef double lua_Number;
typedef int lua_Integer; /* signed 32-bit */

/* ---- state manipulation ---- */
lua_State *lua_newstate(lua_Alloc f, void *ud);         /* new interpreter, or NULL */
void lua_close(lua_State *L);                            /* finalise and free everything */
lua_State *lua_newthread(lua_State *L);                  /* push a new coroutine thread */
lua_CFunction lua_atpanic(lua_State *L, lua_CFunction panicf); /* returns the old one */

/* ---- basic stack manipulation ---- */
int lua_gettop(lua_State *L);
void lua_settop(lua_State *L, int idx);
void lua_pushvalue(lua_State *L, int idx);
void lua_remove(lua_State *L, int idx);
void lua_insert(lua_State *L, int idx);
void lua_replace(lua_State *L, int idx);
int lua_checkstack(lua_State *L, int sz);                /* 0 when refused (limit 8000) */
void lua_xmove(lua_State *from, lua_State *to, int n);
void lua_copycalldepth(lua_State *from, lua_State *to);  /* native call depth from -> to */

/* ---- access functions (stack -> C) ---- */
int lua_isnumber(lua_State *L, int idx);
int lua_isstring(lua_State *L, int idx);
int lua_iscfunction(lua_State *L, int idx);
int lua_isuserdata(lua_State *L, int idx);
int lua_type(lua_State *L, int idx);
const char *lua_typename(lua_State *L, int tp);

int lua_equal(lua_State *L, int idx1, int idx2);
int lua_rawequal(lua_State *L, int idx1, int idx2);
int lua_lessthan(lua_State *L, int idx1, int idx2);

lua_Number lua_tonumber(lua_State *L, int idx);
lua_Integer lua_tointeger(lua_State *L, int idx);        /* nearest, ties to even */
int lua_toboolean(lua_State *L, int idx);
const char *lua_tolstring(lua_State *L, int idx, size_t *len); /* honours __strhook */
size_t lua_objlen(lua_State *L, int idx);
lua_CFunction lua_tocfunction(lua_State *L, int idx);
void *lua_touserdata(lua_State *L, int idx);
lua_State *lua_tothread(lua_State *L, int idx);
const void *lua_topointer(lua_State *L, int idx);

/* ---- push functions (C -> stack) ---- */
void lua_pushnil(lua_State *L);
void lua_pushnumber(lua_State *L, lua_Number n);
void lua_pushinteger(lua_State *L, lua_Integer n);
void lua_pushlstring(lua_State *L, const char *s, size_t l);
void lua_pushstring(lua_State *L, const char *s);        /* NULL pushes nil */
const char *lua_pushvfstring(lua_State *L, const char *fmt, va_list argp);
const char *lua_pushfstring(lua_State *L, const char *fmt, ...);
void lua_pushcclosure(lua_State *L, lua_CFunction fn, int n);
void lua_pushboolean(lua_State *L, int b);
void lua_pushlightuserdata(lua_State *L, void *p);
int lua_pushthread(lua_State *L);                        /* 1 for the main thread */
void lua_pushuserdataref(lua_State *L, void *block);     /* push the userdata owning a live block */

/* ---- get functions (Lua -> stack) ---- */
void lua_gettable(lua_State *L, int idx);
void lua_getfield(lua_State *L, int idx, const char *k);
void lua_rawget(lua_State *L, int idx);
void lua_rawgeti(lua_State *L, int idx, int n);
void lua_createtable(lua_State *L, int narr, int nrec);
void *lua_newuserdata(lua_State *L, size_t sz);
int lua_getmetatable(lua_State *L, int objindex);
void lua_getfenv(lua_State *L, int idx);

/* ---- set functions (stack -> Lua) ---- */
void lua_settable(lua_State *L, int idx);
void lua_setfield(lua_State *L, int idx, const char *k);
void lua_rawset(lua_State *L, int idx);
void lua_rawseti(lua_State *L, int idx, int n);
int lua_setmetatable(lua_State *L, int objindex);
int lua_setfenv(lua_State *L, int idx);

/* ---- load and call ---- */
void lua_call(lua_State *L, int nargs, int nresults);
int lua_pcall(lua_State *L, int nargs, int nresults, int errfunc);
int lua_cpcall(lua_State *L, lua_CFunction func, void *ud);
int lua_load(lua_State *L, lua_Reader reader, void *dt, const char *chunkname);
int lua_dump(lua_State *L, lua_Writer writer, void *data);

/* ---- coroutines ---- */
int lua_yield(lua_State *L, int nresults);
int lua_resume(lua_State *L, int narg);
int lua_status(lua_State *L);

/* ---- garbage collection ---- */
#define LUA_GCSTOP 0
#define LUA_GCRESTART 1
#define LUA_GCCOLLECT 2
#define LUA_GCCOUNT 3
#define LUA_GCCOUNTB 4
#define LUA_GCSTEP 5
#define LUA_GCSETPAUSE 6
#define LUA_GCSETSTEPMUL 7
/* The collector's mode: both switch to theirs and return the previous mode's
   request (LUA_GCGEN or LUA_GCINC). Entering the generational mode runs a full
   collection; there a step runs one minor (or, when due, major) collection. With
   LUA_GCGEN, a data of 1 runs the majors in steps paid for by allocation (short
   pauses, for a game's ticks), 0 runs each whole (fewer cycles and less memory). */
#define LUA_GCGEN 10
#define LUA_GCINC 11
int lua_gc(lua_State *L, int what, int data);

/* ---- miscellaneous ---- */
int lua_error(lua_State *L);                             /* raises the top value; never returns */
int lua_next(lua_State *L, int idx);
void lua_concat(lua_State *L, int n);
lua_Alloc lua_getallocf(lua_State *L, void **ud);
void lua_setallocf(lua_State *L, lua_Alloc f, void *ud);

/* ---- shorthands ---- */
static inline void lua_pop(lua_State *L, int n) { lua_settop(L, -(n)-1); }
static inline void lua_newtable(lua_State *L) { lua_createtable(L, 0, 0); }
static inline void lua_pushcfunction(lua_State *L, lua_CFunction f) { lua_pushcclosure(L, f, 0); }
static inline size_t lua_strlen(lua_State *L, int i) { return lua_objlen(L, i); }
static inline int lua_isfunction(lua_State *L, int n) { return lua_type(L, n) == LUA_TFUNCTION; }
static inline int lua_istable(lua_State *L, int n) { return lua_type(L, n) == LUA_TTABLE; }
static inline int lua_islightuserdata(lua_State *L, int n) { return lua_type(L, n) == LUA_TLIGHTUSERDATA; }
static inline int lua_isnil(lua_State *L, int n) { return lua_type(L, n) == LUA_TNIL; }
static inline int lua_isboolean(lua_State *L, int n) { return lua_type(L, n) == LUA_TBOOLEAN; }
static inline int lua_isthread(lua_State *L, int n) { return lua_type(L, n) == LUA_TTHREAD; }
static inline int lua_isnone(lua_State *L, int n) { return lua_type(L, n) == LUA_TNONE; }
static inline int lua_isnoneornil(lua_State *L, int n) { return lua_type(L, n) <= 0; }
#define lua_pushliteral(L, s) lua_pushlstring(L, "" s, (sizeof(s) / sizeof(char)) - 1)
static inline void lua_setglobal(lua_State *L, const char *s) { lua_setfield(L, LUA_GLOBALSINDEX, s); }
static inline void lua_getglobal(lua_State *L, const char *s) { lua_getfield(L, LUA_GLOBALSINDEX, s); }
static inline const char *lua_tostring(lua_State *L, int i) { return lua_tolstring(L, i, NULL); }
static inline void lua_register(lua_State *L, const char *n, lua_CFunction f) {
  lua_pushcfunction(L, f);
  lua_setglobal(L, n);
}
static inline void lua_getregistry(lua_State *L) { lua_pushvalue(L, LUA_REGISTRYINDEX); }

/* ---- debug interface ---- */
#define LUA_HOOKCALL 0
#define LUA_HOOKRET 1
#define LUA_HOOKLINE 2
#define LUA_HOOKCOUNT 3
#define LUA_HOOKTAILRET 4

#define LUA_MASKCALL (1 << LUA_HOOKCALL)
#define LUA_MASKRET (1 << LUA_HOOKRET)
#define LUA_MASKLINE (1 << LUA_HOOKLINE)
#define LUA_MASKCOUNT (1 << LUA_HOOKCOUNT)

#define LUA_IDSIZE 60

typedef struct lua_Debug lua_Debug;
typedef void (*lua_Hook)(lua_State *L, lua_Debug *ar);

int lua_getstack(lua_State *L, int level, lua_Debug *ar);
int lua_getinfo(lua_State *L, const char *what, lua_Debug *ar);
const char *lua_getlocal(lua_State *L, const lua_Debug *ar, int n);
const char *lua_setlocal(lua_State *L, const lua_Debug *ar, int n);
const char *lua_getupvalue(lua_State *L, int funcindex, int n);
const char *lua_setupvalue(lua_State *L, int funcindex, int n);
int lua_sethook(lua_State *L, lua_Hook func, int mask, int count);
lua_Hook lua_gethook(lua_State *L);
int lua_gethookmask(lua_State *L);
int lua_gethookcount(lua_State *L);

/* Interrupting a running interpreter (an extension). Arms hook to run before the next
   instruction of L, of its interpreter's main thread and of every coroutine being
   resumed now, also where ordinary hooks are off (inside hooks, message handlers
   and finalisers); it is called as a count hook and may not yield. It stays armed,
   so an error it raises that a script catches meets it again at the next
   instruction; a hook that lets the script go on must disarm it. NULL disarms.
   Touches only plain fields, so a signal handler may call it (never while L is
   being created or closed). */
void quill_interrupt(lua_State *L, lua_Hook hook);
/* For native code that can run long without running instructions (pattern
   matching): runs the interrupt hook now if one is armed on L. */
void quill_checkinterrupt(lua_State *L);

/* Formatting a number (an extension): writes into out, of size bytes, what
   snprintf(out, size, format, x) writes, where format is one conversion of a double
   and nothing else: '%', flags of "-+ #0", a width, a precision, one of e E f g G
   ("%.3f", "%-10g"). Returns the length of the text in out, cut to size - 1 bytes as
   snprintf cuts it; -1, with out empty, for any other format. A bare precision
   ("%.3f", "%e") is printed without the C library where the result is the same,
   several times faster. */
int quill_format_number(char *out, size_t size, const char *format, lua_Number x);

struct lua_Debug {
  int event;
  const char *name;           /* (n) */
  const char *namewhat;       /* (n) "global", "local", "field", "method", "upvalue" or "" */
  const char *what;           /* (S) "Lua", "C", "main", "tail" */
  const char *source;         /* (S) */
  int currentline;            /* (l) */
  int nups;                   /* (u) number of upvalues */
  int linedefined;            /* (S) */
  int lastlinedefined;        /* (S) */
  char short_src[LUA_IDSIZE]; /* (S) */
  int i_ci;                   /* private: index of the active call record */
};

#ifdef __cplusplus
}
#endif

#endif
