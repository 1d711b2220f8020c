// engine/game_host.cpp — creating the two game states, include and the confined
// loadfile and dofile, and the hooks.
//
// Every hook is called as a protected call without a message handler; an error in
// any of them ends the program with the state's label and the error text. The game
// table is the value GAME had after "init.lua", kept in the registry under "GAME":
// replacing the global later changes nothing, changing the table's fields does.
#include "game_host.h"

#include <SDL.h>

#include <string>

#include "audio.h"
#include "input.h"
#include "quill_aux.h"
#include "lib_file.h"
#include "lib_pixelmap.h"
#include "lib_surface.h"
#include "quill_libs.h"
#include "host.h"
#include "net_messages.h"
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

const char *state_label(lua_State *L) {
  return states.client_registry && registry_of(L) == states.client_registry ? "Client" : "Server";
}

// The error value on top of L as text for a fatal message.
static const char *error_text(lua_State *L) {
  const char *text = lua_tostring(L, -1);
  return text ? text : "(error object is not a string)";
}

// Calls the function below nargs arguments; an error ends the program.
static void call_hook(lua_State *L, int nargs) {
  if (lua_pcall(L, nargs, 0, 0) != 0) fatal_error("%s: %s", state_label(L), error_text(L));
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

  if (load_game_script(L, name, length) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0)
    fatal_error("%s: %s", state_label(L), error_text(L));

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

static lua_State *create_state(bool is_client) {
  lua_State *L = luaL_newstate();
  if (!L) fatal_error("%s: not enough memory\n", is_client ? "Client" : "Server");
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
  // The base library's file loaders would read any file the player can.
  lua_register(L, "loadfile", confined_loadfile);
  lua_register(L, "dofile", confined_dofile);
  open_sandboxed_libraries(L);

  if (is_client) {
    lua_newtable(L);
    lua_setglobal(L, "input");
    set_button_table(L);
  }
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

// Runs include("init.lua"), registers GAME and calls its Init.
static void run_entry_script(lua_State *L, bool is_client) {
  lua_pushcfunction(L, include_file);
  lua_pushliteral(L, "init.lua");
  lua_call(L, 1, LUA_MULTRET);
  lua_settop(L, 0);

  lua_getglobal(L, "GAME");
  if (is_client && lua_istable(L, 1)) {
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
    call_hook(L, 1);
  }
  lua_settop(L, 0);
}

void start_game_states(void) {
  run_entry_script(create_state(true), true);
  create_state(false);
  deliver_pending_messages();
  run_entry_script(states.server, false);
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

void fill_client_input(void) {
  lua_State *L = states.client;
  if (!L) return;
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
  }
  lua_pop(L, 1);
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
      call_hook(L, 2);
    } else {
      lua_getfield(L, -1, "uid");
      lua_getfield(L, -2, "msg");
      lua_remove(L, -3);
      call_hook(L, 3);
    }
  }
  lua_pop(L, 1);
}

void run_state_tick(lua_State *L) {
  if (!L) return;
  int base = lua_gettop(L);
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  int game = lua_gettop(L);
  if (lua_istable(L, game)) {
    // The fresh queue goes in before delivery: a state's own hooks only send to the
    // other state, but a finaliser of the other state, run by a reply that a hook
    // sends, may queue a message here meanwhile; it then waits for the next tick.
    lua_getfield(L, LUA_REGISTRYINDEX, "NetRecv");
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "NetRecv");
    deliver_queue(L, game, game + 1);
    lua_pop(L, 1);

    lua_getfield(L, game, "Think");
    lua_pushvalue(L, game);
    call_hook(L, 1);
  }
  lua_settop(L, base);
  // With Collector = "incremental" the collector's own steps, paid for by the tick's
  // allocations, do the work; otherwise every tick ends with a full collection.
  if (!(host.flags & HOST_INCREMENTAL_GC)) lua_gc(L, LUA_GCCOLLECT, 0);
}

void draw_client(void) {
  lua_State *L = states.client;
  if (!L) return;
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "Draw");
    lua_pushvalue(L, -2);
    lua_getfield(L, LUA_REGISTRYINDEX, "screen");
    call_hook(L, 2);
  }
  lua_pop(L, 1);
}

void publish_fps(float fps) {
  lua_State *L = states.client;
  if (!L) return;
  lua_pushnumber(L, fps);
  lua_setglobal(L, "FPS");
}
