// io_lib.cpp — the standard file library of the command-line runner: file handles
// (userdata "FILE*") over C streams, the default input and output, pipes to
// processes and temporary files. Game states never open it: they have the engine's
// sandboxed file library under the same global name. Built only on the public host API.
//
// A handle is created closed and only then given its stream, so a failed allocation
// can never leave a stream that nothing will close; the collector closes what the
// script forgot.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

#include "file_outcome.h"

static const char file_type_name[] = "FILE*";

// How a handle's stream is released.
enum StreamKind { STREAM_FILE, STREAM_PIPE, STREAM_STANDARD };

struct FileHandle {
  FILE *stream;     // null once closed
  StreamKind kind;  // standard streams are never closed by the library
};

// The upvalue table of the io functions holds the default files under these keys.
enum { DEFAULT_INPUT = 1, DEFAULT_OUTPUT = 2 };

static FILE *open_pipe(const char *command, const char *mode) {
#ifdef _WIN32
  return _popen(command, mode);
#else
  return popen(command, mode);
#endif
}

static int close_pipe(FILE *stream) {
#ifdef _WIN32
  return _pclose(stream);
#else
  return pclose(stream);
#endif
}

// ---- handles -------------------------------------------------------------------------

static FileHandle *new_handle(lua_State *L, StreamKind kind) {
  FileHandle *h = static_cast<FileHandle *>(lua_newuserdata(L, sizeof(FileHandle)));
  h->stream = nullptr;
  h->kind = kind;
  luaL_getmetatable(L, file_type_name);
  lua_setmetatable(L, -2);
  return h;
}

// The handle at index i, or null when the value is no file handle.
static FileHandle *to_handle(lua_State *L, int i) {
  void *p = lua_touserdata(L, i);
  if (p == nullptr || !lua_getmetatable(L, i)) return nullptr;
  luaL_getmetatable(L, file_type_name);
  bool is_file = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return is_file ? static_cast<FileHandle *>(p) : nullptr;
}

static FileHandle *check_handle(lua_State *L, int i) {
  return static_cast<FileHandle *>(luaL_checkudata(L, i, file_type_name));
}

static FILE *check_open_stream(lua_State *L, int i) {
  FileHandle *h = check_handle(L, i);
  if (h->stream == nullptr) luaL_error(L, "attempt to use a closed file");
  return h->stream;
}

int quill_push_file_outcome(lua_State *L, bool ok, const char *name) {
  int error_number = errno;
  if (ok) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  if (name != nullptr) lua_pushfstring(L, "%s: %s", name, strerror(error_number));
  else lua_pushstring(L, strerror(error_number));
  lua_pushinteger(L, error_number);
  return 3;
}

static int close_handle(lua_State *L, FileHandle *h) {
  if (h->kind == STREAM_STANDARD) {
    lua_pushnil(L);
    lua_pushliteral(L, "cannot close standard file");
    return 2;
  }
  FILE *stream = h->stream;
  h->stream = nullptr;
  bool ok = (h->kind == STREAM_PIPE ? close_pipe(stream) != -1 : fclose(stream) == 0);
  return quill_push_file_outcome(L, ok, nullptr);
}

// ---- default files ---------------------------------------------------------------------

static FILE *default_stream(lua_State *L, int which) {
  lua_rawgeti(L, lua_upvalueindex(1), which);
  FileHandle *h = static_cast<FileHandle *>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (h == nullptr || h->stream == nullptr)
    luaL_error(L, "default %s file is closed", which == DEFAULT_INPUT ? "input" : "output");
  return h->stream;
}

// io.input / io.output: with a file name, opens it; with a handle, takes it; returns
// the current default file.
static int set_default_file(lua_State *L, int which, const char *mode) {
  if (!lua_isnoneornil(L, 1)) {
    const char *name = lua_tostring(L, 1);
    if (name != nullptr) {
      FileHandle *h = new_handle(L, STREAM_FILE);
      h->stream = fopen(name, mode);
      if (h->stream == nullptr) luaL_argerror(L, 1, lua_pushfstring(L, "%s: %s", name, strerror(errno)));
    } else {
      check_open_stream(L, 1);
      lua_pushvalue(L, 1);
    }
    lua_rawseti(L, lua_upvalueindex(1), which);
  }
  lua_rawgeti(L, lua_upvalueindex(1), which);
  return 1;
}

static int io_input(lua_State *L) { return set_default_file(L, DEFAULT_INPUT, "r"); }
static int io_output(lua_State *L) { return set_default_file(L, DEFAULT_OUTPUT, "w"); }

