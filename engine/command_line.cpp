// engine/command_line.cpp — the host's options, one row per option.
//
// Options are read before anything starts, so a mistake costs no window and no
// sound device: it is one line on standard error and the exit code 2.
#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CommandLine command_line = {0, 0};

struct Option {
  const char *name;
  const char *value; // the value's name in the help text, or null for none
  const char *help;
  // Stores the value; false when it is not acceptable (the message says why).
  bool (*apply)(const char *value);
  const char *value_rule; // what a bad value is told, e.g. "a port number from 1 to 65535"
};

// A whole decimal number from low to high, or false.
static bool read_number(const char *text, unsigned long low, unsigned long high, unsigned long *out) {
  if (*text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long n = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < low || n > high) return false;
  *out = n;
  return true;
}

static bool set_server(const char *value) {
  unsigned long port;
  if (!read_number(value, 1, 65535, &port)) return false;
  command_line.server_port = (uint16_t)port;
  return true;
}

static bool set_ticks(const char *value) {
  unsigned long ticks;
  if (!read_number(value, 1, 0xFFFFFFFFul, &ticks)) return false;
  command_line.ticks = (uint32_t)ticks;
  return true;
}

static bool show_help(const char *);

static const Option options[] = {
    {"--server", "PORT", "run a dedicated server on UDP PORT: only the server state, no window, no sound",
     set_server, "a port number from 1 to 65535"},
    {"--ticks", "N", "end the program after N ticks (exit code 0, shut down as on Escape)", set_ticks,
     "a number of ticks from 1 to 4294967295"},
    {"--help", nullptr, "show this list and exit", show_help, nullptr},
};

static bool show_help(const char *) {
  printf("usage: quillfane [OPTION]...\nRuns the game in the current folder.\n\n");
  for (const Option &option : options) {
    char left[32];
    snprintf(left, sizeof left, "%s%s%s", option.name, option.value ? " " : "", option.value ? option.value : "");
    printf("  %-14s %s\n", left, option.help);
  }
  exit(0);
}

void parse_command_line(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const Option *option = nullptr;
    for (const Option &candidate : options)
      if (strcmp(argv[i], candidate.name) == 0) option = &candidate;
    if (!option) {
      fprintf(stderr, "quillfane: unknown option '%s' (--help lists the options)\n", argv[i]);
      exit(2);
    }
    const char *value = nullptr;
    if (option->value) {
      if (i + 1 >= argc) {
        fprintf(stderr, "quillfane: %s needs %s\n", option->name, option->value_rule);
        exit(2);
      }
      value = argv[++i];
    }
    if (!option->apply(value)) {
      fprintf(stderr, "quillfane: %s needs %s, not '%s'\n", option->name, option->value_rule, value);
      exit(2);
    }
  }
}
