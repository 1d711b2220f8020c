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

// ---- watching the scripts: stop signals and the time limit -------------------------

// Installs the stop-signal handler and the script alarm. A stop signal that arrives
// while a script runs interrupts it (every state is armed through quill_interrupt, and
// the program ends with "Client: interrupted" or "Server: interrupted"); one that
// arrives between scripts asks the main loop to quit (stop_requested). With
// Debug.ScriptTimeLimit a hook call or start-up script that runs longer is ended
// ("Client: Think ran longer than 10 s").
void watch_scripts(void);

// True once a stop signal arrived: the main loop quits cleanly at its next check.
bool stop_requested(void);

// The main loop begins: from now on a stop signal that meets a running script gives it
// half a second to finish (a second signal ends it at once), and the steps left in
// that tick are skipped, so the game quits as from the close button.
void watch_main_loop(void);

// The main loop has ended: the steps that follow (a server's goodbyes) run whatever
// stopped it, and a stop signal that meets one of them ends it at once.
void watch_wind_down(void);

// Shutdown: no more alarms, the states disarmed so that their finalisers run; a stop
// signal from now on ends the process at once.
void stop_watching_scripts(void);

// Runs body (a native function; ud is its only argument, a light userdata) as a
// protected call into L, watched by the stop signals and the time limit; what names
// the script for the time limit's message. Returns the status of lua_cpcall.
int call_script(lua_State *L, const char *what, lua_CFunction body, void *ud);

// Whether the states were interrupted (stop signal or time limit); the error that
// then reaches the host says less than script_failure_text.
bool script_was_interrupted(void);

// "Client" or "Server": the label of the state L belongs to, for fatal messages.
const char *state_label(lua_State *L);

// What a failed script in L reports after its label: the interruption's reason, else
// the error value on top of L as text.
const char *script_failure_text(lua_State *L);
