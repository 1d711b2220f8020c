// number_text.cpp — printf's floating-point texts through std::to_chars.
//
// std::to_chars with a precision prints the exact value, rounded as printf rounds
// it, in a few hundred instructions; glibc's printf took about 2,500 for a "%.3f".
// The two agree byte for byte with glibc (tests/unit/number_text.cpp checks millions
// of values); other C libraries print some values differently (Windows' runtime
// writes three exponent digits), so their builds keep snprintf.
#include "runtime/number_text.h"

#include <cstdio>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__) && __has_include(<charconv>)
#include <charconv>
#endif

#if defined(__GLIBC__) && defined(__cpp_lib_to_chars)

int print_float(char *out, size_t size, char conversion, int precision, double x) {
  std::chars_format format;
  switch (conversion) {
    case 'e': case 'E': format = std::chars_format::scientific; break;
    case 'f': format = std::chars_format::fixed; break;
    case 'g': case 'G': format = std::chars_format::general; break;
    default: return -1;
  }
  if (size == 0 || precision < 0 || precision > 99) return -1;
  std::to_chars_result r = std::to_chars(out, out + size - 1, x, format, precision);
  if (r.ec != std::errc()) return -1;
  *r.ptr = '\0';
  if (conversion == 'E' || conversion == 'G') {
    // The letters of the text are the exponent's e and those of inf and nan.
    for (char *c = out; c < r.ptr; c++)
      if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
  return static_cast<int>(r.ptr - out);
}

#else

int print_float(char *, size_t, char, int, double) { return -1; }

#endif
