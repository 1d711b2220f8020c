// quill.cpp — the command-line script runner, for game developers, tests and
// benchmarks. It opens the language's standard libraries (base with coroutine,
// package, table, io, os, string, math, debug) and then:
//
//   quill FILE [ARGS...]   runs FILE; the global arg holds the arguments
//   quill -e CODE          runs CODE
//   quill -                runs standard input
//   quill                  interactive prompt on a terminal (standard input otherwise)
//   quill -i [FILE [ARGS...]]  runs FILE if given, then the interactive prompt
//   quill --version        prints the version
//   quill -l FILE          prints the listing of FILE's compiled code
//   quill -o OUT FILE      writes FILE's compiled binary chunk to OUT
//   quill --gc-stress ...  any of the above with pause 0 and step multiplier 0, so
//                          every collector check runs a whole collection cycle (in
//                          the generational mode: step multiplier 0 only, so every
//                          check runs a minor collection)
//
// QUILL_COLLECTOR=generational in the environment starts the collector in its
// generational mode (as collectgarbage("generational") would), so that the test
// suite can run in that mode; "incremental" or an unset variable leave the default.
//
// A script error prints "quill: " and the message to standard error and exits with 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"
#include "quill_tools.h"
#include "repl.h"

static const char *const usage_text =
    "usage: quill [--gc-stress] (FILE [ARGS...] | -e CODE | - | -i [FILE [ARGS...]] | -l FILE | -o OUT FILE)\n"
    "       quill --version\n";

// Standard output goes first, so what the script printed precedes its error.
static void report(const char *message) {
  fflush(stdout);
  fprintf(stderr, "quill: %s\n", message);
  fflush(stderr);
}

// The message of the error on top; error values that are no strings are described.
static void report_top(lua_State *L) {
  const char *msg = lua_tostring(L, -1);
  if (msg == nullptr) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, -1));
  report(msg);
}

static int open_libraries(lua_State *L) {
  static const lua_CFunction openers[] = {luaopen_base, luaopen_package, luaopen_table, luaopen_io,
                                          luaopen_os,   luaopen_string,  luaopen_math,  luaopen_debug};
  for (lua_CFunction opener : openers) {
    lua_pushcfunction(L, opener);
    lua_call(L, 0, 0);
  }
  return 0;
}

// Runs the function on top with the nargs values above it; reports a failure.
static bool run_protected(lua_State *L, int nargs) {
  if (lua_pcall(L, nargs, LUA_MULTRET, 0) == 0) return true;
  report_top(L);
  lua_pop(L, 1);
  return false;
}

// ---- running a file ---------------------------------------------------------------

// arg[0] is the script, arg[1..] its arguments, the negative indices the runner and
// its options (arg[-1] the runner itself when there are none); the arguments are also
// passed to the chunk as its varargs.
static void set_arguments(lua_State *L, char **argv, int script_index, int argc) {
  lua_createtable(L, argc - script_index, 1);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - script_index);
  }
  lua_setglobal(L, "arg");
}

static bool run_file(lua_State *L, char **argv, int script_index, int argc) {
  const char *file = argv[script_index];
  set_arguments(L, argv, script_index, argc);
  bool from_stdin = strcmp(file, "-") == 0;
  if (luaL_loadfile(L, from_stdin ? nullptr : file) != 0) {
    report_top(L);
    return false;
  }
  int nargs = argc - script_index - 1;
  luaL_checkstack(L, nargs, "too many arguments to script");
  for (int i = script_index + 1; i < argc; i++) lua_pushstring(L, argv[i]);
  return run_protected(L, nargs);
}

static bool run_stdin(lua_State *L) {
  if (luaL_loadfile(L, nullptr) != 0) {
    report_top(L);
    return false;
  }
  return run_protected(L, 0);
}

static bool run_string(lua_State *L, const char *code) {
  if (luaL_loadbuffer(L, code, strlen(code), "=(command line)") != 0) {
    report_top(L);
    return false;
  }
  return run_protected(L, 0);
}

// ---- listing and dumping ----------------------------------------------------------