// ---- reading ----------------------------------------------------------------------------

// The text of a number, read a character at a time so that nothing past it is taken:
// a sign, then "0x" and hex digits, or digits, a point, digits and an exponent.
struct NumberText {
  FILE *f;
  int c;          // the character looked at, not yet taken
  size_t length;
  char text[201];
};

static bool take_if(NumberText *n, const char *set) {
  if (n->c == EOF || strchr(set, n->c) == nullptr || n->length >= sizeof n->text - 1) return false;
  n->text[n->length++] = static_cast<char>(n->c);
  n->c = getc(n->f);
  return true;
}

static void take_digits(NumberText *n, const char *digits) {
  while (take_if(n, digits)) {
  }
}

// Converted as the language converts text (tonumber), so io.read("*n") reads what a
// script could write as a number, on every C library alike.
static bool read_number(lua_State *L, FILE *f) {
  static const char decimal[] = "0123456789";
  NumberText n = {f, getc(f), 0, {}};
  while (n.c != EOF && isspace(n.c)) n.c = getc(f);
  take_if(&n, "+-");
  if (take_if(&n, "0") && take_if(&n, "xX")) {
    take_digits(&n, "0123456789abcdefABCDEF");
  } else {
    take_digits(&n, decimal);
    if (take_if(&n, ".")) take_digits(&n, decimal);
    if (take_if(&n, "eE")) {
      take_if(&n, "+-");
      take_digits(&n, decimal);
    }
  }
  ungetc(n.c, f);
  lua_pushlstring(L, n.text, n.length);
  if (n.length > 0 && lua_isnumber(L, -1)) {
    lua_pushnumber(L, lua_tonumber(L, -1));
    lua_remove(L, -2);
    return true;
  }
  lua_pop(L, 1);
  lua_pushnil(L);
  return false;
}

// A line without its end (or with it when keep_end); false at the end of the file
// when nothing was read.
static bool read_line(lua_State *L, FILE *f, bool keep_end) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int c;
  size_t count = 0;
  while ((c = getc(f)) != EOF && c != '\n') {
    luaL_addchar(&b, static_cast<char>(c));
    count++;
  }
  if (c == '\n' && keep_end) luaL_addchar(&b, '\n');
  luaL_pushresult(&b);
  return c == '\n' || count > 0;
}

// Up to n bytes (the rest of the file when n is -1); false when n > 0 and nothing
// was read.
static bool read_bytes(lua_State *L, FILE *f, size_t n, bool all) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t total = 0;
  for (;;) {
    size_t want = LUAL_BUFFERSIZE;
    if (!all && n - total < want) want = n - total;
    if (want == 0) break;
    char *space = luaL_prepbuffer(&b);
    size_t got = fread(space, 1, want, f);
    luaL_addsize(&b, got);
    total += got;
    if (got < want) break;
  }
  luaL_pushresult(&b);
  return all || total > 0;
}

// read(0): "" unless at the end of the file.
static bool test_end(lua_State *L, FILE *f) {
  int c = getc(f);
  ungetc(c, f);
  lua_pushliteral(L, "");
  return c != EOF;
}

// Reads by the formats from argument first on; a format that fails gives nil and
// ends the reading.
static int read_formats(lua_State *L, FILE *f, int first) {
  int last = lua_gettop(L);
  clearerr(f);
  if (last < first) {  // a line, as "*l" reads it
    lua_pushliteral(L, "*l");
    last = first;
  }
  luaL_checkstack(L, last - first + LUA_MINSTACK, "too many arguments");
  bool ok = true;
  int n;
  for (n = first; n <= last && ok; n++) {
    if (lua_type(L, n) == LUA_TNUMBER) {
      lua_Number count = lua_tonumber(L, n);
      if (count <= 0) ok = test_end(L, f);
      else ok = read_bytes(L, f, static_cast<size_t>(count), false);
    } else {
      const char *format = luaL_checkstring(L, n);
      if (*format == '*') format++;  // "*n" as the manual writes it, "n" as later versions do
      switch (*format) {
        case 'n':
          ok = read_number(L, f);
          break;
        case 'l':
          ok = read_line(L, f, false);
          break;
        case 'L':
          ok = read_line(L, f, true);
          break;
        case 'a':
          ok = read_bytes(L, f, 0, true);
          break;
        default:
          return luaL_argerror(L, n, "invalid format");
      }
    }
  }
  if (ferror(f)) return quill_push_file_outcome(L, false, nullptr);
  if (!ok) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  return n - first;
}

