// chunk_id.cpp — the printable short form of a chunk name, used as the position
// prefix of compile and runtime error messages and as short_src of activation records.
//
// Three kinds of name: "=text" is shown as it stands, "@file" is a file name (its tail
// is kept when it is too long, since the end of a path says the most), and anything
// else is the source text itself, shown as [string "first line..."].
#include <cstring>

#include "runtime/debug.h"

// Copies at most n bytes of text to out and terminates it; returns the byte after.
static char *append_text(char *out, const char *text, size_t n) {
  memcpy(out, text, n);
  out[n] = '\0';
  return out + n;
}

// size is the whole buffer including the terminator; callers pass LUA_IDSIZE (60)
// or the compiler's 80, so every form below fits.
void chunk_id(char *out, const char *source, size_t size) {
  if (*source == '=') {
    const char *rest = source + 1;
    size_t n = strlen(rest);
    append_text(out, rest, n < size - 1 ? n : size - 1);
    return;
  }
  if (*source == '@') {
    const char *file = source + 1;
    size_t n = strlen(file);
    size_t keep = size - 8;
    if (n > keep) {
      char *p = append_text(out, "...", 3);
      append_text(p, file + n - keep, keep);
    } else {
      append_text(out, file, n);
    }
    return;
  }
  // Source text used as its own name: the first line, cut to what fits.
  size_t limit = size - 17;
  size_t n = strcspn(source, "\n\r");
  if (n > limit) n = limit;
  char *p = append_text(out, "[string \"", 9);
  p = append_text(p, source, n);
  if (source[n] != '\0') p = append_text(p, "...", 3);
  append_text(p, "\"]", 2);
}
