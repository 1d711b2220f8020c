// engine/game_host.cpp — creating the two game states, include, require and the
// confined loadfile and dofile, the hooks, and the watch over running scripts (stop
// signals, time limit).
//
// Every access of the host to script values — the hooks, the game table and its
// Title, FPS, input, the per-tick collection — runs inside one protected call per
// host step, without a message handler, because any of them can run a metamethod or
// a finaliser; an error ends the program with the state's label and the error text.
// The game table is the value GAME had after "init.lua", kept in the registry under
// "GAME": replacing the global later changes nothing, changing the table's fields
// does.
#include "game_host.h"

#include <SDL.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio.h"
#include "config.h"
#include "dev_tools.h"
#include "input.h"
#include "quill_aux.h"
#include "lib_file.h"
#include "lib_pixelmap.h"
#include "lib_surface.h"
#include "quill_libs.h"
#include "host.h"
#include "net_messages.h"
#include "net_transport.h"
#include "platform.h"
#include "replay.h"
#include "resource_lookup.h"

// The two game states the host owns from start-up to shutdown.
struct GameStates {
  lua_State *client;           // owns the screen, the sound and the input; or null
  lua_State *server;           // runs the game rules; or null
  const void *client_registry; // the client's registry table, shared by all its threads
};
static GameStates states = {nullptr, nullptr, nullptr};

// Engine libraries opened in both states right after the language's own (the file
// library and its "FILE*" metatable join here).
static const EngineLibrary shared_libraries[] = {
    {"io", open_file_library},
    {nullptr, nullptr},
};

// Engine libraries of the client only, opened after include, in this order: the
// surface library with "SDL_Surface" and "screen", "PixelMap", then snd.
static const EngineLibrary client_libraries[] = {
    {"pbm", open_surface_library},
    {"SDL_Surface", open_surface_metatable},
    {"screen", open_screen_object},
    {"PixelMap", open_pixelmap_metatable},
    {"snd", open_sound_library},
    {nullptr, nullptr},
};

static const lua_CFunction language_libraries[] = {
    luaopen_base, luaopen_table, luaopen_string, luaopen_math,
};

lua_State *client_state(void) { return states.client; }
lua_State *server_state(void) { return states.server; }

static const void *registry_of(lua_State *L) {
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  const void *registry = lua_topointer(L, -1);
  lua_pop(L, 1);
  return registry;
}

// "Client" for any thread of the client state, else "Server".
const char *state_label(lua_State *L) {
  return states.client_registry && registry_of(L) == states.client_registry ? "Client" : "Server";
}

// ---- the watch over running scripts -------------------------------------------------

enum InterruptReason { NOT_INTERRUPTED = 0, STOP_SIGNAL = 1, TIME_LIMIT = 2 };

// What the signal handlers need to know. The main thread writes it around every call
// into a state; the handlers read it, so every field is volatile and written in an
// order that leaves it consistent at each instruction.
struct ScriptWatch {
  lua_State *volatile entered;          // the state the host called into, or null
  const char *volatile what;            // the hook or script being run, for messages
  volatile sig_atomic_t in_script;      // 1 while entered runs
  volatile sig_atomic_t reason;         // an InterruptReason once the states are armed
  volatile sig_atomic_t stop_pending;   // a stop signal came while no script ran
  volatile sig_atomic_t closing;        // shutdown has begun
  volatile sig_atomic_t looping;        // the main loop runs: a stop lets a script finish
  const char *timed_out;                // what was running when the time limit ran out
  bool grace_started;                   // a script was given the stop grace (main thread only)
  uint32_t grace_since;                 // the clock when that grace began
};
static ScriptWatch watch = {nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, false, 0};

// How long a script that a stop signal meets in the main loop may still run: a tick's
// work ends well inside it and the game quits as from the close button (a server says
// goodbye to its clients); a script that loops is interrupted when it is over.
static const uint32_t STOP_GRACE_MILLIS = 500;

// Raised at the next instruction of every armed thread. The host reports its own
// reason whatever error finally reaches it, so the text here only has to be short.
static void raise_interrupted(lua_State *L, lua_Debug *) {
  lua_pushliteral(L, "interrupted");
  lua_error(L);
}

// Signal context: arms every state that can be running.
static void interrupt_states(InterruptReason reason) {
  if (!watch.reason) watch.reason = reason;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (lua_State *L = watch.entered) quill_interrupt(L, raise_interrupted);
  if (lua_State *L = states.client) quill_interrupt(L, raise_interrupted);
  if (lua_State *L = states.server) quill_interrupt(L, raise_interrupted);
}

