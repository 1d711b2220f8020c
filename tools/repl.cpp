// repl.cpp — quill's interactive prompt: reads a statement or an expression, runs it,
// prints what an expression gives, and goes on after errors. A chunk that is not
// finished at the end of a line (an open block, call or string) is continued on the
// next with the ">>" prompt; the compiler tells that case by its "near '<eof>'".
//
// Built with QUILL_LINE_EDITING, a prompt on a terminal reads through libedit: line
// editing, and a history kept in ~/.quill_history from one session to the next.
// Without it, or when standard input is no terminal, lines are read plainly.
#include "repl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if QUILL_LINE_EDITING
#include <unistd.h>
#include <editline/readline.h>
#endif

#include "quill_aux.h"
#include "quill.h"

namespace {

const char *const CHUNK_NAME = "=stdin";
const int HISTORY_LINES = 1000;

void report(const char *message) {
  fflush(stdout);
  fprintf(stderr, "quill: %s\n", message);
  fflush(stderr);
}

void report_top(lua_State *L) {
  const char *msg = lua_tostring(L, -1);
  if (msg == nullptr) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, -1));
  report(msg);
}

// ---- reading lines --------------------------------------------------------------

// Where the prompt's lines come from: libedit on a terminal, plain reads otherwise.
struct LineSource {
  bool editing = false;
  std::string history_file; // empty: no history is kept
};

#if QUILL_LINE_EDITING
void open_history(LineSource *source) {
  const char *home = getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  source->history_file = std::string(home) + "/.quill_history";
  stifle_history(HISTORY_LINES);
  read_history(source->history_file.c_str()); // a first session has no file yet
}
#endif

// Reads a line on a terminal without editing, or from a pipe: any length, the line
// break dropped. Pushes the line; false (nothing pushed) when the input has ended.
bool read_plain_line(lua_State *L, const char *prompt) {
  fputs(prompt, stdout);
  fflush(stdout);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int c = getchar();
  if (c == EOF) {
    luaL_pushresult(&b);
    lua_pop(L, 1);
    return false;
  }
  for (; c != EOF && c != '\n'; c = getchar()) luaL_addchar(&b, static_cast<char>(c));
  luaL_pushresult(&b);
  return true;
}

// Pushes the next line and returns true, or false at the end of the input.
bool read_line(lua_State *L, LineSource *source, const char *prompt) {
#if QUILL_LINE_EDITING
  if (source->editing) {
    char *line = readline(prompt);
    if (line == nullptr) return false;
    if (*line != '\0') {
      add_history(line);
      // Saved at every line, so that a script that ends the process keeps it.
      if (!source->history_file.empty()) write_history(source->history_file.c_str());
    }
    lua_pushstring(L, line);
    free(line);
    return true;
  }
#else
  (void)source;
#endif
  return read_plain_line(L, prompt);
}

// ---- compiling what was typed ------------------------------------------------------

// A chunk that fails only because its text ended is waiting for more lines.
bool is_incomplete(lua_State *L, int status) {
  if (status != LUA_ERRSYNTAX) return false;
  size_t length;
  const char *msg = lua_tolstring(L, -1, &length);
  const char *tail = "<eof>'";
  size_t tail_length = strlen(tail);
  return msg != nullptr && length >= tail_length && strcmp(msg + length - tail_length, tail) == 0;
}

