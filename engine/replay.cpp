// engine/replay.cpp — recording and replaying the input of a run.
//
// A run is exact to replay because nothing but input reaches the scripts: the tick
// is a fixed 20 ms, the states talk only by messages, and the two inputs that vary,
// the key events of each tick and the FPS value, are what the record holds. The
// record is a text file, a line per tick:
//
//   quillfane record 1
//   start client 0123456789abcdef server fedcba9876543210
//   tick 1 fps 0 client cbf29ce484222325 server 9a4c1d66f0e8c20b
//   tick 2 down 273 up 273 client ... server ...
//   tick 3 down 27 quit
//
// "down"/"up" are key events with their key symbol, "close" the window's quit event,
// in the order the host took them; "client" and "server" are checksums (64-bit
// FNV-1a over each message's length and bytes) of the messages each state sent in the
// tick; "quit" marks a tick that ended during event polling. Draw may run a different
// number of times in a replay, as frames are skipped when the machine is slower; so
// in record and replay runs each state, and the client's Draw, has a random generator
// of its own instead of the process-wide one.
#include "replay.h"

#include <SDL.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "game_host.h"
#include "host.h"
#include "quill_aux.h"

static const char *const RECORD_HEADER = "quillfane record 1";

// One key event or window close as the record keeps it.
struct LoggedEvent {
  uint8_t type;    // SDL_KEYDOWN, SDL_KEYUP or SDL_QUIT
  int32_t keysym;  // the key symbol of a key event
};

// One tick of a record.
struct LoggedTick {
  std::vector<LoggedEvent> events; // in the order the host took them
  bool has_fps;                    // the frame rate was published in this tick
  float fps;                       // its value
  bool quit;                       // the run ended during this tick's event polling
  uint64_t client_sum, server_sum; // messages sent in the tick (not for a quit tick)
};

// A 64-bit FNV-1a checksum of a sequence of messages.
static const uint64_t SUM_START = 0xcbf29ce484222325ull;
static uint64_t add_to_sum(uint64_t sum, const unsigned char *bytes, size_t length) {
  for (size_t i = 0; i < length; i++) sum = (sum ^ bytes[i]) * 0x100000001b3ull;
  return sum;
}

