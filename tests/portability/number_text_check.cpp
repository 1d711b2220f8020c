// print_float against the C library's snprintf: the same bytes for every conversion
// and precision, on edge values, halfway cases and millions of random values. A plain
// program rather than a GoogleTest one, so that the 32-bit build (which has no 32-bit
// GoogleTest) runs it too. Not timed; the count is bounded so the sanitizer build
// stays within its time. `number_text_check [RANDOM_VALUES]`.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "runtime/number_text.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr long DEFAULT_RANDOM_VALUES = 300000;
#else
constexpr long DEFAULT_RANDOM_VALUES = 3000000;
#endif

const char CONVERSIONS[] = {'e', 'E', 'f', 'g', 'G'};
long passed = 0, failed = 0;

double from_bits(uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// One value under one conversion and precision; a difference is printed, the first
// twenty of them.
void compare(char conversion, int precision, double x) {
  char directive[16], want[512], got[512];
  std::snprintf(directive, sizeof directive, "%%.%d%c", precision, conversion);
  int want_len = std::snprintf(want, sizeof want, directive, x);
  int got_len = print_float(got, sizeof got, conversion, precision, x);
  if (got_len < 0 || (got_len == want_len && std::strcmp(got, want) == 0)) {
    passed++;
    return;
  }
  if (failed++ < 20) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    std::printf("FAIL %s of 0x%016llx: want \"%s\", got \"%s\"\n", directive, static_cast<unsigned long long>(u), want,
                got);
  }
}

void check(bool ok, const char *what) {
  if (ok) {
    passed++;
  } else {
    failed++;
    std::printf("FAIL %s\n", what);
  }
}

void edge_values() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double edges[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 1e-5, 1e-4, 9.5e-5,
                          0.0001, 123456.5, 999999.5, 9.9999995, 1e15, 1e16, 1e17, 1e21, 1e22, 1e23,
                          5e-324, -5e-324, DBL_MIN, DBL_MAX, -DBL_MAX, DBL_EPSILON, 0.1, 0.2, 0.3,
                          1.0 / 3, 2.0 / 3, 9007199254740993.0, 4503599627370495.5, 1e300, 1e-300,
                          inf, -inf, nan, -nan, from_bits(0x7ff8000000000001ull), from_bits(0xfff0000000000001ull)};
  for (double x : edges)
    for (char conversion : CONVERSIONS)
      for (int precision = 0; precision <= 99; precision++) compare(conversion, precision, x);
}

// Values exactly halfway at the printed precision: k + 0.5 scaled by powers of two.
void halfway_cases() {
  for (int k = 0; k < 2000; k++)
    for (int scale = 0; scale <= 10; scale++) {
      double x = (k + 0.5) / static_cast<double>(1 << scale);
      for (char conversion : CONVERSIONS)
        for (int precision = 0; precision <= 12; precision++) {
          compare(conversion, precision, x);
          compare(conversion, precision, -x);
        }
    }
}

void random_values(long count) {
  std::mt19937_64 random(20261221);
  std::uniform_int_distribution<int> small_precision(0, 17);
  std::uniform_int_distribution<int> any_precision(0, 99);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (long n = 0; n < count; n++) {
    // Half any bit pattern (every exponent, subnormals, NaNs), half numbers of the
    // size games print, some of them with few digits.
    double x = (n & 1) ? from_bits(random()) : unit(random) * std::pow(10.0, exponent(random));
    if ((n & 6) == 2) x = std::round(x * 1000) / 1000;
    for (char conversion : CONVERSIONS) {
      // Fixed printing of huge random bit patterns is long; mostly small precisions.
      int precision = (n % 64 == 0) ? any_precision(random) : small_precision(random);
      compare(conversion, precision, x);
    }
  }
}

void limits() {
  char out[32];
#if defined(__GLIBC__)
  // Elsewhere the C library prints and the comparisons above hold trivially.
  check(print_float(out, sizeof out, 'f', 3, 2.0 / 3) == 5 && std::strcmp(out, "0.667") == 0, "prints 0.667 itself");
  check(print_float(out, sizeof out, 'G', 6, -1.0 / 0.0) == 4 && std::strcmp(out, "-INF") == 0, "prints -INF itself");
#endif
  check(print_float(out, sizeof out, 'd', 3, 1.0) == -1, "refuses %d");
  check(print_float(out, sizeof out, 'f', 100, 1.0) == -1, "refuses precision 100");
  check(print_float(out, 8, 'f', 6, 1e10) == -1, "refuses a text longer than the buffer");
}

}  // namespace

int main(int argc, char **argv) {
  long count = argc > 1 ? std::atol(argv[1]) : DEFAULT_RANDOM_VALUES;
  limits();
  edge_values();
  halfway_cases();
  random_values(count);
  std::printf("number_text: %ld passed, %ld failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
