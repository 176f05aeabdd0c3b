/* Bit-level comparison of float results: the one equality the tests use.
 * Two results agree only when their 32-bit patterns do, so +0 and -0
 * differ and NaNs compare by payload. */
#ifndef IMAGECUBE_TESTS_BITS_H
#define IMAGECUBE_TESTS_BITS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ictest {

inline std::uint32_t bits_of(float v)
{
    std::uint32_t b;
    // Copying the bytes avoids the strict-aliasing violation a pointer cast would be; 1.0f gives
    // 0x3f800000 and -0.0f gives 0x80000000.
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline float from_bits(std::uint32_t b)
{
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

inline std::string describe(float v)
{
    char buf[64];
    // Nine significant digits tell any two finite floats apart; the hex pattern is still needed
    // for NaNs, whose payload %g does not show.
    std::snprintf(buf, sizeof buf, "0x%08x (%.9g)", static_cast<unsigned>(bits_of(v)),
                  static_cast<double>(v));
    return buf;
}

inline ::testing::AssertionResult same_bits(const char *expected_expr, const char *actual_expr,
                                            float expected, float actual)
{
    // Compared as integers, because float == would take +0 and -0 as equal and a NaN as unequal to
    // itself.
    if (bits_of(expected) == bits_of(actual))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual_expr << " is " << describe(actual) << ", "
                                         << expected_expr << " is " << describe(expected);
}

/* Element-wise over two arrays; reports the first few differing indices. */
inline ::testing::AssertionResult same_bits_array(const char *expected_expr,
                                                  const char *actual_expr,
                                                  const std::vector<float> &expected,
                                                  const std::vector<float> &actual)
{
    // Must come before the loop, which indexes actual by expected's size.
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure()
               << expected_expr << " and " << actual_expr << " differ in size";
    ::testing::AssertionResult r = ::testing::AssertionSuccess();
    int shown = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (bits_of(expected[i]) == bits_of(actual[i]))
            continue;
        // Only the first mismatch swaps success for a failure; doing so again would discard the
        // lines already appended.
        if (shown == 0)
            r = ::testing::AssertionFailure() << actual_expr << " differs from " << expected_expr;
        // Indices of the first eight mismatches are listed; later ones only raise the count.
        if (shown++ < 8)
            r << "\n  [" << i << "] " << describe(actual[i]) << ", expected "
              << describe(expected[i]);
    }
    return r;
}

} // namespace ictest

// The macro passes both arguments' source text ahead of their values, hence same_bits' parameter
// order; a failure is non-fatal.
#define EXPECT_BITS(expected, actual) EXPECT_PRED_FORMAT2(::ictest::same_bits, expected, actual)
#define EXPECT_BITS_ARRAY(expected, actual) \
    EXPECT_PRED_FORMAT2(::ictest::same_bits_array, expected, actual)

#endif
