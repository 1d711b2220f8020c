// engine/command_line.h — the host's command-line options. A game started without
// options runs as it always has; each option is one row of the table in
// command_line.cpp.
#pragma once

#include <cstdint>

// What the options asked for; zero where an option was not given.
struct CommandLine {
  uint16_t server_port; // --server PORT: a dedicated server on UDP PORT (no window, no sound)
  uint32_t ticks;       // --ticks N: end the program after N ticks, as the player quitting does
};
extern CommandLine command_line;

// Reads argv into command_line. --help prints the options and exits with 0; an
// unknown option or a bad value prints one line to standard error and exits with 2.
void parse_command_line(int argc, char **argv);
