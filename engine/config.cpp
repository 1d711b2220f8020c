// engine/config.cpp — the configuration script and the settings read from it.
//
// "Config.lua" runs in a short-lived state that has only the language itself and the
// three lookup tables, so a configuration cannot do anything but set globals. Values
// of the wrong type are skipped; where an integer is required, the auxiliary
// library's check raises outside any protected call and the panic path ends the run.
// A ModPath that is empty, absolute or leads out of the game's folder is fatal.
#include "config.h"

#include <cstdlib>
#include <cstring>

#include "input.h"
#include "host.h"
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

// The configuration state while "Config.lua" is read; kept here so that it is
// reachable if the panic path ends the process in the middle.
static lua_State *config_state = nullptr;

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
  // collector's own paced steps: a tick's cost no longer grows with the whole heap.
  lua_getglobal(L, "Collector");
  if (!lua_isnil(L, -1)) {
    const char *choice = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    if (strcmp(choice, "incremental") == 0) host.flags |= HOST_INCREMENTAL_GC;
    else if (strcmp(choice, "full") != 0)
      fatal_error("Config.lua: Collector must be \"full\" or \"incremental\", not '%s'\n",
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
}

void read_configuration(void) {
  lua_State *L = luaL_newstate();
  if (!L) fatal_error("Out of memory while reading Config.lua\n");
  config_state = L;
  set_lookup_tables(L);
  if (luaL_loadfile(L, "Config.lua") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    const char *message = lua_tostring(L, -1);
    fatal_error("%s", message ? message : "Config.lua: error object is not a string");
  }
  lua_settop(L, 0);
  read_settings(L);
  lua_close(L);
  config_state = nullptr;
}
