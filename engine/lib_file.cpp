// engine/lib_file.cpp — io.open, io.exists and the file methods.
//
// Scripts name files relative to the data tree and cannot climb out of it: a path
// may not start at the root or hold "..", a drive colon, "%" or a zero byte, and a
// link that leads out of the game's folder is not followed (resource_lookup holds the
// rule). Reads go through the search path, so a mod folder can override a data file;
// writes always land in the mod folder, or in "base" when none is configured. No
// buffer is ever sized from a script's count: reads and writes go in pieces.
#include "lib_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host.h"
#include "quill_aux.h"
#include "resource_lookup.h"

enum { LINE_BUFFER_SIZE = 1024, PIECE_SIZE = 512 };

// The one line buffer shared by every lines iterator of the process.
static char line_buffer[LINE_BUFFER_SIZE];

// True when the last three characters of path are "txt" or "log", in any case.
static bool has_text_ending(const char *path) {
  size_t length = strlen(path);
  if (length < 3) return false;
  char ending[4];
  for (int i = 0; i < 3; i++) {
    char c = path[length - 3 + i];
    ending[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
  }
  ending[3] = '\0';
  return strcmp(ending, "txt") == 0 || strcmp(ending, "log") == 0;
}

void build_open_mode(const char *path, int flags, char mode[5]) {
  int n = 0;
  bool reads = flags & FILE_READ, writes = flags & FILE_WRITE;
  // Read and write together ("rw" is no mode of the C library) update the file in
  // place: it must exist, and its contents are kept.
  if (reads && writes) {
    mode[n++] = 'r';
    mode[n++] = '+';
  } else if (reads) {
    mode[n++] = 'r';
  } else if (writes) {
    mode[n++] = 'w';
  }
  if ((flags & FILE_BINARY) || (!(flags & FILE_TEXT) && !has_text_ending(path))) mode[n++] = 'b';
  mode[n] = '\0';
}

// The file object at index 1; null when it has no handle.
static FileObject *open_file_at(lua_State *L) {
  FileObject *file = (FileObject *)luaL_checkudata(L, 1, FILE_TYPE);
  return file->handle ? file : nullptr;
}

// ---- io ------------------------------------------------------------------------

char *claim_write_location(const char *path) {
  const char *folder = host.mod_path ? host.mod_path : "base";
  if (!host.mod_path) {
    // A game that ships no "base" still saves: the folder is made on the first write.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error)))
      std::filesystem::create_directory(folder, error);
  }
  size_t size = strlen(folder) + strlen(path) + 2;
  char *name = (char *)malloc(size);
  if (!name) return nullptr;
  snprintf(name, size, "%s/%s", folder, path);
  if (may_write_at(name, folder)) return name;
  free(name);
  return nullptr;
}

// io.open(path, flags, order): always a file object, without a handle when the file
// cannot be opened.
static int io_open(lua_State *L) {
  size_t length;
  const char *path = luaL_checklstring(L, 1, &length);
  int flags = luaL_checkinteger(L, 2) & 0xFF;
  if (!(flags & (FILE_READ | FILE_WRITE))) return luaL_error(L, "No read or write operation given; Cannot open file.");
  if (path_navigates(path, length)) return luaL_error(L, "%s", NAVIGATION_ERROR);
  uint8_t order = ORDER_NATIVE;
  if (lua_gettop(L) > 2 && !lua_isnil(L, 3)) order = lua_toboolean(L, 3) ? ORDER_BIG : ORDER_LITTLE;

  FileObject *file = (FileObject *)lua_newuserdata(L, sizeof(FileObject));
  file->handle = nullptr;
  file->order = order;
  luaL_getmetatable(L, FILE_TYPE);
  lua_setmetatable(L, -2);

  char mode[5];
  build_open_mode(path, flags, mode);
  // Nothing below raises an error, so the name cannot leak.
  if (flags & FILE_WRITE) {
    char *name = claim_write_location(path);
    if (name) file->handle = fopen(name, mode);
    free(name);
  } else {
    // Only a folder or a link out is refused here: the path itself passed above.
    const char *refusal;
    const char *name = find_script_file(path, length, &refusal);
    if (name) file->handle = fopen(name, mode);
  }
  return 1;
}

static int io_exists(lua_State *L) {
  size_t length;
  const char *path = luaL_checklstring(L, 1, &length);
  const char *refusal;
  const char *name = find_script_file(path, length, &refusal);
  if (refusal == NAVIGATION_ERROR) return luaL_error(L, "%s", NAVIGATION_ERROR);
  lua_pushboolean(L, name && file_exists(name));
  return 1;
}

// ---- file methods -----------------------------------------------------------------

static int file_close(lua_State *L) {
  FileObject *file = (FileObject *)luaL_checkudata(L, 1, FILE_TYPE);
  if (file->handle) {
    FILE *handle = file->handle;
    file->handle = nullptr;
    fclose(handle);
  }
  return 0;
}

// The iterator of lines: the next line with its trailing CR, LF and blanks removed,
// in pieces of at most 1023 bytes; nothing at the end.
static int file_next_line(lua_State *L) {
  FileObject *file = open_file_at(L);
  if (!file || !fgets(line_buffer, LINE_BUFFER_SIZE, file->handle)) return 0;
  size_t length = strlen(line_buffer);
  while (length > 0) {
    char c = line_buffer[length - 1];
    if (c != '\r' && c != '\n' && c != ' ') break;
    length--;
  }
  // Making the string may run a finaliser that reads a line into the shared buffer.
  char line[LINE_BUFFER_SIZE];
  memcpy(line, line_buffer, length);
  lua_pushlstring(L, line, length);
  return 1;
}

static int file_lines(lua_State *L) {
  if (!open_file_at(L)) return 0;
  lua_pushcfunction(L, file_next_line);
  lua_pushvalue(L, 1);
  return 2;
}

static bool big_endian(const FileObject *file) { return file->order == ORDER_BIG; }

// getnum(bytes, unsigned): a number of 1, 2 or 4 bytes, or nothing at the end.
static int file_getnum(lua_State *L) {
  FileObject *file = open_file_at(L);
  if (!file) return 0;
  lua_Integer bytes = luaL_checkinteger(L, 2);
  bool is_unsigned = lua_gettop(L) > 2 && lua_toboolean(L, 3);
  if (bytes != 1 && bytes != 2 && bytes != 4) return luaL_error(L, "getnum bytes must be 1, 2, or 4!");

  uint8_t raw[4];
  if (fread(raw, (size_t)bytes, 1, file->handle) != 1) return 0;
  uint32_t value = 0;
  for (int i = 0; i < bytes; i++) {
    int from = big_endian(file) ? i : (int)bytes - 1 - i; // most significant first
    value = value << 8 | raw[from];
  }
  double number;
  if (is_unsigned) number = value;
  else if (bytes == 1) number = (int8_t)value;
  else if (bytes == 2) number = (int16_t)value;
  else number = (int32_t)value;
  lua_pushnumber(L, number);
  return 1;
}

// putnum(value, bytes): the low 8, 16 or 32 bits of value in the file's order.
static int file_putnum(lua_State *L) {
  FileObject *file = open_file_at(L);
  if (!file) return 0;
  uint32_t value = (uint32_t)luaL_checkinteger(L, 2);
  lua_Integer bytes = luaL_checkinteger(L, 3);
  if (bytes != 1 && bytes != 2 && bytes != 4) return luaL_error(L, "putnum bytes must be 1, 2, or 4!");

  uint8_t raw[4];
  for (int i = 0; i < bytes; i++) {
    int shift = big_endian(file) ? 8 * ((int)bytes - 1 - i) : 8 * i;
    raw[i] = (uint8_t)(value >> shift);
  }
  fwrite(raw, (size_t)bytes, 1, file->handle);
  return 0;
}

// getstr(count, raw): up to count bytes (raw), or those before the first zero byte;
// nothing when no byte could be read.
static int file_getstr(lua_State *L) {
  FileObject *file = open_file_at(L);
  if (!file) return 0;
  lua_Integer count = luaL_checkinteger(L, 2);
  luaL_argcheck(L, count >= 0, 2, "count must not be negative");
  bool raw = lua_gettop(L) > 2 && lua_toboolean(L, 3);

  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  size_t total = 0, left = (size_t)count;
  while (left > 0) {
    char *piece = luaL_prepbuffer(&buffer);
    // Making room may run a finaliser, and a finaliser may close this very file.
    if (!file->handle) break;
    size_t want = left < LUAL_BUFFERSIZE ? left : LUAL_BUFFERSIZE;
    size_t got = fread(piece, 1, want, file->handle);
    luaL_addsize(&buffer, got);
    total += got;
    left -= got;
    if (got < want) break;
  }
  luaL_pushresult(&buffer);
  if (total == 0) return 0;
  if (!raw) {
    size_t length;
    const char *text = lua_tolstring(L, -1, &length);
    const char *zero = (const char *)memchr(text, '\0', length);
    if (zero) lua_pushlstring(L, text, (size_t)(zero - text));
  }
  return 1;
}

// putstr(text, length, fill): exactly length bytes: the text up to its first zero
// byte (zeros after it), then the first byte of fill from the text's end on.
static int file_putstr(lua_State *L) {
  FileObject *file = open_file_at(L);
  if (!file) return 0;
  size_t text_length;
  const char *text = luaL_checklstring(L, 2, &text_length);
  lua_Integer length = luaL_optinteger(L, 3, (lua_Integer)text_length);
  luaL_argcheck(L, length >= 0, 3, "length must not be negative");
  const char *fill = luaL_optlstring(L, 4, "", nullptr);
  // Turning a number argument into text allocates, which may run a finaliser that
  // closes this file.
  if (!file->handle) return 0;

  size_t text_end = strnlen(text, text_length);
  char piece[PIECE_SIZE];
  for (size_t at = 0, total = (size_t)length; at < total;) {
    size_t n = std::min(total - at, sizeof piece);
    for (size_t i = 0; i < n; i++) {
      size_t position = at + i;
      piece[i] = position < text_end ? text[position] : position < text_length ? '\0' : fill[0];
    }
    if (fwrite(piece, 1, n, file->handle) != n) break;
    at += n;
  }
  return 0;
}

static int file_seek(lua_State *L) {
  FileObject *file = open_file_at(L);
  if (!file) return 0;
  lua_Integer offset = luaL_optinteger(L, 2, 0);
  lua_Integer whence = luaL_optinteger(L, 3, 1);
  static const int WHENCE[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  bool done = whence >= 0 && whence <= 2 && fseek(file->handle, offset, WHENCE[whence]) == 0;
  lua_pushboolean(L, done);
  return 1;
}

static int file_tell(lua_State *L) {
  FileObject *file = open_file_at(L);
  if (!file) return 0;
  lua_pushnumber(L, (double)ftell(file->handle));
  return 1;
}

// ---- registration -------------------------------------------------------------------

static const luaL_Reg io_functions[] = {
    {"open", io_open},
    {"exists", io_exists},
    {nullptr, nullptr},
};

static const luaL_Reg file_methods[] = {
    {"__gc", file_close},     {"lines", file_lines},
    {"getnum", file_getnum},  {"getstr", file_getstr}, {"putnum", file_putnum},
    {"putstr", file_putstr},  {"seek", file_seek},     {"tell", file_tell},
    {nullptr, nullptr},
};

struct IntegerConstant {
  const char *name;
  int value;
};

static void set_integer_table(lua_State *L, const char *global, const IntegerConstant *constants, int count) {
  lua_createtable(L, 0, count);
  for (int i = 0; i < count; i++) {
    lua_pushinteger(L, constants[i].value);
    lua_setfield(L, -2, constants[i].name);
  }
  lua_setglobal(L, global);
}

void open_file_library(lua_State *L, bool is_client) {
  (void)is_client; // input and BTN of the client are set by the game host
  static const IntegerConstant io_flags[] = {{"READ", FILE_READ}, {"WRITE", FILE_WRITE}, {"TEXT", FILE_TEXT}};
  set_integer_table(L, "IO", io_flags, 3);

  lua_createtable(L, 0, 2); // NATIVE is nil, so it has no entry
  lua_pushboolean(L, 1);
  lua_setfield(L, -2, "BIG");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "LITTLE");
  lua_setglobal(L, "ENDIAN");

  static const IntegerConstant seek_origins[] = {{"SET", 0}, {"CUR", 1}, {"END", 2}};
  set_integer_table(L, "SEEK", seek_origins, 3);

  lua_pushboolean(L, 0);
  lua_setglobal(L, "SIGNED");
  lua_pushboolean(L, 1);
  lua_setglobal(L, "UNSIGNED");

  luaL_register(L, "io", io_functions);
  lua_pop(L, 1);
  luaL_newmetatable(L, FILE_TYPE);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, file_methods);
  // close is the very function value __gc holds, so scripts see one release method.
  lua_getfield(L, -1, "__gc");
  lua_setfield(L, -2, "close");
  lua_pop(L, 1);
}