static int io_read(lua_State *L) { return read_formats(L, default_stream(L, DEFAULT_INPUT), 1); }
static int file_read(lua_State *L) { return read_formats(L, check_open_stream(L, 1), 2); }

// The iterator of lines(): upvalue 1 the handle, upvalue 2 whether to close it at the
// end of the file.
static int next_line(lua_State *L) {
  FileHandle *h = static_cast<FileHandle *>(lua_touserdata(L, lua_upvalueindex(1)));
  if (h->stream == nullptr) return luaL_error(L, "file is already closed");
  clearerr(h->stream);
  if (read_line(L, h->stream, false)) return 1;
  if (ferror(h->stream)) return luaL_error(L, "%s", strerror(errno));
  if (lua_toboolean(L, lua_upvalueindex(2))) close_handle(L, h);
  return 0;
}

static void push_line_iterator(lua_State *L, int handle, bool close_at_end) {
  lua_pushvalue(L, handle);
  lua_pushboolean(L, close_at_end);
  lua_pushcclosure(L, next_line, 2);
}

static int io_lines(lua_State *L) {
  if (lua_isnoneornil(L, 1)) {
    default_stream(L, DEFAULT_INPUT);
    lua_rawgeti(L, lua_upvalueindex(1), DEFAULT_INPUT);
    push_line_iterator(L, lua_gettop(L), false);
    return 1;
  }
  const char *name = luaL_checkstring(L, 1);
  FileHandle *h = new_handle(L, STREAM_FILE);
  h->stream = fopen(name, "r");
  if (h->stream == nullptr) return luaL_argerror(L, 1, lua_pushfstring(L, "%s: %s", name, strerror(errno)));
  push_line_iterator(L, lua_gettop(L), true);
  return 1;
}

static int file_lines(lua_State *L) {
  check_open_stream(L, 1);
  push_line_iterator(L, 1, false);
  return 1;
}

// ---- writing -----------------------------------------------------------------------------

// Numbers are written as the language shows them ("%.14g"). Returns the file.
static int write_values(lua_State *L, FILE *f, int first, int file_index) {
  int last = lua_gettop(L);
  bool ok = true;
  for (int n = first; n <= last; n++) {
    if (lua_type(L, n) == LUA_TNUMBER) {
      ok = fprintf(f, "%.14g", lua_tonumber(L, n)) > 0 && ok;
    } else {
      size_t length;
      const char *s = luaL_checklstring(L, n, &length);
      ok = fwrite(s, 1, length, f) == length && ok;
    }
  }
  if (!ok) return quill_push_file_outcome(L, false, nullptr);
  lua_pushvalue(L, file_index);
  return 1;
}

static int io_write(lua_State *L) {
  FILE *f = default_stream(L, DEFAULT_OUTPUT);
  lua_rawgeti(L, lua_upvalueindex(1), DEFAULT_OUTPUT);
  lua_insert(L, 1);
  return write_values(L, f, 2, 1);
}

static int file_write(lua_State *L) { return write_values(L, check_open_stream(L, 1), 2, 1); }

// ---- the other operations -------------------------------------------------------------

// Modes as fopen takes them: "r", "w" or "a", an optional "+", then "b"s.
static bool valid_mode(const char *mode) {
  if (*mode == '\0' || strchr("rwa", *mode++) == nullptr) return false;
  if (*mode == '+') mode++;
  while (*mode == 'b') mode++;
  return *mode == '\0';
}

static int io_open(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  const char *mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, valid_mode(mode), 2, "invalid mode");
  FileHandle *h = new_handle(L, STREAM_FILE);
  h->stream = fopen(name, mode);
  if (h->stream == nullptr) return quill_push_file_outcome(L, false, name);
  return 1;
}

static int io_popen(lua_State *L) {
  const char *command = luaL_checkstring(L, 1);
  const char *mode = luaL_optstring(L, 2, "r");
  luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
  FileHandle *h = new_handle(L, STREAM_PIPE);
  fflush(nullptr);  // what this program wrote comes before what the command writes
  h->stream = open_pipe(command, mode);
  if (h->stream == nullptr) return quill_push_file_outcome(L, false, command);
  return 1;
}

static int io_tmpfile(lua_State *L) {
  FileHandle *h = new_handle(L, STREAM_FILE);
  h->stream = tmpfile();
  if (h->stream == nullptr) return quill_push_file_outcome(L, false, nullptr);
  return 1;
}

