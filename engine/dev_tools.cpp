// engine/dev_tools.cpp — the developer's tools: tracebacks of script errors, the
// error screen, the reload and screenshot keys, and the screenshots of --screenshot.
//
// The traceback is taken by the message handler of the host's protected calls, at
// the moment of the error, before the stack unwinds; it goes into host memory rather
// than onto the script's stack, so noting it can neither fail nor change the error
// that the player sees first.
#include "dev_tools.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "audio.h"
#include "command_line.h"
#include "config.h"
#include "error_font.h"
#include "game_host.h"
#include "gfx.h"
#include "host.h"
#include "net_messages.h"
#include "platform.h"
#include "quill_aux.h"
#include "resource_lookup.h"


// ---- tracebacks ---------------------------------------------------------------------

// What the last script error left for the fatal message and the error screen.
struct NotedError {
  std::string traceback;    // "stack traceback:\n\t..." or empty
  const char *running_hook; // the hook the host is calling, or null
  int host_levels;          // levels below that hook's frame: the host's own, not shown
  bool traceback_in_text;   // the fatal message already holds the traceback
};
static NotedError noted = {std::string(), nullptr, 0, false};

// Levels shown at the top of a long traceback and at its bottom; a stack that ran
// away holds thousands.
enum { TRACE_TOP_LEVELS = 12, TRACE_BOTTOM_LEVELS = 10 };

static void append_level(std::string &out, lua_State *L, int level, bool outermost) {
  lua_Debug ar;
  lua_getstack(L, level, &ar);
  lua_getinfo(L, "Snl", &ar);
  char line[96];
  out += "\n\t";
  out += ar.short_src;
  out += ':';
  if (ar.currentline > 0) {
    snprintf(line, sizeof line, "%d:", ar.currentline);
    out += line;
  }
  if (*ar.namewhat != '\0') {
    out += " in function '";
    out += ar.name;
    out += '\'';
  } else if (outermost && noted.running_hook && *ar.what != 'C') {
    out += " in function 'GAME.";
    out += noted.running_hook;
    out += '\'';
  } else if (*ar.what == 'm') {
    out += " in main chunk";
  } else if (*ar.what == 'C' || *ar.what == 't') {
    out += " ?";
  } else {
    snprintf(line, sizeof line, " in function <%s:%d>", ar.short_src, ar.linedefined);
    out += line;
  }
}

// The number of levels on L's stack: found by doubling, then halving.
static int stack_depth(lua_State *L) {
  lua_Debug ar;
  int low = 0, high = 1;
  while (lua_getstack(L, high, &ar)) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {
    int middle = low + (high - low) / 2;
    if (lua_getstack(L, middle, &ar)) low = middle;
    else high = middle;
  }
  return low + 1;
}

static bool is_native_level(lua_State *L, int level) {
  lua_Debug ar;
  lua_getstack(L, level, &ar);
  lua_getinfo(L, "S", &ar);
  return *ar.what == 'C';
}

// Level 0 is the handler itself; the error was raised at level 1. The levels below the
// outermost script level are the host's own way in (its step, the include of
// init.lua), nothing a script called: they are left out, but never the level that
// raised the error.
static int note_traceback(lua_State *L) {
  std::string text = "stack traceback:";
  int depth = stack_depth(L);
  if (noted.running_hook && noted.host_levels > 0 && depth - noted.host_levels > 1) depth -= noted.host_levels;
  while (depth - 1 > 1 && is_native_level(L, depth - 1)) depth--;
  for (int level = 1; level < depth; level++) {
    if (level == 1 + TRACE_TOP_LEVELS && depth - level > TRACE_BOTTOM_LEVELS) {
      text += "\n\t...";
      level = depth - TRACE_BOTTOM_LEVELS;
    }
    append_level(text, L, level, level == depth - 1);
  }
  noted.traceback.swap(text);
  return 1;
}

void push_traceback_handler(lua_State *L) { lua_pushcfunction(L, note_traceback); }

void set_running_hook(lua_State *L, const char *hook) {
  noted.running_hook = hook;
  // The host calls hooks from a step of its own, whose native frame is no part of
  // the game's traceback.
  noted.host_levels = hook ? stack_depth(L) : 0;
}

const std::string &noted_traceback(void) { return noted.traceback; }

