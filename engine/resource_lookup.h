// engine/resource_lookup.h — the search path: game files are named relative to the
// data tree and found in the mod folder, "base", "wiidata" and "data"; and the one
// rule that keeps every read and write of a game inside the game's folder.
#pragma once

#include <cstddef>

// The refusal of a name that could leave the game's folder as written.
extern const char *const NAVIGATION_ERROR;

// The refusal of a name that exists but is no file inside the game's folder (a
// folder, a link that leads out, a device), in the loaders' "cannot open %s: %s".
extern const char *const NOT_A_GAME_FILE;

// True when a name (length bytes, as a script gave it) could reach outside the game's
// folder: it starts with "/" or "\", holds "..", ":" or "%" anywhere, or holds a zero
// byte, after which the operating system would see a different name.
bool path_navigates(const char *path, size_t length);

// True when path names a plain file that can be opened for reading ("rb") and that,
// with every link followed, lies inside the game's folder (the working directory).
// Folders, links that lead out and anything else are not files here; the file is
// closed again at once. Every lookup below tests its candidates with this.
bool file_exists(const char *path);

// True when path names a folder strictly inside the game's folder, or could become
// one: as written it does not navigate and is not the game's folder itself, and if
// it exists, it is a folder that stays inside once its links are followed.
bool is_inner_folder(const char *path);

// True when a file may be written at path, which lies inside folder as written: the
// folder is an inner folder (above) and path, with its links followed, is an existing
// plain file inside that folder or a new name in an existing folder inside it.
bool may_write_at(const char *path, const char *folder);

// The folders find_data_file tries, in its order: the mod folder (when set), "base",
// then "wiidata" and "data" in the configured order. Returns their count.
enum { DATA_FOLDER_LIMIT = 4 };
int data_search_folders(const char *folders[DATA_FOLDER_LIMIT]);

// The first existing candidate among mod folder, "base", "wiidata" (when wii_data),
// "data", "wiidata" (when not wii_data), else name itself. The result lives in a
// buffer that the next call overwrites: use it at once and do not free it.
const char *find_data_file(const char *name);

// find_data_file for a name a script gave (length bytes): the first candidate, or
// the bare name when nothing by that name exists at all, so that the caller's open
// fails with its usual message. Null, with *refusal set, when the name navigates
// (NAVIGATION_ERROR) or the bare name exists but file_exists refuses it
// (NOT_A_GAME_FILE). The result lives in find_data_file's buffer.
const char *find_script_file(const char *name, size_t length, const char **refusal);

// Why a name a script gave may not be read as it is (relative to the working
// directory, without the search path): NAVIGATION_ERROR, NOT_A_GAME_FILE, or null
// when it may be opened (a missing file may: the open then fails as usual).
const char *read_refusal(const char *name, size_t length);

// The first existing "<folder>/<name>.<bmp|pbm|png>" among mod folder, "base", "wiidata"
// (only when with_wiidata) and "data", extensions tried within each folder; a new
// malloc'd path owned by the caller, or null when there is none.
char *find_image_file(const char *name, bool with_wiidata);
