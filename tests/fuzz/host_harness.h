// host_harness.h — stand-ins for the host's fatal paths, so the host's parsers can be
// fuzzed in one process: fatal_error and check_failed throw instead of ending the
// process, and the harness resets the host's settings after every input.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "input.h"
#include "main_loop.h"

// Everything engine/host.cpp defines has a stand-in here, so the linker never takes
// that file (and its fatal_error) from the engine library.
HostSettings host = {0, 1, nullptr, false};
static uint32_t harness_clock_now(void) { return 0; }
static void harness_clock_delay(uint32_t) {}
HostClock host_clock = {harness_clock_now, harness_clock_delay};
void register_shutdown(void (*)(void)) {}
void register_error_display(void (*)(const char *)) {}

struct HostAbort {
  char message[256];
};

void fatal_error(const char *format, ...) {
  HostAbort abort_record;
  va_list args;
  va_start(args, format);
  vsnprintf(abort_record.message, sizeof abort_record.message, format, args);
  va_end(args);
  throw abort_record;
}

void check_failed(const char *condition, const char *file, int line) {
  fatal_error("%s:%d: check failed: %s\n", file, line, condition);
}

static inline void reset_host_settings(void) {
  free(host.mod_path);
  host = HostSettings{0, 1, nullptr, false};
  free(bindings.entries);
  bindings = BindingList{0, nullptr};
  clear_pad_bindings();
}
