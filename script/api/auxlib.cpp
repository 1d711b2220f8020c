// auxlib.cpp — the auxiliary library: argument checks with uniform messages, errors
// with a position prefix, string buffers, typed userdata, library registration,
// references, chunk loading from files and strings, and state creation with the
// pool allocator and the standard panic function.
//
// Built only on the public host API, as any embedder's code would be.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/block_pool.h"
#include "quill_aux.h"
#include "quill.h"

// Turns a stack-relative index into an absolute one, so that it survives pushes.
static int absolute_index(lua_State *L, int idx) {
  if (idx < 0 && idx > LUA_REGISTRYINDEX) return lua_gettop(L) + idx + 1;
  return idx;
}

// ---- errors -----------------------------------------------------------------------

void luaL_where(lua_State *L, int lvl) {
  lua_Debug ar;
  if (lua_getstack(L, lvl, &ar)) {
    lua_getinfo(L, "Sl", &ar);
    if (ar.currentline > 0) {
      lua_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
      return;
    }
  }
  lua_pushliteral(L, "");
}

int luaL_error(lua_State *L, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  luaL_where(L, 1);
  lua_pushvfstring(L, fmt, args);
  va_end(args);
  lua_concat(L, 2);
  return lua_error(L);
}

// A function called with method syntax counts its object as argument 0, so the
// numbers in messages match what the script author wrote.
int luaL_argerror(lua_State *L, int numarg, const char *extramsg) {
  lua_Debug ar;
  if (!lua_getstack(L, 0, &ar)) return luaL_error(L, "bad argument #%d (%s)", numarg, extramsg);
  lua_getinfo(L, "n", &ar);
  const char *name = ar.name != nullptr ? ar.name : "?";
  if (ar.namewhat != nullptr && strcmp(ar.namewhat, "method") == 0) {
    numarg--;
    if (numarg == 0) return luaL_error(L, "calling '%s' on bad self (%s)", name, extramsg);
  }
  return luaL_error(L, "bad argument #%d to '%s' (%s)", numarg, name, extramsg);
}

int luaL_typerror(lua_State *L, int narg, const char *tname) {
  const char *msg = lua_pushfstring(L, "%s expected, got %s", tname, luaL_typename(L, narg));
  return luaL_argerror(L, narg, msg);
}

static void type_mismatch(lua_State *L, int narg, int tag) { luaL_typerror(L, narg, lua_typename(L, tag)); }

// ---- argument checks --------------------------------------------------------------

void luaL_checkstack(lua_State *L, int sz, const char *msg) {
  if (lua_checkstack(L, sz)) return;
  // A frame already at the limit has no slot for the message; the error discards
  // the frame's values anyway, so they make the room.
  if (!lua_checkstack(L, LUA_MINSTACK)) lua_settop(L, 0);
  luaL_error(L, "stack overflow (%s)", msg);
}

void luaL_checktype(lua_State *L, int narg, int t) {
  if (lua_type(L, narg) != t) type_mismatch(L, narg, t);
}

void luaL_checkany(lua_State *L, int narg) {
  if (lua_type(L, narg) == LUA_TNONE) luaL_argerror(L, narg, "value expected");
}

const char *luaL_checklstring(lua_State *L, int numArg, size_t *l) {
  const char *s = lua_tolstring(L, numArg, l);
  if (s == nullptr) type_mismatch(L, numArg, LUA_TSTRING);
  return s;
}

const char *luaL_optlstring(lua_State *L, int numArg, const char *def, size_t *l) {
  if (lua_isnoneornil(L, numArg)) {
    if (l != nullptr) *l = def != nullptr ? strlen(def) : 0;
    return def;
  }
  return luaL_checklstring(L, numArg, l);
}

lua_Number luaL_checknumber(lua_State *L, int numArg) {
  lua_Number n = lua_tonumber(L, numArg);
  if (n == 0 && !lua_isnumber(L, numArg)) type_mismatch(L, numArg, LUA_TNUMBER);
  return n;
}

lua_Number luaL_optnumber(lua_State *L, int nArg, lua_Number def) {
  return lua_isnoneornil(L, nArg) ? def : luaL_checknumber(L, nArg);
}