static int io_type(lua_State *L) {
  luaL_checkany(L, 1);
  FileHandle *h = to_handle(L, 1);
  if (h == nullptr) lua_pushnil(L);
  else if (h->stream == nullptr) lua_pushliteral(L, "closed file");
  else lua_pushliteral(L, "file");
  return 1;
}

static int io_close(lua_State *L) {
  if (lua_isnone(L, 1)) lua_rawgeti(L, lua_upvalueindex(1), DEFAULT_OUTPUT);
  check_open_stream(L, 1);
  return close_handle(L, check_handle(L, 1));
}

static int file_close(lua_State *L) {
  check_open_stream(L, 1);
  return close_handle(L, check_handle(L, 1));
}

static int io_flush(lua_State *L) { return quill_push_file_outcome(L, fflush(default_stream(L, DEFAULT_OUTPUT)) == 0, nullptr); }
static int file_flush(lua_State *L) { return quill_push_file_outcome(L, fflush(check_open_stream(L, 1)) == 0, nullptr); }

static int file_seek(lua_State *L) {
  static const int origins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static const char *const names[] = {"set", "cur", "end", nullptr};
  FILE *f = check_open_stream(L, 1);
  int origin = luaL_checkoption(L, 2, "cur", names);
  long offset = luaL_optlong(L, 3, 0);
  if (fseek(f, offset, origins[origin]) != 0) return quill_push_file_outcome(L, false, nullptr);
  lua_pushnumber(L, static_cast<lua_Number>(ftell(f)));
  return 1;
}

static int file_setvbuf(lua_State *L) {
  static const int modes[] = {_IONBF, _IOFBF, _IOLBF};
  static const char *const names[] = {"no", "full", "line", nullptr};
  FILE *f = check_open_stream(L, 1);
  int mode = luaL_checkoption(L, 2, nullptr, names);
  lua_Integer size = luaL_optinteger(L, 3, LUAL_BUFFERSIZE);
  return quill_push_file_outcome(L, setvbuf(f, nullptr, modes[mode], static_cast<size_t>(size)) == 0, nullptr);
}

// __gc: closes a stream the script left open.
static int file_collect(lua_State *L) {
  FileHandle *h = check_handle(L, 1);
  if (h->stream != nullptr && h->kind != STREAM_STANDARD) close_handle(L, h);
  return 0;
}

static int file_tostring(lua_State *L) {
  FileHandle *h = check_handle(L, 1);
  if (h->stream == nullptr) lua_pushliteral(L, "file (closed)");
  else lua_pushfstring(L, "file (%p)", static_cast<void *>(h->stream));
  return 1;
}

static const luaL_Reg io_functions[] = {
    {"close", io_close},   {"flush", io_flush}, {"input", io_input},     {"lines", io_lines},
    {"open", io_open},     {"output", io_output}, {"popen", io_popen},   {"read", io_read},
    {"tmpfile", io_tmpfile}, {"type", io_type}, {"write", io_write},     {nullptr, nullptr},
};

static const luaL_Reg file_methods[] = {
    {"close", file_close}, {"flush", file_flush},   {"lines", file_lines},
    {"read", file_read},   {"seek", file_seek},     {"setvbuf", file_setvbuf},
    {"write", file_write}, {"__gc", file_collect},  {"__tostring", file_tostring},
    {nullptr, nullptr},
};

// Sets io[name] to a standard stream's handle and, when which is not 0, makes it
// that default file too.
static void add_standard_file(lua_State *L, FILE *stream, const char *name, int which) {
  FileHandle *h = new_handle(L, STREAM_STANDARD);
  h->stream = stream;
  if (which != 0) {
    lua_pushvalue(L, -1);
    lua_rawseti(L, -4, which);  // the defaults table, below the io table
  }
  lua_setfield(L, -2, name);
}

int luaopen_io(lua_State *L) {
  luaL_newmetatable(L, file_type_name);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, file_methods);
  lua_pop(L, 1);

  lua_createtable(L, 2, 0);  // the default files, an upvalue of every io function
  lua_pushvalue(L, -1);
  open_library(L, LUA_IOLIBNAME, io_functions, 1);
  add_standard_file(L, stdin, "stdin", DEFAULT_INPUT);
  add_standard_file(L, stdout, "stdout", DEFAULT_OUTPUT);
  add_standard_file(L, stderr, "stderr", 0);
  lua_remove(L, -2);
  return 1;
}