const char *uncallable_hook_text(lua_State *L, int index, const char *hook) {
  if (!debug_settings.traceback || lua_isfunction(L, index)) return nullptr;
  if (luaL_getmetafield(L, index, "__call")) {
    lua_pop(L, 1);
    return nullptr;
  }
  static char text[160];
  if (lua_isnil(L, index)) snprintf(text, sizeof text, "GAME.%s is missing (a nil value)", hook);
  else snprintf(text, sizeof text, "GAME.%s is not a function (a %s value)", hook, luaL_typename(L, index));
  noted.traceback.clear();
  return text;
}

void fatal_script_error(const char *label, const char *text) {
  if (debug_settings.traceback && !noted.traceback.empty()) {
    noted.traceback_in_text = true;
    fatal_error("%s: %s\n%s\n", label, text, noted.traceback.c_str());
  }
  fatal_error("%s: %s", label, text);
}

// ---- the error screen ---------------------------------------------------------------

static const uint32_t SCREEN_BACKGROUND = 0x1C2233;
static const uint32_t MESSAGE_INK = 0xFFFFFF;
static const uint32_t TRACEBACK_INK = 0xB8C0CC;
static const uint32_t FOOTER_INK = 0x7FC8FF;
static const char *const FOOTER = "Press Escape or Enter to close.";

ErrorScreenLayout error_screen_layout(int width, int height) {
  ErrorScreenLayout layout;
  int by_width = width / SCREEN_WIDTH, by_height = height / SCREEN_HEIGHT;
  layout.dot = by_width < by_height ? by_width : by_height;
  if (layout.dot < 1) layout.dot = 1;
  layout.margin = 8 * layout.dot;
  layout.cell_w = ERROR_FONT_CELL_W * layout.dot;
  layout.cell_h = ERROR_FONT_CELL_H * layout.dot;
  layout.columns = (width - 2 * layout.margin) / layout.cell_w;
  layout.rows = (height - 2 * layout.margin) / layout.cell_h;
  if (layout.columns < 1) layout.columns = 1;
  if (layout.rows < 1) layout.rows = 1;
  return layout;
}

// Appends text (one paragraph per line of it) wrapped to columns characters.
static void wrap_into(std::vector<std::string> &lines, const char *text, int columns) {
  std::string paragraph;
  for (const char *p = text;; p++) {
    if (*p == '\t') {
      paragraph += "  ";
      continue;
    }
    if (*p != '\n' && *p != '\0') {
      paragraph += *p;
      continue;
    }
    size_t width = (size_t)columns;
    while (paragraph.size() > width) {
      // A line breaks at its last space that fits, but not inside its indentation;
      // a word longer than the line is cut.
      size_t indent = paragraph.find_first_not_of(' ');
      size_t cut = paragraph.rfind(' ', width);
      size_t next;
      if (cut == std::string::npos || cut <= indent) cut = next = width;
      else next = cut + 1;
      lines.push_back(paragraph.substr(0, cut));
      paragraph.erase(0, next);
    }
    lines.push_back(paragraph);
    paragraph.clear();
    if (*p == '\0') break;
  }
}

std::vector<std::string> error_screen_lines(const char *message, const char *traceback, int columns) {
  std::vector<std::string> lines;
  std::string text = message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  wrap_into(lines, text.c_str(), columns);
  if (traceback && *traceback) {
    lines.emplace_back();
    wrap_into(lines, traceback, columns);
  }
  lines.emplace_back();
  lines.emplace_back(FOOTER);
  return lines;
}

void draw_error_screen(SDL_Surface *target, const char *message, const char *traceback) {
  ErrorScreenLayout layout = error_screen_layout(target->w, target->h);
  std::vector<std::string> lines = error_screen_lines(message, traceback, layout.columns);
  SDL_SetClipRect(target, nullptr);
  SDL_FillRect(target, nullptr,
               SDL_MapRGB(target->format, SCREEN_BACKGROUND >> 16, (SCREEN_BACKGROUND >> 8) & 0xFF,
                          SCREEN_BACKGROUND & 0xFF));
  // The message's own lines come first; after its blank line everything but the
  // footer belongs to the traceback.
  size_t message_lines = 0;
  while (message_lines < lines.size() && !lines[message_lines].empty()) message_lines++;
  size_t shown = lines.size() < (size_t)layout.rows ? lines.size() : (size_t)layout.rows;
  for (size_t i = 0; i < shown; i++) {
    // The footer always shows, on the last row when the text is longer.
    size_t line = i + 1 == shown ? lines.size() - 1 : i;
    uint32_t ink = line + 1 == lines.size() ? FOOTER_INK : line < message_lines ? MESSAGE_INK : TRACEBACK_INK;
    error_font_draw(target, lines[line].c_str(), layout.margin, layout.margin + (int)i * layout.cell_h, layout.dot,
                    ink);
  }
}

