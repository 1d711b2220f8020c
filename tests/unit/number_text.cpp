// print_float against the C library's snprintf: the same bytes for every conversion
// and precision, on edge values and on millions of random ones. Not timed; the count
// is bounded so the sanitizer build stays within its time.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "runtime/number_text.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr long RANDOM_VALUES = 300000;
#else
constexpr long RANDOM_VALUES = 3000000;
#endif

const char CONVERSIONS[] = {'e', 'E', 'f', 'g', 'G'};

// Compares one value under one conversion and precision; answers whether it matched
// or this build leaves the conversion to the C library (-1), which is also fine.
::testing::AssertionResult same_text(char conversion, int precision, double x) {
  char directive[16], want[512], got[512];
  std::snprintf(directive, sizeof directive, "%%.%d%c", precision, conversion);
  int want_len = std::snprintf(want, sizeof want, directive, x);
  int got_len = print_float(got, sizeof got, conversion, precision, x);
  if (got_len < 0 || (got_len == want_len && std::strcmp(got, want) == 0)) return ::testing::AssertionSuccess();
  char bits[32];
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  std::snprintf(bits, sizeof bits, "0x%016llx", static_cast<unsigned long long>(u));
  return ::testing::AssertionFailure() << directive << " of " << bits << ": want \"" << want << "\", got \""
                                       << (got_len < 0 ? "" : got) << "\"";
}

double from_bits(uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

}  // namespace

TEST(PrintFloat, EdgeValuesAtEveryPrecision) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double edges[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 1e-5, 1e-4, 9.5e-5,
                          0.0001, 123456.5, 999999.5, 9.9999995, 1e15, 1e16, 1e17, 1e21, 1e22, 1e23,
                          5e-324, -5e-324, DBL_MIN, DBL_MAX, -DBL_MAX, DBL_EPSILON, 0.1, 0.2, 0.3,
                          1.0 / 3, 2.0 / 3, 9007199254740993.0, 4503599627370495.5, 1e300, 1e-300,
                          inf, -inf, nan, -nan, from_bits(0x7ff8000000000001ull), from_bits(0xfff0000000000001ull)};
  for (double x : edges)
    for (char conversion : CONVERSIONS)
      for (int precision = 0; precision <= 99; precision++) ASSERT_TRUE(same_text(conversion, precision, x));
}

TEST(PrintFloat, HalfwayCasesRoundAsTheCLibraryDoes) {
  // Values exactly halfway at the printed precision: k + 0.5 scaled by powers of two.
  for (int k = 0; k < 2000; k++)
    for (int scale = 0; scale <= 10; scale++) {
      double x = (k + 0.5) / static_cast<double>(1 << scale);
      for (char conversion : CONVERSIONS)
        for (int precision = 0; precision <= 12; precision++) {
          ASSERT_TRUE(same_text(conversion, precision, x));
          ASSERT_TRUE(same_text(conversion, precision, -x));
        }
    }
}

TEST(PrintFloat, MillionsOfRandomValues) {
  std::mt19937_64 random(20261221);
  std::uniform_int_distribution<int> small_precision(0, 17);
  std::uniform_int_distribution<int> any_precision(0, 99);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (long n = 0; n < RANDOM_VALUES; n++) {
    // Half any bit pattern (every exponent, subnormals, NaNs), half numbers of the
    // size games print, with few digits or many.
    double x = (n & 1) ? from_bits(random()) : unit(random) * std::pow(10.0, exponent(random));
    if ((n & 6) == 2) x = std::round(x * 1000) / 1000;
    for (char conversion : CONVERSIONS) {
      // Fixed printing of huge random bit patterns is long; a small precision keeps it bounded.
      int precision = (n % 64 == 0) ? any_precision(random) : small_precision(random);
      ASSERT_TRUE(same_text(conversion, precision, x));
    }
  }
}

TEST(PrintFloat, GlibcBuildsPrintThemselves) {
  // Elsewhere the C library prints and the comparisons above hold trivially.
#if defined(__GLIBC__)
  char out[32];
  EXPECT_EQ(print_float(out, sizeof out, 'f', 3, 2.0 / 3), 5);
  EXPECT_STREQ(out, "0.667");
  EXPECT_EQ(print_float(out, sizeof out, 'G', 6, -1.0 / 0.0), 4);
  EXPECT_STREQ(out, "-INF");
#else
  GTEST_SKIP() << "this C library prints floating point itself";
#endif
}

TEST(PrintFloat, RefusesWhatItDoesNotPrint) {
  char out[8];
  EXPECT_EQ(print_float(out, sizeof out, 'd', 3, 1.0), -1);
  EXPECT_EQ(print_float(out, sizeof out, 'f', 100, 1.0), -1);
  EXPECT_EQ(print_float(out, sizeof out, 'f', 6, 1e10), -1);  // 17 bytes do not fit in 8
}