lua_Integer luaL_checkinteger(lua_State *L, int numArg) {
  lua_Integer n = lua_tointeger(L, numArg);
  if (n == 0 && !lua_isnumber(L, numArg)) type_mismatch(L, numArg, LUA_TNUMBER);
  return n;
}

lua_Integer luaL_optinteger(lua_State *L, int nArg, lua_Integer def) {
  return lua_isnoneornil(L, nArg) ? def : luaL_checkinteger(L, nArg);
}

int luaL_checkoption(lua_State *L, int narg, const char *def, const char *const lst[]) {
  const char *name = def != nullptr ? luaL_optstring(L, narg, def) : luaL_checkstring(L, narg);
  for (int i = 0; lst[i] != nullptr; i++)
    if (strcmp(lst[i], name) == 0) return i;
  return luaL_argerror(L, narg, lua_pushfstring(L, "invalid option '%s'", name));
}

// ---- metatables -------------------------------------------------------------------

int luaL_newmetatable(lua_State *L, const char *tname) {
  luaL_getmetatable(L, tname);
  if (!lua_isnil(L, -1)) return 0;  // already registered; it stays on the stack
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, tname);
  return 1;
}

void *luaL_checkudata(lua_State *L, int ud, const char *tname) {
  void *block = lua_touserdata(L, ud);
  if (block != nullptr && lua_getmetatable(L, ud)) {
    luaL_getmetatable(L, tname);
    bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    if (same) return block;
  }
  luaL_typerror(L, ud, tname);
  return nullptr;
}

int luaL_getmetafield(lua_State *L, int obj, const char *e) {
  if (!lua_getmetatable(L, obj)) return 0;
  lua_pushstring(L, e);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 2);
    return 0;
  }
  lua_remove(L, -2);
  return 1;
}

int luaL_callmeta(lua_State *L, int obj, const char *e) {
  obj = absolute_index(L, obj);
  if (!luaL_getmetafield(L, obj, e)) return 0;
  lua_pushvalue(L, obj);
  lua_call(L, 1, 1);
  return 1;
}

// ---- library registration ---------------------------------------------------------

const char *find_table_path(lua_State *L, int idx, const char *fname, int szhint) {
  lua_pushvalue(L, idx);
  for (;;) {
    const char *dot = strchr(fname, '.');
    const char *end = dot != nullptr ? dot : fname + strlen(fname);
    size_t part = static_cast<size_t>(end - fname);
    lua_pushlstring(L, fname, part);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_createtable(L, 0, dot != nullptr ? 1 : szhint);
      lua_pushlstring(L, fname, part);
      lua_pushvalue(L, -2);
      lua_settable(L, -4);
    } else if (!lua_istable(L, -1)) {
      lua_pop(L, 2);
      return fname;
    }
    lua_remove(L, -2);  // the enclosing table; the part found stays
    if (dot == nullptr) return nullptr;
    fname = dot + 1;
  }
}

void open_library(lua_State *L, const char *libname, const luaL_Reg *l, int nup) {
  if (libname != nullptr) {
    int entries = 0;
    for (const luaL_Reg *r = l; r->name != nullptr; r++) entries++;
    find_table_path(L, LUA_REGISTRYINDEX, "_LOADED", 1);
    lua_getfield(L, -1, libname);
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      if (find_table_path(L, LUA_GLOBALSINDEX, libname, entries) != nullptr)
        luaL_error(L, "name conflict for module '%s'", libname);
      lua_pushvalue(L, -1);
      lua_setfield(L, -3, libname);
    }
    lua_remove(L, -2);         // _LOADED
    lua_insert(L, -(nup + 1));  // library table below the upvalues
  }
  for (; l->name != nullptr; l++) {
    for (int i = 0; i < nup; i++) lua_pushvalue(L, -nup);
    lua_pushcclosure(L, l->func, nup);
    lua_setfield(L, -(nup + 2), l->name);
  }
  lua_pop(L, nup);
}

void luaL_register(lua_State *L, const char *libname, const luaL_Reg *l) { open_library(L, libname, l, 0); }

// ---- string buffers ---------------------------------------------------------------

static inline size_t buffer_used(const luaL_Buffer *B) { return static_cast<size_t>(B->p - B->buffer); }
static inline size_t buffer_free(const luaL_Buffer *B) { return LUAL_BUFFERSIZE - buffer_used(B); }

