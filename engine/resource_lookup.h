// engine/resource_lookup.h — the search path: game files are named relative to the
// data tree and found in the mod folder, "base", "wiidata" and "data".
#pragma once

// True when path can be opened for reading ("rb"); the file is closed again at once.
bool file_exists(const char *path);

// The first existing candidate among mod folder, "base", "wiidata" (when wii_data),
// "data", "wiidata" (when not wii_data), else name itself. The result lives in a
// buffer that the next call overwrites: use it at once and do not free it.
const char *find_data_file(const char *name);

// The first existing "<folder>/<name>.<bmp|pbm|png>" among mod folder, "base", "wiidata"
// (only when with_wiidata) and "data", extensions tried within each folder; a new
// malloc'd path owned by the caller, or null when there is none.
char *find_image_file(const char *name, bool with_wiidata);