// The interrupt of a script met by a stop signal in the main loop, run on the main
// thread before each instruction: the script goes on until the grace is over.
static void raise_after_grace(lua_State *L, lua_Debug *ar) {
  uint32_t now = SDL_GetTicks();
  if (!watch.grace_started) {
    watch.grace_started = true;
    watch.grace_since = now;
  }
  if (now - watch.grace_since < STOP_GRACE_MILLIS) return;
  if (!watch.reason) watch.reason = STOP_SIGNAL;
  raise_interrupted(L, ar);
}

static void on_stop_signal(void) {
  if (watch.closing) {
    // A finaliser of a closing state may be what loops; the states are going anyway.
    exit_from_signal("interrupted while shutting down\n");
  }
  bool again = watch.stop_pending;
  watch.stop_pending = 1;
  if (!watch.in_script) return;
  if (watch.looping && !again) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (lua_State *L = watch.entered) quill_interrupt(L, raise_after_grace);
  } else {
    interrupt_states(STOP_SIGNAL);
  }
}

static void on_time_limit(void) {
  if (watch.closing || !watch.in_script) return;
  if (!watch.reason) watch.timed_out = watch.what;
  interrupt_states(TIME_LIMIT);
}

void watch_scripts(void) {
  install_stop_handler(on_stop_signal);
  install_script_alarm(on_time_limit);
}

bool stop_requested(void) { return watch.stop_pending != 0; }

void watch_main_loop(void) { watch.looping = 1; }

void watch_wind_down(void) {
  watch.looping = 0;
  watch.stop_pending = 0;
}

void stop_watching_scripts(void) {
  watch.closing = 1;
  stop_script_alarm();
  if (states.client) quill_interrupt(states.client, nullptr);
  if (states.server) quill_interrupt(states.server, nullptr);
}

bool script_was_interrupted(void) { return watch.reason != NOT_INTERRUPTED; }

// A new hook call or script starts inside the current host step: it gets the whole
// time limit and its name.
static void watch_as(const char *what) {
  watch.what = what;
  if (debug_settings.script_time_limit > 0) start_script_alarm(debug_settings.script_time_limit);
}

int call_script(lua_State *L, const char *what, lua_CFunction body, void *ud) {
  watch.entered = L;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  watch.in_script = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (watch.stop_pending) {
    // In the main loop the rest of the tick is skipped and the loop ends; a stop that
    // came during start-up still ends the step that starts now.
    if (watch.looping) {
      watch.in_script = 0;
      watch.entered = nullptr;
      return 0;
    }
    interrupt_states(STOP_SIGNAL);
  }
  watch_as(what);
  int status = lua_cpcall(L, body, ud);
  watch.in_script = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (debug_settings.script_time_limit > 0) stop_script_alarm();
  // A script that finished within its grace is not interrupted afterwards.
  if (status == 0 && watch.stop_pending && !watch.reason) quill_interrupt(L, nullptr);
  watch.entered = nullptr;
  return status;
}

const char *script_failure_text(lua_State *L) {
  if (watch.reason == STOP_SIGNAL) return "interrupted";
  if (watch.reason == TIME_LIMIT) {
    static char text[160];
    snprintf(text, sizeof text, "%s ran longer than %g s", watch.timed_out ? watch.timed_out : "a script",
             debug_settings.script_time_limit);
    return text;
  }
  const char *text = lua_tostring(L, -1);
  return text ? text : "(error object is not a string)";
}

// Runs one host step in L; any error ends the program with the state's label (and,
// in developer mode, the traceback noted where the error was raised).
static void run_step(lua_State *L, const char *what, lua_CFunction body, void *ud = nullptr) {
  if (call_script(L, what, body, ud) != 0) fatal_script_error(state_label(L), script_failure_text(L));
}

// Inside a host step: calls the hook below nargs arguments. Its message handler only
// notes the traceback, so the error that then ends the step is the hook's own.
static void call_hook(lua_State *L, const char *hook, int nargs) {
  int function = lua_gettop(L) - nargs;
  if (const char *text = uncallable_hook_text(L, function, hook)) {
    lua_pushstring(L, text);
    lua_error(L);
  }
  push_traceback_handler(L);
  lua_insert(L, function);
  watch_as(hook);
  set_running_hook(L, hook);
  int status = lua_pcall(L, nargs, 0, function);
  set_running_hook(L, nullptr);
  if (status != 0) lua_error(L);
  lua_remove(L, function);
}

