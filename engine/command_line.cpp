// engine/command_line.cpp — the host's options, one row of the option table each.
//
// Every option is "--name VALUE" or "--name=VALUE" (or a bare "--name" for those that
// take no value). An unknown option or a bad value is refused with one line on standard
// error and exit code 2 before anything starts, so a typo in a test script never runs
// the game without the option it meant.
#include "command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

CommandLine command_line;

// One option: its name, the placeholder of its value (null for none), a line of help,
// and what applies a value; apply returns null, or why the value is refused.
struct OptionRow {
  const char *name;
  const char *value;
  const char *help;
  const char *(*apply)(const char *value);
};

// A whole number from 1 to 2^32 - 1 in decimal, nothing else.
static bool read_count(const char *text, uint32_t *count) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char *end;
  unsigned long long value = strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0 || value == 0 || value > UINT32_MAX) return false;
  *count = (uint32_t)value;
  return true;
}

static const char *apply_ticks(const char *value) {
  if (!read_count(value, &command_line.tick_limit)) return "needs a whole number of ticks from 1 up";
  return nullptr;
}

static const char *apply_server(const char *value) {
  uint32_t port;
  if (!read_count(value, &port) || port > 65535) return "needs a port number from 1 to 65535";
  command_line.server_port = (uint16_t)port;
  return nullptr;
}

static const char *apply_screenshot(const char *value) {
  const char *colon = strchr(value, ':');
  if (!colon || colon[1] == '\0') return "needs TICK:FILE, a tick from 1 up and a file name";
  std::string tick(value, (size_t)(colon - value));
  ScreenshotRequest request;
  if (!read_count(tick.c_str(), &request.tick)) return "needs TICK:FILE, a tick from 1 up and a file name";
  request.file = colon + 1;
  command_line.screenshots.push_back(request);
  return nullptr;
}

static const char *apply_record(const char *value) {
  if (*value == '\0') return "needs a file name";
  command_line.record_path = value;
  return nullptr;
}

static const char *apply_replay(const char *value) {
  if (*value == '\0') return "needs a file name";
  command_line.replay_path = value;
  return nullptr;
}

// The options, in the order --help lists them. --help itself is handled by the parser.
static const OptionRow option_rows[] = {
    {"--server", "PORT", "run a dedicated server on UDP PORT: only the server state, no window, no sound",
     apply_server},
    {"--ticks", "N", "end the program after N ticks with exit code 0", apply_ticks},
    {"--screenshot", "TICK:FILE", "save the screen as a bitmap after the frame of TICK (repeatable)",
     apply_screenshot},
    {"--record", "FILE", "write the keys and FPS of every tick, and checksums of the messages", apply_record},
    {"--replay", "FILE", "play a recorded run again instead of the keyboard; stop if it differs",
     apply_replay},
    {"--help", nullptr, "list these options", nullptr},
};

static void print_help(FILE *out) {
  fprintf(out, "usage: quillfane [OPTION]...\n"
               "Runs the game of the working directory (Config.lua, init.lua).\n\n");
  for (const OptionRow &row : option_rows) {
    std::string left = std::string(row.name) + (row.value ? std::string(" ") + row.value : "");
    fprintf(out, "  %-22s %s\n", left.c_str(), row.help);
  }
}

static const OptionRow *find_option(const char *name, size_t length) {
  for (const OptionRow &row : option_rows)
    if (strlen(row.name) == length && strncmp(row.name, name, length) == 0) return &row;
  return nullptr;
}

CommandLineResult parse_command_line(int argc, char **argv, FILE *out, FILE *err) {
  command_line = CommandLine{};
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    const char *equals = strncmp(arg, "--", 2) == 0 ? strchr(arg, '=') : nullptr;
    size_t name_length = equals ? (size_t)(equals - arg) : strlen(arg);
    const OptionRow *row = find_option(arg, name_length);
    if (!row) {
      fprintf(err, "quillfane: unknown option '%.*s' (see --help)\n", (int)name_length, arg);
      return COMMAND_LINE_ERROR;
    }
    if (!row->value) {
      if (equals) {
        fprintf(err, "quillfane: %s takes no value\n", row->name);
        return COMMAND_LINE_ERROR;
      }
      print_help(out);
      return COMMAND_LINE_HELP;
    }
    const char *value = equals ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
    if (!value) {
      fprintf(err, "quillfane: %s needs a value (%s)\n", row->name, row->value);
      return COMMAND_LINE_ERROR;
    }
    if (const char *refusal = row->apply(value)) {
      fprintf(err, "quillfane: %s %s, not '%s'\n", row->name, refusal, value);
      return COMMAND_LINE_ERROR;
    }
  }
  if (!command_line.record_path.empty() && !command_line.replay_path.empty()) {
    fprintf(err, "quillfane: --record and --replay cannot be used together\n");
    return COMMAND_LINE_ERROR;
  }
  return COMMAND_LINE_RUN;
}
