// engine/config.cpp — the configuration script and the settings read from it.
//
// "Config.lua" runs in a short-lived state that has only the language itself and the
// three lookup tables, so a configuration cannot do anything but set globals. Values
// of the wrong type are skipped; where an integer is required, the auxiliary
// library's check raises outside any protected call and the panic path ends the run.
// A ModPath that is empty, absolute or leads out of the game's folder is fatal.
#include "config.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "game_host.h"
#include "input.h"
#include "host.h"
#include "net_transport.h"
#include "quill.h"
#include "quill_aux.h"
#include "resource_lookup.h"

const KeyName key_names[] = {
    {8, "BACKSPACE"}, {9, "TAB"}, {12, "CLR"}, {12, "CLEAR"}, {13, "ENTER"}, {13, "RETURN"},
    {19, "PAUSE"}, {27, "ESC"}, {27, "ESCAPE"}, {32, "SPACE"}, {32, "SPACEBAR"},
    {33, "EXCLAIM"}, {33, "EXCLAMATION"}, {33, "!"},
    {34, "QUOTEDBL"}, {34, "DOUBLEQUOTE"}, {34, "\""},
    {35, "HASH"}, {36, "DOLLAR"}, {36, "$"},
    {38, "AMP"}, {38, "AMPERSAND"}, {38, "ET"}, {38, "&"},
    {39, "QUOTE"}, {39, "SINGLEQUOTE"}, {39, "'"},
    {40, "LEFTPAREN"}, {40, "OPENPAREN"}, {40, "("},
    {41, "RIGHTPAREN"}, {41, "CLOSEPAREN"}, {41, ")"},
    {42, "ASTERISK"}, {42, "*"}, {43, "PLUS"}, {43, "+"}, {44, "COMMA"}, {44, ","},
    {45, "MINUS"}, {45, "-"}, {46, "PERIOD"}, {46, "."},
    {47, "SLASH"}, {47, "FORWARDSLASH"}, {47, "/"},
    {48, "0"}, {49, "1"}, {50, "2"}, {51, "3"}, {52, "4"},
    {53, "5"}, {54, "6"}, {55, "7"}, {56, "8"}, {57, "9"},
    {58, "COLON"}, {58, ":"}, {59, "SEMICOLON"}, {59, ";"},
    {60, "LESS"}, {60, "LESSTHAN"}, {60, "<"}, {61, "EQUALS"}, {61, "EQUAL"}, {61, "="},
    {62, "GREATER"}, {62, "GREATERTHAN"}, {62, ">"},
    {63, "QUESTION"}, {63, "QUESTIONMARK"}, {63, "?"}, {64, "AT"}, {64, "@"},
    {91, "LEFTBRACKET"}, {91, "OPENBRACKET"}, {91, "["}, {92, "BACKSLASH"}, {92, "\\"},
    {93, "RIGHTBRACKET"}, {93, "CLOSEBRACKET"}, {93, "]"}, {94, "CARET"}, {94, "^"},
    {95, "UNDERSCORE"}, {95, "_"}, {96, "BACKQUOTE"}, {96, "`"},
    {97, "A"}, {98, "B"}, {99, "C"}, {100, "D"}, {101, "E"}, {102, "F"}, {103, "G"},
    {104, "H"}, {105, "I"}, {106, "J"}, {107, "K"}, {108, "L"}, {109, "M"}, {110, "N"},
    {111, "O"}, {112, "P"}, {113, "Q"}, {114, "R"}, {115, "S"}, {116, "T"}, {117, "U"},
    {118, "V"}, {119, "W"}, {120, "X"}, {121, "Y"}, {122, "Z"},
    {127, "DEL"}, {127, "DELETE"},
    {256, "KP0"}, {257, "KP1"}, {258, "KP2"}, {259, "KP3"}, {260, "KP4"},
    {261, "KP5"}, {262, "KP6"}, {263, "KP7"}, {264, "KP8"}, {265, "KP9"},
    {266, "KP_PERIOD"}, {266, "KP."}, {267, "KP_DIVIDE"}, {267, "KP/"},
    {268, "KP_MULTIPLY"}, {268, "KP*"}, {269, "KP_MINUS"}, {269, "KP-"},
    {270, "KP_PLUS"}, {270, "KP+"}, {271, "KP_ENTER"}, {272, "KP_EQUALS"}, {272, "KP="},
    {273, "UP"}, {274, "DOWN"}, {275, "RIGHT"}, {276, "LEFT"},
    {277, "INS"}, {277, "INSERT"}, {278, "HOME"}, {279, "END"},
    {280, "PGUP"}, {280, "PAGEUP"}, {281, "PGDN"}, {281, "PAGEDOWN"}, {281, "PGDOWN"},
    {282, "F1"}, {283, "F2"}, {284, "F3"}, {285, "F4"}, {286, "F5"}, {287, "F6"},
    {288, "F7"}, {289, "F8"}, {290, "F9"}, {291, "F10"}, {292, "F11"}, {293, "F12"},
    {294, "F13"}, {295, "F14"}, {296, "F15"},
    {300, "NUMLOCK"}, {301, "CAPSLOCK"}, {302, "SCROLLOCK"}, {302, "SCROLLLOCK"},
    {303, "RSHIFT"}, {303, "RIGHTSHIFT"}, {304, "LSHIFT"}, {304, "LEFTSHIFT"}, {304, "SHIFT"},
    {305, "RCTRL"}, {305, "RIGHTCTRL"}, {306, "LCTRL"}, {306, "LEFTCTRL"}, {306, "CTRL"},
    {307, "RALT"}, {307, "RIGHTALT"}, {308, "LALT"}, {308, "LEFTALT"}, {308, "ALT"},
    {309, "RMETA"}, {309, "RIGHTMETA"}, {310, "LMETA"}, {310, "LEFTMETA"}, {310, "META"},
    {311, "LSUPER"}, {311, "LEFTSUPER"}, {311, "SUPER"},
    {311, "LWINDOWS"}, {311, "LEFTWINDOWS"}, {311, "WINDOWS"},
    {312, "RSUPER"}, {312, "RIGHTSUPER"}, {312, "RWINDOWS"}, {312, "RIGHTWINDOWS"},
    {313, "MODE"}, {313, "ALTGR"}, {315, "HELP"}, {316, "PRINT"}, {317, "SYSREQ"},
    {318, "BREAK"}, {319, "MENU"}, {321, "EURO"}, {322, "UNDO"},
    {0, nullptr},
};

