// engine/lib_file.h — the scripts' sandboxed file library io: relative names only,
// reads through the search path, writes under the mod folder or "base", binary
// numbers of 1, 2 or 4 bytes in a chosen byte order.
#pragma once

#include <cstdint>
#include <cstdio>

#include "quill.h"
#include "resource_lookup.h" // the path rule: path_navigates and NAVIGATION_ERROR

#define FILE_TYPE "FILE*"

// Open flags as scripts pass them (only the low 8 bits count).
enum FileFlag {
  FILE_READ = 1,
  FILE_WRITE = 2,
  FILE_TEXT = 4,
  FILE_BINARY = 8, // wins over FILE_TEXT; scripts have no constant for it
};

// Byte order of a file object's numbers.
enum FileOrder : uint8_t {
  ORDER_NATIVE = 0, // the machine's own: least significant byte first here
  ORDER_BIG = 1,
  ORDER_LITTLE = 2,
};

// A script's file: userdata with the metatable "FILE*".
struct FileObject {
  FILE *handle;  // null when opening failed or after close
  uint8_t order; // a FileOrder
};

// The file a script's write of path (already checked with path_navigates) goes to:
// "<mod folder>/<path>", or "base/<path>" without a mod folder, "base" being made
// first when the game has none. A malloc'd name owned by the caller, or null when
// may_write_at refuses it (a link out of the folder, a folder, a missing sub-folder)
// or memory runs out. Raises no error.
char *claim_write_location(const char *path);

// The fopen mode for flags on path: "r" for reading, "w" for writing, "r+" for both
// (update in place: an existing file is neither truncated nor created), then "b"
// when the binary flag is set, or the text flag is clear and the name does not end
// in "txt" or "log" (any case). mode needs room for 4 characters and the zero.
void build_open_mode(const char *path, int flags, char mode[5]);

// Sets IO, ENDIAN, SEEK, SIGNED and UNSIGNED, the library io (open, exists) and the
// "FILE*" metatable with the file methods.
void open_file_library(lua_State *L, bool is_client);
