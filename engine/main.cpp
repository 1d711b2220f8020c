// engine/main.cpp — the program's entry: a Windows GUI entry point that hands its
// module handle to the media library, plain main elsewhere. Neither uses its
// arguments; the game takes no command line.
#include "main_loop.h"

#ifdef _WIN32

#include <SDL.h>

extern "C" int __stdcall WinMain(void *instance, void *, char *, int) {
  SDL_SetModuleHandle(instance);
  return engine_main();
}

#else

int main() { return engine_main(); }

#endif