// Reads and compiles one entry. A first line that is an expression (or starts with
// "=") is compiled as "return ..." so that its values are shown; otherwise lines are
// added while the chunk is incomplete. Returns -1 at the end of input (nothing
// pushed), else the compile status with the function or the message on top.
int read_entry(lua_State *L, LineSource *source) {
  if (!read_line(L, source, "> ")) return -1;
  const char *line = lua_tostring(L, -1);
  if (line[0] == '=') {
    lua_pushfstring(L, "return %s", line + 1);
    lua_remove(L, -2);
  } else {
    lua_pushfstring(L, "return %s", line);
    size_t length;
    const char *text = lua_tolstring(L, -1, &length);
    if (luaL_loadbuffer(L, text, length, CHUNK_NAME) == 0) {
      lua_replace(L, -3);
      lua_pop(L, 1);
      return 0;
    }
    lua_pop(L, 2);
  }
  for (;;) {
    size_t length;
    const char *text = lua_tolstring(L, -1, &length);
    int status = luaL_loadbuffer(L, text, length, CHUNK_NAME);
    if (!is_incomplete(L, status)) {
      lua_remove(L, -2);
      return status;
    }
    if (!read_line(L, source, ">> ")) {
      lua_remove(L, -2); // report the incomplete chunk's error
      return status;
    }
    lua_remove(L, -2);
    lua_pushliteral(L, "\n");
    lua_insert(L, -2);
    lua_concat(L, 3);
  }
}

// ---- running it ----------------------------------------------------------------------

// Appends one stack level's line: "file:line: in function 'name'" and the like.
void add_level(lua_State *L, luaL_Buffer *b, lua_Debug *ar) {
  lua_getinfo(L, "Snl", ar);
  luaL_addstring(b, "\n\t");
  if (ar->currentline > 0) lua_pushfstring(L, "%s:%d:", ar->short_src, ar->currentline);
  else lua_pushfstring(L, "%s:", ar->short_src);
  luaL_addvalue(b);
  if (*ar->namewhat != '\0') lua_pushfstring(L, " in function '%s'", ar->name);
  else if (*ar->what == 'm') lua_pushliteral(L, " in main chunk");
  else if (*ar->what == 'C' || *ar->what == 't') lua_pushliteral(L, " ?");
  else lua_pushfstring(L, " in function <%s:%d>", ar->short_src, ar->linedefined);
  luaL_addvalue(b);
}

// The message handler: the error's text followed by the stack at the raise. A deep
// stack (a runaway recursion) shows its first and last levels only.
int add_traceback(lua_State *L) {
  if (!lua_isstring(L, 1)) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_isstring(L, -1)) lua_replace(L, 1);
    else return 1; // shown as "(error object is a ... value)"
  }
  const int head = 12, tail = 10;
  lua_Debug ar;
  int depth = 1;
  while (lua_getstack(L, depth, &ar)) depth++;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  lua_pushvalue(L, 1);
  luaL_addvalue(&b);
  luaL_addstring(&b, "\nstack traceback:");
  for (int level = 1; level < depth; level++) {
    if (level == head + 1 && depth - 1 > head + tail) {
      luaL_addstring(&b, "\n\t...");
      level = depth - tail;
    }
    lua_getstack(L, level, &ar);
    add_level(L, &b, &ar);
  }
  luaL_pushresult(&b);
  return 1;
}

// Runs the function on top with no arguments and prints its results, if any.
void run_entry(lua_State *L) {
  int base = lua_gettop(L) - 1; // below the function
  lua_pushcfunction(L, add_traceback);
  lua_insert(L, base + 1);
  int handler = base + 1;
  if (lua_pcall(L, 0, LUA_MULTRET, handler) != 0) {
    report_top(L);
  } else if (lua_gettop(L) > handler) {
    int results = lua_gettop(L) - handler;
    lua_getglobal(L, "print");
    lua_insert(L, handler + 1);
    if (lua_pcall(L, results, 0, handler) != 0) {
      lua_pushfstring(L, "error calling 'print' (%s)", lua_tostring(L, -1));
      report_top(L);
    }
  }
  lua_settop(L, base);
}

} // namespace

void run_repl(lua_State *L) {
  LineSource source;
#if QUILL_LINE_EDITING
  source.editing = isatty(0) != 0;
  if (source.editing) open_history(&source);
#endif
  for (;;) {
    int status = read_entry(L, &source);
    if (status < 0) break;
    if (status != 0) {
      report_top(L);
      lua_pop(L, 1);
      continue;
    }
    run_entry(L);
  }
  fputc('\n', stdout);
  fflush(stdout);
}