// Pushes the storage as a new piece; false when it held nothing.
static bool flush_storage(luaL_Buffer *B) {
  size_t used = buffer_used(B);
  if (used == 0) return false;
  lua_pushlstring(B->L, B->buffer, used);
  B->p = B->buffer;
  B->lvl++;
  return true;
}

// Joins the top pieces so that their lengths decrease from the bottom of the stack
// to the top and few pieces stay on it: a group grows downwards while it would leave
// ten or more pieces, or while it is already longer than the piece below it.
static void merge_pieces(luaL_Buffer *B) {
  lua_State *L = B->L;
  if (B->lvl <= 1) return;
  int group = 1;
  size_t group_length = lua_objlen(L, -1);
  while (group < B->lvl) {
    size_t below = lua_objlen(L, -(group + 1));
    bool too_many = B->lvl - group + 1 >= 10;
    if (!too_many && group_length <= below) break;
    group_length += below;
    group++;
  }
  lua_concat(L, group);
  B->lvl = B->lvl - group + 1;
}

void luaL_buffinit(lua_State *L, luaL_Buffer *B) {
  B->L = L;
  B->p = B->buffer;
  B->lvl = 0;
}

char *luaL_prepbuffer(luaL_Buffer *B) {
  if (flush_storage(B)) merge_pieces(B);
  return B->buffer;
}

// Whole runs of the storage at a time: a byte loop cost string.format and
// table.concat some ten instructions a byte.
void luaL_addlstring(luaL_Buffer *B, const char *s, size_t l) {
  for (;;) {
    size_t room = buffer_free(B);
    if (l <= room) {
      if (l > 0) memcpy(B->p, s, l);  // s may be null when l is 0
      B->p += l;
      return;
    }
    memcpy(B->p, s, room);
    B->p += room;
    s += room;
    l -= room;
    luaL_prepbuffer(B);
  }
}

void luaL_addstring(luaL_Buffer *B, const char *s) { luaL_addlstring(B, s, strlen(s)); }

void luaL_addvalue(luaL_Buffer *B) {
  lua_State *L = B->L;
  size_t length;
  const char *s = lua_tolstring(L, -1, &length);
  if (length <= buffer_free(B)) {
    memcpy(B->p, s, length);
    B->p += length;
    lua_pop(L, 1);
    return;
  }
  if (flush_storage(B)) lua_insert(L, -2);  // the storage's piece goes below the value
  B->lvl++;
  merge_pieces(B);
}

void luaL_pushresult(luaL_Buffer *B) {
  flush_storage(B);
  lua_concat(B->L, B->lvl);
  B->lvl = 1;
}

// Plain-text replacement. An empty pattern matches nowhere: it would otherwise
// match at the same place for ever.
const char *luaL_gsub(lua_State *L, const char *s, const char *p, const char *r) {
  size_t pattern_length = strlen(p);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (pattern_length > 0) {
    const char *hit;
    while ((hit = strstr(s, p)) != nullptr) {
      luaL_addlstring(&b, s, static_cast<size_t>(hit - s));
      luaL_addstring(&b, r);
      s = hit + pattern_length;
    }
  }
  luaL_addstring(&b, s);
  luaL_pushresult(&b);
  return lua_tostring(L, -1);
}

// ---- references -------------------------------------------------------------------

// Key 0 of the table heads the free list; a released slot holds the next free one.
int luaL_ref(lua_State *L, int t) {
  t = absolute_index(L, t);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return LUA_REFNIL;
  }
  lua_rawgeti(L, t, 0);
  int ref = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  if (ref != 0) {
    lua_rawgeti(L, t, ref);
    lua_rawseti(L, t, 0);
  } else {
    ref = static_cast<int>(lua_objlen(L, t)) + 1;
  }
  lua_rawseti(L, t, ref);
  return ref;
}

void luaL_unref(lua_State *L, int t, int ref) {
  if (ref < 0) return;
  t = absolute_index(L, t);
  lua_rawgeti(L, t, 0);
  lua_rawseti(L, t, ref);
  lua_pushinteger(L, ref);
  lua_rawseti(L, t, 0);
}