// Loads a game script by the name a game gives it, along the search path, with the
// file loader: the status, with the chunk or the message on top. include and require
// both load through here, so both follow the same lookup and read rules.
// A name the read rule refuses gives LUA_ERRFILE with "cannot open NAME: REASON".
static int load_game_script(lua_State *L, const char *name, size_t length) {
  const char *refusal;
  const char *found = find_script_file(name, length, &refusal);
  if (!found) {
    lua_pushfstring(L, "cannot open %s: %s", name, refusal);
    return LUA_ERRFILE;
  }
  // The lookup's buffer belongs to its next call, and the loader's first allocation
  // may run a finaliser that includes another file: keep a copy of our own.
  std::string path = found;
  return luaL_loadfile(L, path.c_str());
}

// include(name): runs a file found through the search path once per name when it
// returns a first result, caching that result under "include:<name>".
static int include_file(lua_State *L) {
  size_t length;
  const char *name = luaL_checklstring(L, 1, &length);
  // Refused before the cache: a zero byte would make the key another name's.
  const char *refusal;
  if (!find_script_file(name, length, &refusal))
    fatal_error("%s: cannot open %s: %s", state_label(L), name, refusal);
  lua_settop(L, 1);
  lua_pushfstring(L, "include:%s", name);
  lua_pushvalue(L, 2);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, 3)) return 1;
  lua_pop(L, 1);

  push_traceback_handler(L);
  if (load_game_script(L, name, length) != 0 || lua_pcall(L, 0, LUA_MULTRET, 3) != 0)
    fatal_script_error(state_label(L), script_failure_text(L));
  lua_remove(L, 3);

  int results = lua_gettop(L) - 2;
  lua_pushvalue(L, 2);
  if (results > 0) lua_pushvalue(L, 3);
  else lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return results;
}

// Loads the file a game state's loadfile or dofile names (argument 1, or standard
// input for none) as the base library does, relative to the working directory and
// without the search path, but only where the path rule lets a script read. Pushes
// the chunk, or the loader's message; returns the loader's status.
static int load_confined_file(lua_State *L) {
  size_t length = 0;
  const char *name = luaL_optlstring(L, 1, nullptr, &length);
  const char *refusal = name ? read_refusal(name, length) : nullptr;
  if (!refusal) return luaL_loadfile(L, name);
  lua_pushfstring(L, "cannot open %s: %s", name, refusal);
  return LUA_ERRFILE;
}

