// engine/resource_lookup.cpp — candidate paths of the search path.
//
// Paths are relative to the working directory and formed as "<folder>/<name>";
// names are used exactly as given (sub-folders allowed, no normalisation).
#include "resource_lookup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main_loop.h"

// The reused result of find_data_file, resized to each candidate exactly.
struct PathBuffer {
  char *text;  // the current candidate, or null before the first call
  size_t size; // bytes allocated: the candidate's length plus its terminator
};
static PathBuffer data_path = {nullptr, 0};

// PNG pictures come last, so a game that has both keeps its bitmap.
static const char *const IMAGE_EXTENSIONS[] = {"bmp", "pbm", "png"};

bool file_exists(const char *path) {
  FILE *file = fopen(path, "rb");
  if (!file) return false;
  fclose(file);
  return true;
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

const char *find_data_file(const char *name) {
  if (host.mod_path && try_data_candidate(host.mod_path, name)) return data_path.text;
  if (try_data_candidate("base", name)) return data_path.text;
  if (host.wii_data && try_data_candidate("wiidata", name)) return data_path.text;
  if (try_data_candidate("data", name)) return data_path.text;
  if (!host.wii_data && try_data_candidate("wiidata", name)) return data_path.text;

  size_t size = strlen(name) + 1;
  resize_path(&data_path.text, size);
  data_path.size = size;
  memcpy(data_path.text, name, size);
  return data_path.text;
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