static bool list_file(lua_State *L, const char *file) {
  if (luaL_loadfile(L, file) != 0) {
    report_top(L);
    return false;
  }
  quill_print_listing(L, stdout);
  return true;
}

static int write_to_file(lua_State *L, const void *p, size_t sz, void *ud) {
  (void)L;
  return fwrite(p, 1, sz, static_cast<FILE *>(ud)) == sz ? 0 : 1;
}

static bool dump_file(lua_State *L, const char *out_name, const char *file) {
  if (luaL_loadfile(L, file) != 0) {
    report_top(L);
    return false;
  }
  FILE *out = fopen(out_name, "wb");
  if (out == nullptr) {
    lua_pushfstring(L, "cannot open %s for writing", out_name);
    report_top(L);
    return false;
  }
  bool written = lua_dump(L, write_to_file, out) == 0;
  if (fclose(out) != 0) written = false;
  if (!written) {
    lua_pushfstring(L, "cannot write %s", out_name);
    report_top(L);
  }
  return written;
}

// ---- entry ------------------------------------------------------------------------

static bool stdin_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdin)) != 0;
#else
  return isatty(0) != 0;
#endif
}

// Windows opens standard input in text mode, which would turn CR LF pairs of a binary
// chunk into LF and end the input at the first byte 26; a redirected input is read
// unchanged, as on other systems (the lexer takes CR LF as one line break). A console
// keeps text mode, where Ctrl+Z ends the input.
static void read_stdin_unchanged() {
#ifdef _WIN32
  if (!stdin_is_terminal()) _setmode(_fileno(stdin), _O_BINARY);
#endif
}

struct Invocation {
  int argc;
  char **argv;
  bool ok;
};

static int run_invocation(lua_State *L) {
  Invocation *inv = static_cast<Invocation *>(lua_touserdata(L, 1));
  int argc = inv->argc;
  char **argv = inv->argv;
  int first = 1; // the first argument after the runner's options
  const char *collector = getenv("QUILL_COLLECTOR");
  bool generational = collector != nullptr && strcmp(collector, "generational") == 0;
  if (generational) lua_gc(L, LUA_GCGEN, 0);
  if (argc >= 2 && strcmp(argv[1], "--gc-stress") == 0) {
    // The generational mode keeps its pause, so that majors come at their usual
    // growth between the minors of every check.
    if (!generational) lua_gc(L, LUA_GCSETPAUSE, 0);
    lua_gc(L, LUA_GCSETSTEPMUL, 0);
    first = 2;
  }
  open_libraries(L);
  int rest = argc - first;
  const char *option = rest > 0 ? argv[first] : "";
  inv->ok = true;
  if (rest == 0) {
    if (stdin_is_terminal()) run_repl(L);
    else inv->ok = run_stdin(L);
  } else if (strcmp(option, "--version") == 0 && rest == 1) {
    printf("Quillfane quill %s (a dialect of %s)\n", QUILL_VERSION, LUA_VERSION);
  } else if (strcmp(option, "-i") == 0) {
    if (rest > 1) inv->ok = run_file(L, argv, first + 1, argc);
    if (inv->ok) run_repl(L);
  } else if (strcmp(option, "-e") == 0 && rest == 2) {
    inv->ok = run_string(L, argv[first + 1]);
  } else if (strcmp(option, "-l") == 0 && rest == 2) {
    inv->ok = list_file(L, argv[first + 1]);
  } else if (strcmp(option, "-o") == 0 && rest == 3) {
    inv->ok = dump_file(L, argv[first + 1], argv[first + 2]);
  } else if (option[0] == '-' && option[1] != '\0') {
    fputs(usage_text, stderr);
    inv->ok = false;
  } else {
    inv->ok = run_file(L, argv, first, argc);
  }
  return 0;
}

int main(int argc, char **argv) {
  read_stdin_unchanged();
  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    report("cannot create state: not enough memory");
    return 1;
  }
  Invocation inv = {argc, argv, false};
  if (lua_cpcall(L, run_invocation, &inv) != 0) {
    report_top(L);
    inv.ok = false;
  }
  lua_close(L);
  fflush(stdout);
  return inv.ok ? 0 : 1;
}