DebugSettings debug_settings = {0.0, false, 0, 0};

// KEY's __index, reached only by a name missing from the key table: the value stays
// nil ("KEY.F16 or 0" keeps working), but the name and where it was looked up are
// kept, so that a Keyboard entry failing there as "table index is nil" can say which
// name it was.
static std::string unknown_key;       // the last missing name looked up
static std::string unknown_key_where; // its position ("Config.lua:4: "), or empty

static int note_unknown_key(lua_State *L) {
  const char *name = lua_tostring(L, 2);
  luaL_where(L, 1);
  unknown_key_where = lua_tostring(L, -1);
  unknown_key = name ? name : "?";
  return 0;
}

// The message of a failed Config.lua, with the unknown key name added where a
// missing name made the nil index.
static std::string config_failure_text(const char *message) {
  std::string text = message;
  static const std::string nil_index = "table index is nil";
  if (!unknown_key_where.empty() && text.rfind(unknown_key_where, 0) == 0 &&
      text.size() >= nil_index.size() && text.compare(text.size() - nil_index.size(), nil_index.size(), nil_index) == 0)
    text += ": KEY has no key named '" + unknown_key + "'";
  return text;
}

static void set_lookup_tables(lua_State *L) {
  lua_createtable(L, 0, BUTTON_COUNT);
  for (int i = 0; i < BUTTON_COUNT; i++) {
    lua_pushnumber(L, i);
    lua_setfield(L, -2, button_names[i]);
  }
  lua_setglobal(L, "BTN");

  lua_newtable(L);
  for (const KeyName *k = key_names; k->code != 0; k++) {
    lua_pushnumber(L, k->code);
    lua_setfield(L, -2, k->name);
  }
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, note_unknown_key);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_setglobal(L, "KEY");

  lua_newtable(L);
  lua_setglobal(L, "Joystick");
}