// A random generator of one state (splitmix64): the same numbers for the same seed on
// every system, unlike the C library's rand.
struct RandomGenerator {
  uint64_t state;
};
static uint64_t next_random(RandomGenerator *g) {
  uint64_t z = (g->state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

enum LogMode { LOG_OFF, LOG_RECORD, LOG_REPLAY };

// The input log of this run.
struct InputLog {
  LogMode mode;
  FILE *out;                      // the record being written
  std::vector<LoggedTick> ticks;  // the replayed record's ticks, tick 1 first
  LoggedTick start_up;            // its start-up line (sums only)
  uint32_t tick;                  // the current tick; 0 during start-up
  LoggedTick current;             // what this tick took and sent so far
  size_t next_event;              // replay: the next recorded event of the tick
  bool quit_given;                // replay: the record has run out and a quit was handed out
  RandomGenerator client_random, server_random, draw_random;
  bool drawing;                   // the client's Draw is running
};
static InputLog input_log = {LOG_OFF, nullptr, {}, {}, 0, {}, 0, false, {1}, {1}, {1}, false};

bool recording(void) { return input_log.mode == LOG_RECORD; }
bool replaying(void) { return input_log.mode == LOG_REPLAY; }

static void reset_current(void) {
  input_log.current = LoggedTick{{}, false, 0.0f, false, SUM_START, SUM_START};
  input_log.next_event = 0;
}

// ---- reading a record ---------------------------------------------------------------

static bool read_sum(std::istringstream &words, uint64_t *sum) {
  std::string word;
  if (!(words >> word) || word.empty() || word.size() > 16) return false;
  char *end;
  errno = 0;
  *sum = strtoull(word.c_str(), &end, 16);
  return *end == '\0' && errno == 0;
}

static bool read_int(std::istringstream &words, int32_t *value) {
  std::string word;
  if (!(words >> word)) return false;
  char *end;
  long v = strtol(word.c_str(), &end, 10);
  *value = (int32_t)v;
  return *end == '\0' && !word.empty();
}

// Reads the words after "tick N" or "start" into tick; false when one is not known.
static bool read_tick_words(std::istringstream &words, LoggedTick *tick) {
  bool has_client = false, has_server = false;
  std::string word;
  while (words >> word) {
    LoggedEvent event = {0, 0};
    if (word == "down" || word == "up") {
      event.type = word == "down" ? SDL_KEYDOWN : SDL_KEYUP;
      if (!read_int(words, &event.keysym)) return false;
      tick->events.push_back(event);
    } else if (word == "close") {
      event.type = SDL_QUIT;
      tick->events.push_back(event);
    } else if (word == "fps") {
      if (!(words >> word)) return false;
      char *end;
      tick->fps = strtof(word.c_str(), &end);
      if (*end != '\0') return false;
      tick->has_fps = true;
    } else if (word == "client") {
      if (!read_sum(words, &tick->client_sum)) return false;
      has_client = true;
    } else if (word == "server") {
      if (!read_sum(words, &tick->server_sum)) return false;
      has_server = true;
    } else if (word == "quit") {
      tick->quit = true;
    } else {
      return false;
    }
  }
  return tick->quit || (has_client && has_server);
}

static const char *read_record(const char *path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be read";
  static std::string reason;
  std::string line;
  if (!std::getline(in, line) || line != RECORD_HEADER) return "is not a quillfane record (no header line)";
  int number = 1;
  bool started = false;
  while (std::getline(in, line)) {
    number++;
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    LoggedTick tick = {{}, false, 0.0f, false, 0, 0};
    bool good;
    if (first == "start" && !started) {
      good = read_tick_words(words, &tick) && !tick.quit && tick.events.empty();
      input_log.start_up = tick;
      started = true;
    } else {
      int32_t n = 0;
      good = started && first == "tick" && read_int(words, &n) && n == (int32_t)input_log.ticks.size() + 1 &&
             read_tick_words(words, &tick);
      input_log.ticks.push_back(tick);
    }
    if (!good) {
      reason = "is not a quillfane record (line " + std::to_string(number) + ")";
      return reason.c_str();
    }
  }
  if (!started) return "is not a quillfane record (no start line)";
  return nullptr;
}

const char *open_input_log(void) {
  reset_current();
  if (!command_line.record_path.empty()) {
    input_log.out = fopen(command_line.record_path.c_str(), "w");
    if (!input_log.out) return "cannot be written";
    fprintf(input_log.out, "%s\n", RECORD_HEADER);
    input_log.mode = LOG_RECORD;
  } else if (!command_line.replay_path.empty()) {
    if (const char *refusal = read_record(command_line.replay_path.c_str())) return refusal;
    input_log.mode = LOG_REPLAY;
  }
  return nullptr;
}

// ---- the random generators of record and replay runs ---------------------------------

static RandomGenerator *generator_of(lua_State *L) {
  RandomGenerator *own = (RandomGenerator *)lua_touserdata(L, lua_upvalueindex(1));
  return own == &input_log.client_random && input_log.drawing ? &input_log.draw_random : own;
}

// math.random with the contract of the language's own: [0, 1), [1, m] or [m, n].
static int replay_random(lua_State *L) {
  lua_Number r = (lua_Number)(next_random(generator_of(L)) % 32767) / 32767.0;
  switch (lua_gettop(L)) {
  case 0:
    lua_pushnumber(L, r);
    break;
  case 1: {
    lua_Integer m = luaL_checkinteger(L, 1);
    luaL_argcheck(L, 1 <= m, 1, "interval is empty");
    lua_pushnumber(L, floor(r * (lua_Number)m) + 1);
    break;
  }
  case 2: {
    lua_Integer lo = luaL_checkinteger(L, 1);
    lua_Integer hi = luaL_checkinteger(L, 2);
    luaL_argcheck(L, lo <= hi, 2, "interval is empty");
    lua_pushnumber(L, floor(r * ((lua_Number)hi - (lua_Number)lo + 1)) + (lua_Number)lo);
    break;
  }
  default:
    return luaL_error(L, "wrong number of arguments");
  }
  return 1;
}

static int replay_randomseed(lua_State *L) {
  generator_of(L)->state = (uint64_t)(uint32_t)luaL_checkinteger(L, 1);
  return 0;
}

void open_replay_random(lua_State *L, bool is_client) {
  if (input_log.mode == LOG_OFF) return;
  RandomGenerator *own = is_client ? &input_log.client_random : &input_log.server_random;
  // A state built again (a reload) starts its numbers afresh, as at start-up.
  *own = RandomGenerator{1};
  if (is_client) input_log.draw_random = RandomGenerator{1};
  lua_getglobal(L, "math");
  if (lua_istable(L, -1)) {
    lua_pushlightuserdata(L, own);
    lua_pushcclosure(L, replay_random, 1);
    lua_setfield(L, -2, "random");
    lua_pushlightuserdata(L, own);
    lua_pushcclosure(L, replay_randomseed, 1);
    lua_setfield(L, -2, "randomseed");
  }
  lua_pop(L, 1);
}

void set_drawing(bool drawing) { input_log.drawing = drawing; }

// ---- ticks --------------------------------------------------------------------------

static const LoggedTick *recorded_tick(void) {
  uint32_t tick = input_log.tick;
  return tick >= 1 && tick <= input_log.ticks.size() ? &input_log.ticks[tick - 1] : nullptr;
}

void begin_input_tick(uint32_t tick) {
  input_log.tick = tick;
  reset_current();
  if (input_log.mode != LOG_REPLAY) return;
  const LoggedTick *recorded = recorded_tick();
  if (recorded && recorded->has_fps) publish_fps(recorded->fps);
}

void frame_rate_measured(float fps) {
  if (input_log.mode == LOG_REPLAY) return;
  publish_fps(fps);
  input_log.current.has_fps = true;
  input_log.current.fps = fps;
}

static void note_event(const SDL_Event *event) {
  if (event->type == SDL_KEYDOWN || event->type == SDL_KEYUP)
    input_log.current.events.push_back(LoggedEvent{event->type, (int32_t)event->key.keysym.sym});
  else if (event->type == SDL_QUIT)
    input_log.current.events.push_back(LoggedEvent{SDL_QUIT, 0});
}

// Replay: live events that still act (Escape and closing the window quit, focus and
// expose events keep the display flag); the keyboard is otherwise the record's.
static bool next_live_event(SDL_Event *event) {
  while (SDL_PollEvent(event)) {
    bool key = event->type == SDL_KEYDOWN || event->type == SDL_KEYUP;
    if (!key || (event->type == SDL_KEYDOWN && event->key.keysym.sym == SDLK_ESCAPE)) return true;
  }
  return false;
}

static void make_event(SDL_Event *event, const LoggedEvent &logged) {
  memset(event, 0, sizeof *event);
  event->type = logged.type;
  if (logged.type == SDL_QUIT) return;
  event->key.type = logged.type;
  event->key.state = logged.type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  event->key.keysym.sym = (SDLKey)logged.keysym;
}

bool next_input_event(SDL_Event *event) {
  if (input_log.mode != LOG_REPLAY) {
    if (!SDL_PollEvent(event)) return false;
    if (input_log.mode == LOG_RECORD) note_event(event);
    return true;
  }
  if (next_live_event(event)) return true;
  const LoggedTick *recorded = recorded_tick();
  if (!recorded) {
    // The record has run out: the run ends as it would on Escape.
    if (input_log.quit_given) return false;
    input_log.quit_given = true;
    make_event(event, LoggedEvent{SDL_QUIT, 0});
    return true;
  }
  if (input_log.next_event >= recorded->events.size()) return false;
  make_event(event, recorded->events[input_log.next_event++]);
  return true;
}

void note_message_sent(bool by_client, const char *bytes, size_t length) {
  if (input_log.mode == LOG_OFF) return;
  uint64_t &sum = by_client ? input_log.current.client_sum : input_log.current.server_sum;
  uint32_t size = (uint32_t)length;
  unsigned char size_bytes[4] = {(unsigned char)size, (unsigned char)(size >> 8), (unsigned char)(size >> 16),
                                 (unsigned char)(size >> 24)};
  sum = add_to_sum(sum, size_bytes, 4);
  sum = add_to_sum(sum, (const unsigned char *)bytes, length);
}

static void write_tick(const char *first, bool completed) {
  const LoggedTick &t = input_log.current;
  FILE *out = input_log.out;
  fputs(first, out);
  if (t.has_fps) fprintf(out, " fps %.9g", (double)t.fps);
  for (const LoggedEvent &e : t.events) {
    if (e.type == SDL_QUIT) fputs(" close", out);
    else fprintf(out, " %s %ld", e.type == SDL_KEYDOWN ? "down" : "up", (long)e.keysym);
  }
  if (completed) {
    // In 32-bit halves: the Windows C library's printf has no 64-bit length modifier.
    fprintf(out, " client %08lx%08lx server %08lx%08lx\n", (unsigned long)(t.client_sum >> 32),
            (unsigned long)(t.client_sum & 0xFFFFFFFFu), (unsigned long)(t.server_sum >> 32),
            (unsigned long)(t.server_sum & 0xFFFFFFFFu));
  } else
    fputs(" quit\n", out);
  // Written through at once: a run that ends in a fatal error keeps every tick before.
  fflush(out);
}

[[noreturn]] static void diverged(const char *what) {
  fatal_error("replay diverged at tick %lu: %s\n", (unsigned long)input_log.tick, what);
}

static void compare_with(const LoggedTick &recorded, bool completed) {
  // A tick that quit matches a recorded quit, or the player ended the replay early.
  if (!completed) return;
  if (recorded.quit) diverged("the recorded run ended in this tick, the replay goes on");
  if (recorded.client_sum != input_log.current.client_sum) diverged("the client sent other messages than recorded");
  if (recorded.server_sum != input_log.current.server_sum) diverged("the server sent other messages than recorded");
}

void end_start_up(void) {
  if (input_log.mode == LOG_RECORD) write_tick("start", true);
  else if (input_log.mode == LOG_REPLAY) compare_with(input_log.start_up, true);
}

void end_input_tick(bool completed) {
  if (input_log.mode == LOG_RECORD) {
    char first[24];
    snprintf(first, sizeof first, "tick %lu", (unsigned long)input_log.tick);
    write_tick(first, completed);
  } else if (input_log.mode == LOG_REPLAY) {
    if (const LoggedTick *recorded = recorded_tick()) compare_with(*recorded, completed);
  }
}
