// engine/game_host.h — the client and server script states: their libraries, the
// entry script "init.lua", the game table GAME and its hooks.
#pragma once

#include "quill.h"

// An engine library opened into a new state; is_client tells which state it is.
struct EngineLibrary {
  const char *name;                            // for reading only
  void (*open)(lua_State *L, bool is_client);  // leaves the stack as it found it
};

// Creates the client state and runs its "init.lua" and Init, then the same for the
// server state. Any error is fatal, labelled "Client" or "Server". A joined client
// has no server state and a dedicated server no client state (net_transport.h).
void start_game_states(void);

// Closes the client state, then the server state (those that exist), and forgets both.
void close_game_states(void);

// The states, or null before creation and after closing.
lua_State *client_state(void);
lua_State *server_state(void);

// "Client" for any thread of the client state, else "Server".
const char *state_label(lua_State *L);

// Writes the button state into the client's global input table (if it is a table).
void fill_client_input(void);

// One state's tick: queued messages to NetRecv, a fresh queue, Think, then a full
// collection (also when there is no game table). A null state does nothing.
void run_state_tick(lua_State *L);

// Calls the client's Draw hook with the registry's "screen" object.
void draw_client(void);

// Calls the registered game table's optional hook GAME:name(argument) in L, the
// argument a number or, when text is not null, that text (Join, Leave: the uid;
// Disconnected: the reason). False, and nothing called, when there is no game table
// or the hook is nil; an error in it is fatal, as in every hook.
bool call_optional_hook(lua_State *L, const char *name, int number, const char *text);

// Sets the client's global FPS.
void publish_fps(float fps);