static void read_render(lua_State *L, int render) {
  lua_getfield(L, render, "Resolution");
  if (lua_istable(L, -1)) {
    lua_rawgeti(L, -1, 1);
    // The height always follows from the width, so element 2 is never read.
    lua_Integer width = luaL_checkinteger(L, -1);
    host.scale = (uint8_t)(width / 640);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  lua_getfield(L, render, "Fullscreen");
  if (lua_toboolean(L, -1)) host.flags |= HOST_FULLSCREEN;
  lua_pop(L, 1);
  lua_getfield(L, render, "Cursor");
  if (lua_toboolean(L, -1)) set_system_cursor(true);
  lua_pop(L, 1);
}

static void read_wii(lua_State *L, int wii) {
  lua_getfield(L, wii, "Graphics");
  if (lua_toboolean(L, -1)) host.flags |= HOST_WII_GRAPHICS;
  lua_pop(L, 1);
  lua_getfield(L, wii, "Data");
  if (lua_toboolean(L, -1)) host.wii_data = true;
  lua_pop(L, 1);
}

// Keyboard = { [key code] = button or { button, button, ... }, ... }; a list ends at
// its first nil.
static void read_keyboard(lua_State *L, int keyboard) {
  lua_pushnil(L);
  while (lua_next(L, keyboard)) {
    int32_t key = (int32_t)luaL_checkinteger(L, -2);
    int value = lua_gettop(L);
    if (lua_istable(L, value)) {
      for (int i = 1;; i++) {
        lua_rawgeti(L, value, i);
        if (lua_isnil(L, -1)) {
          lua_pop(L, 1);
          break;
        }
        append_binding(key, (uint8_t)luaL_checkinteger(L, -1));
        lua_pop(L, 1);
      }
    } else {
      append_binding(key, (uint8_t)luaL_checkinteger(L, value));
    }
    lua_pop(L, 1);
  }
}

// ---- Joystick ----------------------------------------------------------------------
//
// Joystick = { [pad] = { Buttons = { [pad button] = button or { button, ... } },
//                        Axes = { [axis] = { negative button, positive button } },
//                        DeadZone = 8000, Hat = true or { up, down, left, right } } }
//
// Pads count from 1 in the order the media library reports them, pad buttons and
// axes from 0 as the library numbers them. A bad entry raises outside any protected
// call, as a bad Keyboard entry does, so the panic path ends the run with its text.

static const int DEFAULT_DEAD_ZONE = 8000;
static const char BUTTON_EXPECTED[] = "a button number 0 to 255";

// The whole number on top of the stack, which must lie in low .. high; otherwise the
// entry name (what it should be, and what it is) is reported.
static int32_t check_entry(lua_State *L, int low, int high, const char *name, const char *what) {
  int type = lua_type(L, -1);
  lua_Number value = lua_tonumber(L, -1);
  if (type != LUA_TNUMBER || !(value >= low && value <= high) || value != (lua_Number)(int32_t)value)
    luaL_error(L, "%s: %s expected, got %s", name, what, type == LUA_TNUMBER ? "a number out of range" : luaL_typename(L, -1));
  return (int32_t)value;
}

// The key of the pair being visited (just below its value) as check_entry reads it.
static int32_t check_key(lua_State *L, int low, int high, const char *name, const char *what) {
  lua_pushvalue(L, -2);
  int32_t key = check_entry(L, low, high, name, what);
  lua_pop(L, 1);
  return key;
}

static void bind_pad(int pad, PadInput input, int index, uint8_t direction, int button, int dead_zone) {
  append_pad_binding(PadBinding{(uint8_t)(pad - 1), (uint8_t)input, (uint8_t)index, direction, (uint8_t)button,
                                (int16_t)dead_zone, false});
}

static void read_pad_buttons(lua_State *L, int table, int pad) {
  char name[64];
  snprintf(name, sizeof name, "Joystick[%d].Buttons", pad);
  lua_pushnil(L);
  while (lua_next(L, table)) {
    int32_t pad_button = check_key(L, 0, 255, name, "pad button numbers 0 to 255 as keys");
    int value = lua_gettop(L);
    char entry[80];
    snprintf(entry, sizeof entry, "%s[%d]", name, (int)pad_button);
    if (lua_istable(L, value)) {
      for (int i = 1;; i++) {
        lua_rawgeti(L, value, i);
        if (lua_isnil(L, -1)) break;
        bind_pad(pad, PAD_BUTTON, pad_button, 0, check_entry(L, 0, 255, entry, BUTTON_EXPECTED), 0);
        lua_pop(L, 1);
      }
    } else {
      bind_pad(pad, PAD_BUTTON, pad_button, 0, check_entry(L, 0, 255, entry, BUTTON_EXPECTED), 0);
    }
    lua_settop(L, value - 1);
  }
}

static void read_pad_axes(lua_State *L, int table, int pad, int dead_zone) {
  char name[64];
  snprintf(name, sizeof name, "Joystick[%d].Axes", pad);
  lua_pushnil(L);
  while (lua_next(L, table)) {
    int32_t axis = check_key(L, 0, 255, name, "axis numbers 0 to 255 as keys");
    int value = lua_gettop(L);
    char entry[80];
    snprintf(entry, sizeof entry, "%s[%d]", name, (int)axis);
    if (!lua_istable(L, value))
      luaL_error(L, "%s: { negative button, positive button } expected, got %s", entry, luaL_typename(L, value));
    for (int side = 1; side <= 2; side++) {
      lua_rawgeti(L, value, side);
      if (!lua_isnil(L, -1))
        bind_pad(pad, side == 1 ? PAD_AXIS_NEGATIVE : PAD_AXIS_POSITIVE, axis, 0,
                 check_entry(L, 0, 255, entry, BUTTON_EXPECTED), dead_zone);
      lua_pop(L, 1);
    }
    lua_settop(L, value - 1);
  }
}

// Hat = true drives UP, DOWN, LEFT and RIGHT; a table names the four buttons.
static void read_pad_hat(lua_State *L, int value, int pad) {
  static const uint8_t directions[4] = {SDL_HAT_UP, SDL_HAT_DOWN, SDL_HAT_LEFT, SDL_HAT_RIGHT};
  char name[64];
  snprintf(name, sizeof name, "Joystick[%d].Hat", pad);
  if (lua_type(L, value) == LUA_TBOOLEAN) {
    if (lua_toboolean(L, value))
      for (int i = 0; i < 4; i++) bind_pad(pad, PAD_HAT, 0, directions[i], i, 0); // BTN.UP is 0 ... RIGHT 3
    return;
  }
  if (!lua_istable(L, value))
    luaL_error(L, "%s: true or { up, down, left, right } expected, got %s", name, luaL_typename(L, value));
  for (int i = 0; i < 4; i++) {
    lua_rawgeti(L, value, i + 1);
    if (!lua_isnil(L, -1)) bind_pad(pad, PAD_HAT, 0, directions[i], check_entry(L, 0, 255, name, BUTTON_EXPECTED), 0);
    lua_pop(L, 1);
  }
}

// One pad's entry: an optional field of each kind, each of its own type.
static void read_pad(lua_State *L, int entry, int pad) {
  char name[64];
  int dead_zone = DEFAULT_DEAD_ZONE;
  lua_getfield(L, entry, "DeadZone");
  snprintf(name, sizeof name, "Joystick[%d].DeadZone", pad);
  if (!lua_isnil(L, -1)) dead_zone = check_entry(L, 0, 32767, name, "a number 0 to 32767");
  lua_pop(L, 1);

  static const char *const tables[] = {"Buttons", "Axes"};
  for (const char *field : tables) {
    lua_getfield(L, entry, field);
    if (lua_istable(L, -1)) {
      if (field == tables[0]) read_pad_buttons(L, lua_gettop(L), pad);
      else read_pad_axes(L, lua_gettop(L), pad, dead_zone);
    } else if (!lua_isnil(L, -1)) {
      luaL_error(L, "Joystick[%d].%s: table expected, got %s", pad, field, luaL_typename(L, -1));
    }
    lua_pop(L, 1);
  }

  lua_getfield(L, entry, "Hat");
  if (!lua_isnil(L, -1)) read_pad_hat(L, lua_gettop(L), pad);
  lua_pop(L, 1);
}

static void read_joystick(lua_State *L, int joystick) {
  lua_pushnil(L);
  while (lua_next(L, joystick)) {
    int pad = check_key(L, 1, 256, "Joystick", "pad numbers 1 to 256 as keys");
    int entry = lua_gettop(L);
    if (!lua_istable(L, entry)) luaL_error(L, "Joystick[%d]: table expected, got %s", pad, luaL_typename(L, entry));
    read_pad(L, entry, pad);
    lua_settop(L, entry - 1);
  }
}

// A key code of the Debug table: a number (a KEY value), else none.
static int32_t read_debug_key(lua_State *L, int debug, const char *name) {
  lua_getfield(L, debug, name);
  int32_t key = lua_type(L, -1) == LUA_TNUMBER ? (int32_t)lua_tointeger(L, -1) : 0;
  lua_pop(L, 1);
  return key;
}

// Debug = { Traceback = true, ReloadKey = KEY.F5, ScriptTimeLimit = 10, ... }: every
// key of the table is read here. Values of another type leave the setting off, as
// elsewhere in the file.
static void read_debug(lua_State *L, int debug) {
  lua_getfield(L, debug, "Traceback");
  debug_settings.traceback = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  debug_settings.reload_key = read_debug_key(L, debug, "ReloadKey");
  debug_settings.screenshot_key = read_debug_key(L, debug, "ScreenshotKey");
  lua_getfield(L, debug, "ScriptTimeLimit");
  if (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) > 0) debug_settings.script_time_limit = lua_tonumber(L, -1);
  lua_pop(L, 1);
}

