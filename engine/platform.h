// engine/platform.h — the little the host needs from the operating system beside SDL:
// showing a fatal message to a player who has no terminal.
#pragma once

// Shows text in a modal error box titled "Error". Does nothing where the system has
// no such box; the text has been written to standard error before this is called.
void show_error_box(const char *text);