// ---- loading ----------------------------------------------------------------------

struct FileReader {
  FILE *file;
  bool extra_line;   // one "\n" still to hand out for a skipped "#" line
  int error_number;  // errno of the first failed read, 0 while none failed
  char storage[LUAL_BUFFERSIZE];
};

// Remembers why the first read failed; later calls may overwrite errno.
static void note_read_error(FileReader *r) {
  if (r->error_number == 0 && ferror(r->file)) r->error_number = errno != 0 ? errno : EIO;
}

static const char *read_file_block(lua_State *L, void *ud, size_t *size) {
  (void)L;
  FileReader *r = static_cast<FileReader *>(ud);
  if (r->extra_line) {
    r->extra_line = false;
    *size = 1;
    return "\n";
  }
  if (feof(r->file)) {
    *size = 0;
    return nullptr;
  }
  *size = fread(r->storage, 1, sizeof r->storage, r->file);
  note_read_error(r);
  return *size > 0 ? r->storage : nullptr;
}

// Replaces the chunk name at name_index by "cannot <what> <file>: <reason>".
static int file_error(lua_State *L, const char *what, int name_index, int error_number) {
  const char *name = lua_tostring(L, name_index) + 1;
  lua_pushfstring(L, "cannot %s %s: %s", what, name, strerror(error_number));
  lua_remove(L, name_index);
  return LUA_ERRFILE;
}

int luaL_loadfile(lua_State *L, const char *filename) {
  int name_index = lua_gettop(L) + 1;
  FileReader r;
  r.extra_line = false;
  r.error_number = 0;
  if (filename == nullptr) {
    lua_pushliteral(L, "=stdin");
    r.file = stdin;
  } else {
    lua_pushfstring(L, "@%s", filename);
    r.file = fopen(filename, "r");
    if (r.file == nullptr) return file_error(L, "open", name_index, errno);
  }
  int c = getc(r.file);
  if (c == '#') {  // a "#!" line: skip it, keeping the line count right
    r.extra_line = true;
    while ((c = getc(r.file)) != EOF && c != '\n') {
    }
    if (c == '\n') c = getc(r.file);
  }
  if (c == LUA_SIGNATURE[0] && filename != nullptr) {
    r.file = freopen(filename, "rb", r.file);
    if (r.file == nullptr) return file_error(L, "reopen", name_index, errno);
    while ((c = getc(r.file)) != EOF && c != LUA_SIGNATURE[0]) {
    }
    r.extra_line = false;
  }
  note_read_error(&r);
  ungetc(c, r.file);
  int status = lua_load(L, read_file_block, &r, lua_tostring(L, -1));
  note_read_error(&r);
  if (filename != nullptr) fclose(r.file);
  if (r.error_number != 0) {
    lua_settop(L, name_index);
    return file_error(L, "read", name_index, r.error_number);
  }
  lua_remove(L, name_index);
  return status;
}

struct BufferReader {
  const char *bytes;
  size_t remaining;
};

static const char *read_buffer_once(lua_State *L, void *ud, size_t *size) {
  (void)L;
  BufferReader *r = static_cast<BufferReader *>(ud);
  if (r->remaining == 0) {
    *size = 0;
    return nullptr;
  }
  *size = r->remaining;
  r->remaining = 0;
  return r->bytes;
}

int luaL_loadbuffer(lua_State *L, const char *buff, size_t sz, const char *name) {
  BufferReader r = {buff, sz};
  return lua_load(L, read_buffer_once, &r, name);
}

int luaL_loadstring(lua_State *L, const char *s) { return luaL_loadbuffer(L, s, strlen(s), s); }

// ---- state creation ---------------------------------------------------------------

static int standard_panic(lua_State *L) {
  const char *msg = lua_tostring(L, -1);
  fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
          msg != nullptr ? msg : "error object is not a string");
  return 0;
}

lua_State *luaL_newstate(void) {
  // The pool frees itself with the last block, so a failed lua_newstate leaves nothing.
  BlockPool *pool = block_pool_create();
  if (pool == nullptr) return nullptr;
  lua_State *L = lua_newstate(block_pool_allocate, pool);
  if (L != nullptr) lua_atpanic(L, standard_panic);
  return L;
}
