// engine/platform.cpp — the platform layer: the fatal-error message box, the stop
// signals and the script alarm.
//
// On Windows the box is the system's MessageBoxA, declared here by hand so that no
// platform header is pulled into the engine. Elsewhere standard error is the only
// place the message goes.
//
// The script alarm is a POSIX timer of its own (not alarm or ITIMER_REAL, which a
// parent may have set to watch the whole process) that raises SIGVTALRM; on Windows
// it is a timer of the media library.
#include "platform.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32

#include <SDL.h>

extern "C" __declspec(dllimport) int __stdcall MessageBoxA(void *owner, const char *text,
                                                           const char *caption, unsigned type);

static const unsigned MESSAGE_BOX_ICON_ERROR = 0x10; // MB_ICONERROR

void show_error_box(const char *text) {
  MessageBoxA(nullptr, text, "Error", MESSAGE_BOX_ICON_ERROR);
}

#include <io.h>

void exit_from_signal(const char *text) {
  _write(2, text, (unsigned)strlen(text));
  _exit(1);
}

static void (*stop_callback)(void) = nullptr;

// The C runtime resets a handler to the default before calling it.
static void on_stop_signal(int signal_number) {
  std::signal(signal_number, on_stop_signal);
  stop_callback();
}

void install_stop_handler(void (*on_stop)(void)) {
  stop_callback = on_stop;
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
}

static void (*alarm_callback)(void) = nullptr;
static SDL_TimerID alarm_timer = nullptr;

static Uint32 on_alarm(Uint32, void *) {
  alarm_callback();
  return 0;
}

void install_script_alarm(void (*on_expiry)(void)) { alarm_callback = on_expiry; }

void start_script_alarm(double seconds) {
  stop_script_alarm();
  double millis = seconds * 1000.0;
  alarm_timer = SDL_AddTimer(millis > 3e9 ? 3000000000u : millis < 1.0 ? 1u : (Uint32)millis, on_alarm, nullptr);
}

void stop_script_alarm(void) {
  if (alarm_timer) SDL_RemoveTimer(alarm_timer);
  alarm_timer = nullptr;
}

#else

#include <time.h>
#include <unistd.h>

void show_error_box(const char *) {}

void exit_from_signal(const char *text) {
  ssize_t written = write(2, text, strlen(text));
  (void)written;
  _exit(1);
}

static void (*stop_callback)(void) = nullptr;
static void (*alarm_callback)(void) = nullptr;
static timer_t alarm_timer;
static bool alarm_made = false;

static void on_stop_signal(int) { stop_callback(); }
static void on_alarm_signal(int) { alarm_callback(); }

static void handle_signal(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

void install_stop_handler(void (*on_stop)(void)) {
  stop_callback = on_stop;
  handle_signal(SIGINT, on_stop_signal);
  handle_signal(SIGTERM, on_stop_signal);
}

void install_script_alarm(void (*on_expiry)(void)) {
  alarm_callback = on_expiry;
  handle_signal(SIGVTALRM, on_alarm_signal);
  struct sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGVTALRM;
  alarm_made = timer_create(CLOCK_MONOTONIC, &event, &alarm_timer) == 0;
}

static void set_alarm(double seconds) {
  if (!alarm_made) return;
  struct itimerspec when = {};
  when.it_value.tv_sec = (time_t)seconds;
  when.it_value.tv_nsec = (long)((seconds - (double)(time_t)seconds) * 1e9);
  timer_settime(alarm_timer, 0, &when, nullptr);
}

// A limit too long to be meant is as good as a year; one too short still fires.
void start_script_alarm(double seconds) { set_alarm(seconds > 3e7 ? 3e7 : seconds > 1e-9 ? seconds : 1e-9); }
void stop_script_alarm(void) { set_alarm(0.0); }

#endif
