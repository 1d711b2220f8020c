// engine/main.cpp — the program's entry: a Windows GUI entry point that hands its
// module handle to the media library, plain main elsewhere. Both hand the command
// line to the engine (a game started without options runs as it always has).
#include "main_loop.h"

#ifdef _WIN32

#include <SDL.h>

#include <cstdlib>

// The GUI entry gets the command line as one string; the C runtime has split it
// into __argc and __argv already.
extern "C" int __stdcall WinMain(void *instance, void *, char *, int) {
  SDL_SetModuleHandle(instance);
  return engine_main(__argc, __argv);
}

#else

int main(int argc, char **argv) { return engine_main(argc, argv); }

#endif
