// engine/command_line.h — the host's command-line options: a dedicated server, and for
// developers and tests a tick limit, screenshots at given ticks, and recording or
// replaying a run's input. A game started without options runs exactly as before.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// --screenshot TICK:FILE: the back buffer saved as a bitmap once the frame of that
// tick is drawn.
struct ScreenshotRequest {
  uint32_t tick;    // 1 for the first tick of the main loop
  std::string file; // written as given, relative to the working directory
};

// What the options asked for; all off when none was given.
struct CommandLine {
  uint16_t server_port;                       // --server PORT: a dedicated server on UDP PORT; 0 for none
  uint32_t tick_limit;                        // --ticks N: end after N ticks; 0 for no limit
  std::vector<ScreenshotRequest> screenshots; // --screenshot, in the order given
  std::string record_path;                    // --record FILE, or empty
  std::string replay_path;                    // --replay FILE, or empty
};
extern CommandLine command_line;

enum CommandLineResult {
  COMMAND_LINE_RUN,   // start the game
  COMMAND_LINE_HELP,  // --help was printed: exit with 0
  COMMAND_LINE_ERROR, // a one-line error was printed: exit with 2
};

// Reads argv[1 .. argc-1] into command_line. Help goes to out, an error (one line,
// starting "quillfane: ") to err. argv may be null when argc is 0 or 1.
CommandLineResult parse_command_line(int argc, char **argv, FILE *out, FILE *err);
