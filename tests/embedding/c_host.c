/*
 * c_host.c — a host written in C99 that embeds the interpreter through the public
 * headers only, as a third-party game engine would: it opens the language
 * libraries, registers a closure with an upvalue and a typed userdata with a
 * finaliser, runs chunks with a message handler, reads their results back, catches
 * a script error with its position, and closes the state, which must run every
 * pending finaliser. Exits 0 when every check holds; each failed check is printed.
 */
#include <stdio.h>
#include <string.h>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "c_host.c:%d: check failed: %s\n", __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

/* counter(): returns how often it has been called, kept in its upvalue. */
static int counter(lua_State *L) {
  lua_Number n = lua_tonumber(L, lua_upvalueindex(1)) + 1;
  lua_pushnumber(L, n);
  lua_replace(L, lua_upvalueindex(1));
  lua_pushnumber(L, n);
  return 1;
}

/* A typed userdata: vec.new(x, y), v:length2(), finalised into `finalised`. */
typedef struct {
  double x, y;
} Vec;

static int finalised = 0;

static int vec_new(lua_State *L) {
  Vec *v = (Vec *)lua_newuserdata(L, sizeof(Vec));
  v->x = luaL_checknumber(L, 1);
  v->y = luaL_checknumber(L, 2);
  luaL_getmetatable(L, "Vec");
  lua_setmetatable(L, -2);
  return 1;
}

static int vec_length2(lua_State *L) {
  Vec *v = (Vec *)luaL_checkudata(L, 1, "Vec");
  lua_pushnumber(L, v->x * v->x + v->y * v->y);
  return 1;
}

static int vec_gc(lua_State *L) {
  (void)luaL_checkudata(L, 1, "Vec");
  finalised++;
  return 0;
}

static const luaL_Reg vec_functions[] = {{"new", vec_new}, {NULL, NULL}};
static const luaL_Reg vec_methods[] = {{"length2", vec_length2}, {"__gc", vec_gc}, {NULL, NULL}};

/* Message handler: the error with a marker, so the test sees that it ran. */
static int handler(lua_State *L) {
  lua_pushfstring(L, "handled: %s", lua_tostring(L, 1));
  return 1;
}

static int run(lua_State *L, const char *code, int results) {
  int status;
  int base = lua_gettop(L);
  lua_pushcfunction(L, handler);
  status = luaL_loadbuffer(L, code, strlen(code), "=host");
  if (status == 0) status = lua_pcall(L, 0, results, base + 1);
  lua_remove(L, base + 1);
  return status;
}

int main(void) {
  static lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_string, luaopen_math};
  lua_State *L = luaL_newstate();
  size_t i, len;
  const char *text;
  CHECK(L != NULL);
  if (L == NULL) return 1;
  for (i = 0; i < sizeof openers / sizeof openers[0]; i++) {
    lua_pushcfunction(L, openers[i]);
    lua_call(L, 0, 0);
  }

  lua_pushnumber(L, 0);
  lua_pushcclosure(L, counter, 1);
  lua_setglobal(L, "counter");
  luaL_newmetatable(L, "Vec");
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, NULL, vec_methods);
  lua_pop(L, 1);
  luaL_register(L, "vec", vec_functions);
  lua_pop(L, 1);

  /* Results of several types come back in order. */
  CHECK(run(L, "counter() counter() local v = vec.new(3, 4)\n"
               "keep = vec.new(1, 1)\n"
               "return counter(), v:length2(), string.format('%5.1f|%s', 2.5, 'x'), {1, 2, 3}",
            4) == 0);
  CHECK(lua_tonumber(L, -4) == 3);
  CHECK(lua_tonumber(L, -3) == 25);
  text = lua_tolstring(L, -2, &len);
  CHECK(text != NULL && len == 7 && strcmp(text, "  2.5|x") == 0);
  CHECK(lua_istable(L, -1) && lua_objlen(L, -1) == 3);
  lua_pop(L, 4);
  CHECK(lua_gettop(L) == 0);

  /* A script error: its status, its position prefix, the handler's text. */
  CHECK(run(L, "local t = nil\nreturn t.x", 0) == LUA_ERRRUN);
  text = lua_tostring(L, -1);
  CHECK(text != NULL && strcmp(text, "handled: host:2: attempt to index local 't' (a nil value)") == 0);
  lua_pop(L, 1);

  /* A typed argument check names the function and the expected type. */
  CHECK(run(L, "return vec.new(1, 2).length2(5)", 0) == LUA_ERRRUN);
  text = lua_tostring(L, -1);
  CHECK(text != NULL && strstr(text, "bad argument #1 to 'length2' (Vec expected, got number)") != NULL);
  lua_pop(L, 1);

  /* A syntax error is a compile status with the chunk name. */
  CHECK(luaL_loadbuffer(L, "return +", 8, "=host") == LUA_ERRSYNTAX);
  text = lua_tostring(L, -1);
  CHECK(text != NULL && strncmp(text, "host:1:", 7) == 0);
  lua_pop(L, 1);

  /* A full collection finalises the two unreachable vectors; close finalises the
     one a global still holds. */
  lua_gc(L, LUA_GCCOLLECT, 0);
  CHECK(finalised == 2);
  lua_close(L);
  CHECK(finalised == 3);

  if (failures == 0) printf("c_host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
