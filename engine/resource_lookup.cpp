// engine/resource_lookup.cpp — candidate paths of the search path, and the rule that
// keeps a game's reads and writes inside its folder.
//
// Paths are relative to the working directory and formed as "<folder>/<name>";
// names are used exactly as given (sub-folders allowed, no normalisation). The
// working directory is the game's folder. A name a script gives must not navigate
// out of it as written; and since a link inside the folder may point anywhere, a
// file is only taken once its resolved location is inside the folder too. Scripts
// cannot make links, so the check and the later open see the same file.
#include "resource_lookup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host.h"

namespace fs = std::filesystem;

const char *const NAVIGATION_ERROR = "No reverse or absolute folder navigation please.";
const char *const NOT_A_GAME_FILE = "not a file inside the game's folder";

// The reused result of find_data_file, resized to each candidate exactly.
struct PathBuffer {
  char *text;  // the current candidate, or null before the first call
  size_t size; // bytes allocated: the candidate's length plus its terminator
};
static PathBuffer data_path = {nullptr, 0};

// PNG pictures come last, so a game that has both keeps its bitmap.
static const char *const IMAGE_EXTENSIONS[] = {"bmp", "pbm", "png"};

bool path_navigates(const char *path, size_t length) {
  if (strlen(path) != length) return true;
  if (path[0] == '/' || path[0] == '\\') return true;
  return strstr(path, "..") || strchr(path, ':') || strchr(path, '%');
}

// The game's folder with its links resolved; empty when it cannot be resolved, which
// leaves nothing inside it.
static fs::path game_root(void) {
  std::error_code error;
  fs::path root = fs::canonical(fs::current_path(error), error);
  return error ? fs::path() : root;
}

// True when resolved is folder itself or lies below it (both with links resolved);
// compared by whole components, so "/game2" is not inside "/game".
static bool lies_inside(const fs::path &resolved, const fs::path &folder) {
  if (folder.empty()) return false;
  return std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end()).first == folder.end();
}

// True when something (a file, a folder, a link, even a dangling one) has that name.
static bool name_is_taken(const fs::path &path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool file_exists(const char *path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error || !fs::is_regular_file(resolved, error) || !lies_inside(resolved, game_root())) return false;
  FILE *file = fopen(path, "rb");
  if (!file) return false;
  fclose(file);
  return true;
}

bool is_inner_folder(const char *path) {
  size_t length = strlen(path);
  if (length == 0 || path_navigates(path, length)) return false;
  if (fs::path(path).lexically_normal() == ".") return false;
  if (!name_is_taken(path)) return true;
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  fs::path root = game_root();
  return !error && fs::is_directory(resolved, error) && lies_inside(resolved, root) && resolved != root;
}

bool may_write_at(const char *path, const char *folder) {
  if (!is_inner_folder(folder)) return false;
  std::error_code error;
  fs::path inner = fs::canonical(folder, error);
  fs::path target(path);
  if (error || target.filename().empty()) return false;
  // An existing name is written through whatever it leads to; a new one is made in
  // its folder, which must lead into the write folder.
  if (name_is_taken(target)) {
    fs::path resolved = fs::canonical(target, error);
    return !error && fs::is_regular_file(resolved, error) && lies_inside(resolved, inner);
  }
  fs::path parent = fs::canonical(target.parent_path(), error);
  return !error && fs::is_directory(parent, error) && lies_inside(parent, inner);
}

const char *read_refusal(const char *name, size_t length) {
  if (path_navigates(name, length)) return NAVIGATION_ERROR;
  if (name_is_taken(name) && !file_exists(name)) return NOT_A_GAME_FILE;
  return nullptr;
}

// Resizes *buffer to size bytes; out of memory is fatal, as the host cannot go on
// without its paths.
static void resize_path(char **buffer, size_t size) {
  char *grown = (char *)realloc(*buffer, size);
  if (!grown) fatal_error("Out of memory while looking up a file\n");
  *buffer = grown;
}

// Writes "<folder>/<name>" into the shared buffer and tests it.
static bool try_data_candidate(const char *folder, const char *name) {
  size_t size = strlen(folder) + strlen(name) + 2;
  resize_path(&data_path.text, size);
  data_path.size = size;
  snprintf(data_path.text, size, "%s/%s", folder, name);
  return file_exists(data_path.text);
}

int data_search_folders(const char *folders[DATA_FOLDER_LIMIT]) {
  int n = 0;
  if (host.mod_path) folders[n++] = host.mod_path;
  folders[n++] = "base";
  if (host.wii_data) folders[n++] = "wiidata";
  folders[n++] = "data";
  if (!host.wii_data) folders[n++] = "wiidata";
  return n;
}

const char *find_data_file(const char *name) {
  const char *folders[DATA_FOLDER_LIMIT];
  int count = data_search_folders(folders);
  for (int i = 0; i < count; i++)
    if (try_data_candidate(folders[i], name)) return data_path.text;

  size_t size = strlen(name) + 1;
  resize_path(&data_path.text, size);
  data_path.size = size;
  memcpy(data_path.text, name, size);
  return data_path.text;
}

const char *find_script_file(const char *name, size_t length, const char **refusal) {
  *refusal = nullptr;
  if (path_navigates(name, length)) {
    *refusal = NAVIGATION_ERROR;
    return nullptr;
  }
  const char *path = find_data_file(name);
  // Every candidate has a folder in front of the name: only the bare name is as long.
  if (strlen(path) != length) return path;
  *refusal = read_refusal(path, length);
  return *refusal ? nullptr : path;
}

// Tries "<folder>/<name>.<ext>" for each extension in order; the hit stays in *path.
static bool try_image_folder(char **path, const char *folder, const char *name) {
  for (const char *extension : IMAGE_EXTENSIONS) {
    size_t size = strlen(folder) + strlen(name) + strlen(extension) + 3;
    resize_path(path, size);
    snprintf(*path, size, "%s/%s.%s", folder, name, extension);
    if (file_exists(*path)) return true;
  }
  return false;
}

char *find_image_file(const char *name, bool with_wiidata) {
  char *path = nullptr;
  if ((host.mod_path && try_image_folder(&path, host.mod_path, name)) ||
      try_image_folder(&path, "base", name) ||
      (with_wiidata && try_image_folder(&path, "wiidata", name)) ||
      try_image_folder(&path, "data", name))
    return path;
  free(path);
  return nullptr;
}
