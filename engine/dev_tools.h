// engine/dev_tools.h — tools for the developer of a game: the traceback of a failing
// script, the error screen, the reload and screenshot keys of Config.lua's Debug
// table, and the screenshots that --screenshot asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quill.h"

struct SDL_Surface;
union SDL_Event;

// ---- tracebacks ---------------------------------------------------------------------

// Pushes the message handler for a protected call into a game state. On an error it
// notes the traceback of the failing thread (innermost first) for the fatal message
// and the error screen, and gives the error value back unchanged.
void push_traceback_handler(lua_State *L);

// Names the hook the host is calling into L (null between calls): the traceback ends
// at the hook's frame, which is shown as that hook ("GAME.Think") when it has no name.
void set_running_hook(lua_State *L, const char *hook);

// The traceback noted by the last error: "stack traceback:" and a line per level, each
// starting with a tab; empty when none was noted.
const std::string &noted_traceback(void);

// When the hook value at index cannot be called (developer mode only): the text that
// names it, "GAME.Think is missing (a nil value)". Else null.
const char *uncallable_hook_text(lua_State *L, int index, const char *hook);

// Ends the program for a script error: "LABEL: TEXT", and in developer mode
// (Debug.Traceback) the noted traceback on the following lines.
[[noreturn]] void fatal_script_error(const char *label, const char *text);

// ---- the error screen ---------------------------------------------------------------

// Where the error screen puts its text on a target of the given size.
struct ErrorScreenLayout {
  int dot;     // pixels per font dot
  int margin;  // pixels left free at every side
  int columns; // characters per line
  int rows;    // lines that fit
  int cell_w;  // pixels per character
  int cell_h;  // pixels per line
};
ErrorScreenLayout error_screen_layout(int width, int height);

// The lines the error screen shows: the message wrapped to columns characters (at a
// space where there is one), a blank line and the traceback (tabs as two spaces) when
// there is one, then the line that says how to close the screen.
std::vector<std::string> error_screen_lines(const char *message, const char *traceback, int columns);

// Draws the error screen for message and traceback on target (filling all of it).
void draw_error_screen(SDL_Surface *target, const char *message, const char *traceback);

// Whether the error screen waits for the player: not under the dummy video driver and
// not with a tick limit.
bool error_screen_waits(void);

// Waits until Escape or Enter is pressed or the window is closed (events pending
// before the call are dropped first).
void wait_for_dismissal(void);

// Registers the error screen as the host's error display (on Windows the message box
// stays, with the traceback added to its text).
void install_error_screen(void);

// ---- developer keys and screenshots -------------------------------------------------

// Takes a key event of Debug.ReloadKey or Debug.ScreenshotKey before the bindings see
// it (acting on the key-down). True when the event was taken. Escape is never taken.
bool take_developer_key(const SDL_Event *event);

// Closes both game states (finalisers run) and builds them again from the files on
// disk; the window, the sound device and the key bindings stay, music and noise stop.
void reload_game(void);

// Saves the window's picture as base/screenshot-NNNN.bmp (the next free number) and
// prints the name on standard output. Returns the name, or empty when it failed.
std::string save_window_screenshot(void);

// Whether --screenshot asked for the frame of tick.
bool screenshot_requested(uint32_t tick);

// After the frame of tick is drawn: saves the back buffer to every file --screenshot
// named for the tick. A file that cannot be written is fatal.
void save_requested_screenshots(uint32_t tick);
