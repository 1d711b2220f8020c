// engine/config.h — reading the player's settings from "Config.lua".
#pragma once

#include <cstdint>

// Runs "Config.lua" from the working directory in a configuration state of its own
// (no libraries; globals BTN, KEY, Joystick) and copies ModPath, Render, Wii and
// Keyboard into the host settings and the binding list. A file that cannot be
// loaded or run is fatal, and so is a ModPath that is no folder inside the game's
// folder (empty, absolute, navigating, the game's folder itself, a link out); a
// non-number where an integer is needed ends the process through the state's panic
// path. Net (multiplayer) goes into net_settings; a wrong Net value is fatal.
void read_configuration(void);

// One entry of the key table given to "Config.lua" as KEY.
struct KeyName {
  uint32_t code;    // the media library's key symbol number; 0 ends the table
  const char *name; // name as the scripts write it (several names may share a code)
};
extern const KeyName key_names[];

// Settings of the optional table Debug of "Config.lua", for developers of a game;
// without it every one is off.
struct DebugSettings {
  double script_time_limit; // Debug.ScriptTimeLimit: seconds a hook call or start-up
                            // script may run before it is ended; 0 for no limit
  bool traceback;          // Debug.Traceback: a script error's fatal message is followed
                           // by its traceback, and a missing hook is named (developer mode)
  int32_t reload_key;      // Debug.ReloadKey: key that rebuilds both game states; 0 for none
  int32_t screenshot_key;  // Debug.ScreenshotKey: key that saves base/screenshot-NNNN.bmp; 0 for none
};
extern DebugSettings debug_settings;
