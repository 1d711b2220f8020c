// engine/main.cpp — the program's entry: a Windows GUI entry point that hands its
// module handle to the media library, plain main elsewhere. Both read the host's
// options (command_line.cpp); without options the game runs as it always has.
#include "command_line.h"
#include "main_loop.h"

#ifdef _WIN32

#include <SDL.h>

#include <cstdlib>

extern "C" int __stdcall WinMain(void *instance, void *, char *, int) {
  SDL_SetModuleHandle(instance);
  parse_command_line(__argc, __argv);
  return engine_main();
}

#else

int main(int argc, char **argv) {
  parse_command_line(argc, argv);
  return engine_main();
}

#endif
