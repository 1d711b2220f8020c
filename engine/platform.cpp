// engine/platform.cpp — the platform layer: the fatal-error message box.
//
// On Windows the box is the system's MessageBoxA, declared here by hand so that no
// platform header is pulled into the engine. Elsewhere standard error is the only
// place the message goes.
#include "platform.h"

#ifdef _WIN32

extern "C" __declspec(dllimport) int __stdcall MessageBoxA(void *owner, const char *text,
                                                           const char *caption, unsigned type);

static const unsigned MESSAGE_BOX_ICON_ERROR = 0x10; // MB_ICONERROR

void show_error_box(const char *text) {
  MessageBoxA(nullptr, text, "Error", MESSAGE_BOX_ICON_ERROR);
}

#else

void show_error_box(const char *) {}

#endif
