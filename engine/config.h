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