// A whole number from low to high at the index, or -1.
static long whole_number(lua_State *L, int index, long low, long high) {
  if (lua_type(L, index) != LUA_TNUMBER) return -1;
  lua_Number n = lua_tonumber(L, index);
  if (!(n >= low && n <= high) || n != (lua_Number)(long)n) return -1;
  return (long)n;
}

// Join = "HOST:PORT": the name before the last colon, the port after it.
static void read_join(lua_State *L, int index) {
  size_t length = 0;
  const char *text = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
  const char *colon = text ? strrchr(text, ':') : nullptr;
  char *end = nullptr;
  unsigned long port = colon ? strtoul(colon + 1, &end, 10) : 0;
  if (!text || strlen(text) != length || !colon || colon == text || colon[1] < '0' || colon[1] > '9' ||
      *end != '\0' || port < 1 || port > 65535)
    fatal_error("Config.lua: Net.Join must be \"HOST:PORT\", not '%s'\n", text ? text : luaL_typename(L, index));
  net_settings.mode = NET_JOIN;
  net_settings.host.assign(text, (size_t)(colon - text));
  net_settings.port = (uint16_t)port;
}

// Net = { Host = PORT } or { Join = "HOST:PORT" }, with MaxClients and Timeout
// (seconds). Wrong values are fatal: a game that silently played alone instead
// would hide the mistake. A dedicated server (--server) keeps its own mode.
static void read_net(lua_State *L, int net) {
  lua_getfield(L, net, "Host");
  lua_getfield(L, net, "Join");
  bool has_host = !lua_isnil(L, -2), has_join = !lua_isnil(L, -1);
  if (has_host && has_join) fatal_error("Config.lua: Net has both Host and Join\n");
  if (net_settings.mode != NET_DEDICATED) {
    if (has_host) {
      long port = whole_number(L, -2, 1, 65535);
      if (port < 0) fatal_error("Config.lua: Net.Host must be a port number from 1 to 65535\n");
      net_settings.mode = NET_LISTEN;
      net_settings.port = (uint16_t)port;
    } else if (has_join) {
      read_join(L, lua_gettop(L));
    }
  }
  lua_pop(L, 2);

  lua_getfield(L, net, "MaxClients");
  if (!lua_isnil(L, -1)) {
    long n = whole_number(L, -1, 1, NET_MAX_CLIENTS);
    if (n < 0) fatal_error("Config.lua: Net.MaxClients must be a whole number from 1 to %d\n", NET_MAX_CLIENTS);
    net_settings.max_clients = (int)n;
  }
  lua_pop(L, 1);
  lua_getfield(L, net, "Timeout");
  if (!lua_isnil(L, -1)) {
    lua_Number seconds = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : -1;
    if (!(seconds >= 0.1 && seconds <= 600))
      fatal_error("Config.lua: Net.Timeout must be a number of seconds from 0.1 to 600\n");
    net_settings.timeout_ms = (uint32_t)(seconds * 1000 + 0.5);
  }
  lua_pop(L, 1);
}

