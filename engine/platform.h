// engine/platform.h — the little the host needs from the operating system beside SDL:
// showing a fatal message to a player who has no terminal, the stop signals, and
// the alarm of the script time limit.
#pragma once

// Shows text in a modal error box titled "Error". Does nothing where the system has
// no such box; the text has been written to standard error before this is called.
void show_error_box(const char *text);

// Calls on_stop from a signal handler whenever the process is asked to stop (SIGINT,
// SIGTERM), in place of the media library's own handler, which only queues a quit
// event that a looping script never lets the host read.
void install_stop_handler(void (*on_stop)(void));

// The one-shot alarm of the script time limit. on_expiry is called from a signal
// handler (or, on Windows, from the media library's timer thread) when an alarm
// started with start_script_alarm runs out before stop_script_alarm.
void install_script_alarm(void (*on_expiry)(void));
void start_script_alarm(double seconds);
void stop_script_alarm(void);

// Signal context: writes text to standard error and ends the process with 1 at once.
[[noreturn]] void exit_from_signal(const char *text);