// loadfile(name): the chunk, or nil and the message.
static int confined_loadfile(lua_State *L) {
  if (load_confined_file(L) == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

// dofile(name): every result of the chunk; a load error is raised.
static int confined_dofile(lua_State *L) {
  lua_settop(L, 1);
  if (load_confined_file(L) != 0) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// require's searcher in a game: the module "a.b" is the game file "a/b.lua", loaded
// as include loads it. Returns the chunk, or the places searched when no file opens;
// a file that opens and does not compile is an error naming the module.
static int search_game_files(lua_State *L) {
  const char *module = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  luaL_gsub(L, module, ".", "/");
  lua_pushliteral(L, ".lua");
  lua_concat(L, 2);
  size_t length;
  const char *file = lua_tolstring(L, 2, &length);
  // A module name that would leave the game's folder is refused outright, as include
  // refuses it, rather than reported as a file not found.
  if (path_navigates(file, length))
    return luaL_error(L, "module '%s' names no file inside the game's folder: %s", module, NAVIGATION_ERROR);
  int status = load_game_script(L, file, length);
  if (status == 0) return 1;
  if (status != LUA_ERRFILE)
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", module, file, lua_tostring(L, -1));
  const char *folders[DATA_FOLDER_LIMIT];
  int count = data_search_folders(folders);
  for (int i = 0; i < count; i++) lua_pushfstring(L, "\n\tno file '%s/%s'", folders[i], file);
  lua_pushfstring(L, "\n\tno file '%s'", file);
  lua_concat(L, count + 1);
  return 1;
}

// The language libraries' safe parts: modules through the search path, the clock and
// the date, and the debug functions that only read.
static void open_sandboxed_libraries(lua_State *L) {
  quill_open_require(L, search_game_files);
  lua_settop(L, 0);
  lua_pushcfunction(L, quill_open_os_clock);
  lua_call(L, 0, 0);
  lua_pushcfunction(L, quill_open_debug_inspect);
  lua_call(L, 0, 0);
}

static void open_engine_libraries(lua_State *L, const EngineLibrary *list, bool is_client) {
  for (const EngineLibrary *library = list; library->open; library++) {
    library->open(L, is_client);
    lua_settop(L, 0);
  }
}

static void set_button_table(lua_State *L) {
  lua_createtable(L, 0, BUTTON_COUNT);
  for (int i = 0; i < BUTTON_COUNT; i++) {
    lua_pushinteger(L, i);
    lua_setfield(L, -2, button_names[i]);
  }
  lua_setglobal(L, "BTN");
}

static void fill_mouse_table(lua_State *L);

static lua_State *create_state(bool is_client) {
  lua_State *L = luaL_newstate();
  if (!L) fatal_error("%s: not enough memory\n", is_client ? "Client" : "Server");
  if (host.flags & HOST_GENERATIONAL_GC) lua_gc(L, LUA_GCGEN, 1);  // majors in steps: short ticks
  if (is_client) {
    states.client = L;
    states.client_registry = registry_of(L);
  } else {
    states.server = L;
  }

  for (lua_CFunction open : language_libraries) {
    lua_pushcfunction(L, open);
    lua_call(L, 0, 0);
  }
  lua_settop(L, 0);
  open_replay_random(L, is_client);
  // The base library's file loaders would read any file the player can.
  lua_register(L, "loadfile", confined_loadfile);
  lua_register(L, "dofile", confined_dofile);
  open_sandboxed_libraries(L);

  if (is_client) {
    lua_newtable(L);
    // input.mouse exists from the start, so filling it each tick allocates nothing.
    fill_mouse_table(L);
    lua_setglobal(L, "input");
  }
  // The server's rules name buttons too (the client's messages carry their bits).
  set_button_table(L);
  open_engine_libraries(L, shared_libraries, is_client);
  open_net_library(L, is_client);

  lua_pushboolean(L, is_client);
  lua_setglobal(L, "CLIENT");
  lua_pushboolean(L, !is_client);
  lua_setglobal(L, "SERVER");
  lua_pushcfunction(L, include_file);
  lua_setglobal(L, "include");

  if (is_client) open_engine_libraries(L, client_libraries, is_client);

  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "NetRecv");
  return L;
}

// Runs include("init.lua"), registers GAME and calls its Init (a host step).
static int run_entry_script(lua_State *L) {
  bool is_client = L == states.client;
  lua_settop(L, 0);
  watch_as("init.lua");
  lua_pushcfunction(L, include_file);
  lua_pushliteral(L, "init.lua");
  lua_call(L, 1, LUA_MULTRET);
  lua_settop(L, 0);

  lua_getglobal(L, "GAME");
  if (is_client && lua_istable(L, 1)) {
    watch_as("Title");
    lua_getfield(L, 1, "Title");
    int type = lua_type(L, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) SDL_WM_SetCaption(lua_tostring(L, -1), nullptr);
    lua_pop(L, 1);
  }
  lua_pushvalue(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, "GAME");
  if (lua_istable(L, 1)) {
    lua_getfield(L, 1, "Init");
    lua_pushvalue(L, 1);
    call_hook(L, "Init", 1);
  }
  return 0;
}

void start_game_states(void) {
  if (net_runs_client()) run_step(create_state(true), "init.lua", run_entry_script);
  if (!net_runs_server()) return;
  create_state(false);
  deliver_pending_messages();
  run_step(states.server, "init.lua", run_entry_script);
}

void close_game_states(void) {
  if (states.client) {
    lua_State *L = states.client;
    states.client = nullptr;
    // Kept while it closes: a finaliser's fatal error is still the client's.
    lua_close(L);
    states.client_registry = nullptr;
  }
  if (states.server) {
    lua_State *L = states.server;
    states.server = nullptr;
    lua_close(L);
  }
}

// input.mouse, in the input table on top of the stack: the position in screen units
// and the masks of the mouse buttons, as the buttons' masks are given. The table is
// kept from tick to tick unless a script put something else there.
static void fill_mouse_table(lua_State *L) {
  // Raw accesses: a script's metatable on these tables runs no code here.
  lua_pushliteral(L, "mouse");
  lua_rawget(L, -2);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 5);
    lua_pushliteral(L, "mouse");
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  const struct {
    const char *name;
    double value;
  } fields[] = {{"x", mouse.x}, {"y", mouse.y}, {"buttons", (double)mouse.held},
                {"btn_start", (double)mouse.pressed}, {"btn_end", (double)mouse.released}};
  for (const auto &field : fields) {
    lua_pushstring(L, field.name);
    lua_pushnumber(L, field.value);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
}

static int fill_input_table(lua_State *L) {
  lua_getglobal(L, "input");
  if (lua_istable(L, -1)) {
    lua_pushinteger(L, buttons.held);
    lua_setfield(L, -2, "buttons");
    lua_pushinteger(L, buttons.pressed);
    lua_setfield(L, -2, "btn_start");
    lua_pushinteger(L, buttons.released);
    lua_setfield(L, -2, "btn_end");
    lua_createtable(L, BUTTON_COUNT - 1, 1);
    for (int i = 0; i < BUTTON_COUNT; i++) {
      lua_pushinteger(L, buttons.hold_ticks[i]);
      lua_rawseti(L, -2, i);
    }
    lua_setfield(L, -2, "btn_time");
    fill_mouse_table(L);
  }
  return 0;
}

void fill_client_input(void) {
  if (states.client) run_step(states.client, "input", fill_input_table);
}

// Hands every queued message to NetRecv(GAME, msg) in the client or
// NetRecv(GAME, uid, msg) in the server, in arrival order.
static void deliver_queue(lua_State *L, int game, int queue) {
  int n = (int)lua_objlen(L, queue);
  if (n <= 0) return;
  bool is_client = L == states.client;
  lua_getfield(L, game, "NetRecv");
  int hook = lua_gettop(L);
  for (int i = 1; i <= n; i++) {
    lua_pushvalue(L, hook);
    lua_pushvalue(L, game);
    lua_rawgeti(L, queue, i);
    if (is_client) {
      call_hook(L, "NetRecv", 2);
    } else {
      lua_getfield(L, -1, "uid");
      lua_getfield(L, -2, "msg");
      lua_remove(L, -3);
      call_hook(L, "NetRecv", 3);
    }
  }
  lua_pop(L, 1);
}

static int run_tick_step(lua_State *L) {
  lua_settop(L, 0);
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  int game = lua_gettop(L);
  if (lua_istable(L, game)) {
    // The fresh queue goes in before delivery: a state's own hooks only send to the
    // other state, but a finaliser of the other state, run by a reply that a hook
    // sends, may queue a message here meanwhile; it then waits for the next tick.
    watch_as("NetRecv");
    lua_getfield(L, LUA_REGISTRYINDEX, "NetRecv");
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "NetRecv");
    deliver_queue(L, game, game + 1);
    lua_pop(L, 1);

    watch_as("Think");
    lua_getfield(L, game, "Think");
    lua_pushvalue(L, game);
    call_hook(L, "Think", 1);
  }
  lua_settop(L, 0);
  // With Collector = "incremental" the collector's own steps, paid for by the tick's
  // allocations, do the work; with "generational" the tick ends with a minor
  // collection (a major one when the heap has grown enough), which frees the tick's
  // young garbage; otherwise every tick ends with a full collection.
  watch_as("a finaliser");
  if (host.flags & HOST_GENERATIONAL_GC) lua_gc(L, LUA_GCSTEP, 0);
  else if (!(host.flags & HOST_INCREMENTAL_GC)) lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

void run_state_tick(lua_State *L) {
  if (L) run_step(L, "Think", run_tick_step);
}

static int run_draw_step(lua_State *L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  if (lua_istable(L, -1)) {
    watch_as("Draw");
    lua_getfield(L, -1, "Draw");
    lua_pushvalue(L, -2);
    lua_getfield(L, LUA_REGISTRYINDEX, "screen");
    call_hook(L, "Draw", 2);
  }
  return 0;
}

void draw_client(void) {
  if (states.client) run_step(states.client, "Draw", run_draw_step);
}

static int set_fps_global(lua_State *L) {
  lua_pushnumber(L, *(float *)lua_touserdata(L, 1));
  lua_setglobal(L, "FPS");
  return 0;
}

// An optional hook's call, as a host step: what to call it with, and whether it was.
struct OptionalHook {
  const char *name;
  int number;
  const char *text;
  bool called;
};

static int run_optional_hook(lua_State *L) {
  OptionalHook *hook = static_cast<OptionalHook *>(lua_touserdata(L, 1));
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  if (!lua_istable(L, -1)) return 0;
  lua_getfield(L, -1, hook->name);
  if (lua_isnil(L, -1)) return 0;
  lua_pushvalue(L, -2);
  if (hook->text) lua_pushstring(L, hook->text);
  else lua_pushinteger(L, hook->number);
  hook->called = true;
  call_hook(L, hook->name, 2);
  return 0;
}

bool call_optional_hook(lua_State *L, const char *name, int number, const char *text) {
  OptionalHook hook = {name, number, text, false};
  run_step(L, name, run_optional_hook, &hook);
  return hook.called;
}

void publish_fps(float fps) {
  if (states.client) run_step(states.client, "FPS", set_fps_global, &fps);
}
