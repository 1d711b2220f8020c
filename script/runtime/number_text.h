// number_text.h — the texts of printf's %e, %f and %g for a number, written without
// the C library's multi-precision printing.
#pragma once

#include <cstddef>

// Writes what snprintf(out, size, "%.<precision><conversion>", x) writes for
// conversion e, E, f, g or G and precision 0..99 (no flags, no width), and returns
// its length; -1 when this build leaves the job to the C library, whose output it
// would not match, or when out is too small.
int print_float(char *out, size_t size, char conversion, int precision, double x);