static void read_settings(lua_State *L) {
  lua_getglobal(L, "ModPath");
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    size_t length;
    const char *text = lua_tolstring(L, -1, &length);
    // Scripts write into the mod folder: it must be a folder of the game's own.
    if (strlen(text) != length || !is_inner_folder(text))
      fatal_error("Config.lua: ModPath must name a folder inside the game's folder, not '%s'\n", text);
    free(host.mod_path);
    host.mod_path = strdup(text);
    if (!host.mod_path) fatal_error("Out of memory while reading Config.lua\n");
  }
  lua_pop(L, 1);

  // Collector = "incremental" replaces the full collection after every tick with the
  // collector's own paced steps, "generational" with a minor collection of what is
  // young: either way a tick's cost no longer grows with the whole heap.
  lua_getglobal(L, "Collector");
  if (!lua_isnil(L, -1)) {
    const char *choice = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    if (strcmp(choice, "incremental") == 0) host.flags |= HOST_INCREMENTAL_GC;
    else if (strcmp(choice, "generational") == 0) host.flags |= HOST_GENERATIONAL_GC;
    else if (strcmp(choice, "full") != 0)
      fatal_error("Config.lua: Collector must be \"full\", \"incremental\" or \"generational\", not '%s'\n",
                  lua_type(L, -1) == LUA_TSTRING ? choice : luaL_typename(L, -1));
  }
  lua_pop(L, 1);

  lua_getglobal(L, "Render");
  if (lua_istable(L, -1)) read_render(L, lua_gettop(L));
  lua_pop(L, 1);

  lua_getglobal(L, "Wii");
  if (lua_istable(L, -1)) read_wii(L, lua_gettop(L));
  lua_pop(L, 1);

  lua_getglobal(L, "Keyboard");
  if (lua_istable(L, -1)) read_keyboard(L, lua_gettop(L));
  lua_pop(L, 1);

  lua_getglobal(L, "Debug");
  if (lua_istable(L, -1)) read_debug(L, lua_gettop(L));
  lua_pop(L, 1);

  lua_getglobal(L, "Joystick");
  if (lua_istable(L, -1)) read_joystick(L, lua_gettop(L));
  lua_pop(L, 1);

  lua_getglobal(L, "Net");
  if (lua_istable(L, -1)) read_net(L, lua_gettop(L));
  lua_pop(L, 1);
}

// Loads and runs "Config.lua"; an error keeps the loader's or the script's message.
static int run_config_file(lua_State *L) {
  if (luaL_loadfile(L, "Config.lua") != 0) return lua_error(L);
  lua_call(L, 0, 0);
  return 0;
}

void read_configuration(void) {
  lua_State *L = luaL_newstate();
  if (!L) fatal_error("Out of memory while reading Config.lua\n");
  set_lookup_tables(L);
  if (call_script(L, "Config.lua", run_config_file, nullptr) != 0) {
    const char *message = script_was_interrupted() ? "Config.lua: interrupted" : lua_tostring(L, -1);
    fatal_error("%s", config_failure_text(message ? message : "Config.lua: error object is not a string").c_str());
  }
  lua_settop(L, 0);
  read_settings(L);
  lua_close(L);
}