bool error_screen_waits(void) {
  if (command_line.tick_limit != 0) return false;
  char driver[32] = "";
  if (!SDL_VideoDriverName(driver, sizeof driver)) return false;
  return strcmp(driver, "dummy") != 0;
}

void wait_for_dismissal(void) {
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
  }
  while (SDL_WaitEvent(&event)) {
    if (event.type == SDL_QUIT) return;
    if (event.type != SDL_KEYDOWN) continue;
    SDLKey key = event.key.keysym.sym;
    if (key == SDLK_ESCAPE || key == SDLK_RETURN || key == SDLK_KP_ENTER) return;
  }
}

// The traceback for the player when the message does not hold it already.
static const char *traceback_for_display(void) {
  return noted.traceback_in_text ? "" : noted.traceback.c_str();
}

#ifdef _WIN32

static void show_error_on_screen(const char *text) {
  std::string boxed = text;
  const char *traceback = traceback_for_display();
  if (*traceback) boxed += std::string("\n\n") + traceback;
  show_error_box(boxed.c_str());
}

#else

static void show_error_on_screen(const char *text) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
  SDL_Surface *window = SDL_GetVideoSurface();
  if (!window) return;
  draw_error_screen(window, text, traceback_for_display());
  SDL_Flip(window);
  if (error_screen_waits()) wait_for_dismissal();
}

#endif

void install_error_screen(void) { register_error_display(show_error_on_screen); }

// ---- developer keys and screenshots -------------------------------------------------

static const int32_t ESCAPE_KEY = 27;

void reload_game(void) {
  stop_all_sound();
  close_game_states();
  forget_pending_messages();
  SDL_WM_SetCaption("Quillfane", nullptr);
  start_game_states();
}

std::string save_window_screenshot(void) {
  SDL_Surface *window = SDL_GetVideoSurface();
  if (!window) return std::string();
  std::error_code ignored;
  std::filesystem::create_directories("base", ignored);
  char name[40];
  for (int n = 1; n <= 9999; n++) {
    snprintf(name, sizeof name, "base/screenshot-%04d.bmp", n);
    if (file_exists(name)) continue;
    if (SDL_SaveBMP(window, name) != 0) break;
    printf("%s\n", name);
    fflush(stdout);
    return name;
  }
  fprintf(stderr, "Cannot save a screenshot in base: %s\n", SDL_GetError());
  return std::string();
}

bool take_developer_key(const SDL_Event *event) {
  if (event->type != SDL_KEYDOWN && event->type != SDL_KEYUP) return false;
  int32_t key = (int32_t)event->key.keysym.sym;
  if (key == ESCAPE_KEY) return false;
  bool reload = debug_settings.reload_key != 0 && key == debug_settings.reload_key;
  bool screenshot = debug_settings.screenshot_key != 0 && key == debug_settings.screenshot_key;
  if (!reload && !screenshot) return false;
  if (event->type == SDL_KEYDOWN) {
    // The picture first, so that a key doing both shows what was there before.
    if (screenshot) save_window_screenshot();
    if (reload) reload_game();
  }
  return true;
}

bool screenshot_requested(uint32_t tick) {
  for (const ScreenshotRequest &request : command_line.screenshots)
    if (request.tick == tick) return true;
  return false;
}

void save_requested_screenshots(uint32_t tick) {
  for (const ScreenshotRequest &request : command_line.screenshots) {
    if (request.tick != tick) continue;
    if (SDL_SaveBMP(back_buffer(), request.file.c_str()) != 0)
      fatal_error("Cannot save the screenshot %s: %s\n", request.file.c_str(), SDL_GetError());
  }
}
