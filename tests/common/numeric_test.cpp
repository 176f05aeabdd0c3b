// The rounding and conversion helpers every kernel is built on, and the
// build flags they rely on, checked on each target against values worked
// out by hand.  On i386 the flags test fails for x87 float maths; under
// wine these prove the MinGW build.
#include "numeric.h"

#include <cfenv>
#include <cmath>
#include <limits>

#include "bits.h"

namespace {

std::uint64_t bits64(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

struct SingleCase {
    const char *what;
    long double value;
    std::uint32_t expected;
};

const SingleCase single_cases[] = {
    {"tie below an even neighbour", 1.0L + 0x1p-24L, 0x3f800000},
    {"just above the tie", 1.0L + 0x1p-24L + 0x1p-63L, 0x3f800001},
    {"tie above an odd neighbour", 1.0L + 0x3p-24L, 0x3f800002},
    {"just below the tie", 1.0L + 0x3p-24L - 0x1p-62L, 0x3f800001},
    {"2^24 + 1 ties to 2^24", 0x1p24L + 1.0L, 0x4b800000},
    {"2^24 + 3 ties up", 0x1p24L + 3.0L, 0x4b800002},
    {"half the smallest subnormal ties to +0", 0x1p-150L, 0x00000000},
    {"three quarters of it rounds up", 0x3p-151L, 0x00000001},
    {"tie between the largest subnormal and 2^-126", 0x1p-126L - 0x1p-150L, 0x00800000},
    {"far below the subnormals", 0x1p-200L, 0x00000000},
    {"negative zero", -0.0L, 0x80000000},
    {"a tie at FLT_MAX overflows", 0x1.fffffep127L + 0x1p103L, 0x7f800000},
    {"just below that tie", 0x1.fffffep127L + 0x1p103L - 0x1p80L, 0x7f7fffff},
    {"negative tie", -(1.0L + 0x1p-24L), 0xbf800000},
};

TEST(ToSingle, RoundsOnceToNearestEven)
{
    for (const SingleCase &c : single_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_BITS(ictest::from_bits(c.expected), ic::to_single(c.value));
    }
}

// A running sum rounded at every step, as the kernels keep them: three
// samples of 1.7f sum to 0x40a33334 in single precision (the exact
// 5.1000001430511474609375 is not a float), so the mean is one ulp above
// 1.7f.  Left in an 80-bit register the sum stays exact and the mean is
// 1.7f itself.
TEST(ToSingle, DropsExcessPrecisionOfArithmetic)
{
    const float sample = 0x1.b33334p+0f;  // 1.7f
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i)
        sum = ic::to_single(static_cast<long double>(sum) + sample);
    EXPECT_BITS(ictest::from_bits(0x40a33334), sum);
    EXPECT_BITS(ictest::from_bits(0x3fd9999b), ic::to_single(sum / 3.0L));
}

// The build flags: plain float arithmetic must round to single as well, so
// that code outside the helpers cannot carry excess precision (x87 float
// maths would give 1.7f here).
TEST(BuildFlags, FloatArithmeticRoundsToSingle)
{
    volatile float sample = 0x1.b33334p+0f;  // 1.7f
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i)
        sum += sample;
    const float mean = sum / 3.0f;
    EXPECT_BITS(ictest::from_bits(0x3fd9999b), mean);
#if defined(__i386__)
    EXPECT_EQ(0, FLT_EVAL_METHOD);
#endif
}

struct DoubleCase {
    const char *what;
    long double value;
    std::uint64_t expected;
};

const DoubleCase double_cases[] = {
    {"tie below an even neighbour", 1.0L + 0x1p-53L, 0x3ff0000000000000ULL},
    {"just above the tie", 1.0L + 0x1p-53L + 0x1p-63L, 0x3ff0000000000001ULL},
    {"tie above an odd neighbour", 1.0L + 0x3p-53L, 0x3ff0000000000002ULL},
    {"subnormal tie rounds to even", 0x3p-1075L, 0x0000000000000002ULL},
    {"negative zero", -0.0L, 0x8000000000000000ULL},
    {"beyond DBL_MAX", 0x1p1024L, 0x7ff0000000000000ULL},
};

TEST(ToDouble, RoundsOnceToNearestEven)
{
    for (const DoubleCase &c : double_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, bits64(ic::to_double(c.value)));
    }
}

struct IntCase {
    double value;
    std::int32_t expected;
};

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

const IntCase int_cases[] = {
    {0.0, 0},
    {-0.0, 0},
    {0x1p-1074, 0},
    {0.9999999, 0},
    {-0.9999999, 0},
    {1.0, 1},
    {-1.5, -1},
    {-5.7, -5},
    {2.5, 2},
    {16777217.0, 16777217},
    {0x1p30, 1 << 30},
    {2147483647.0, 2147483647},
    {2147483647.75, 2147483647},
    {2147483648.0, INT32_MIN},
    {-2147483647.0, -2147483647},
    {-2147483648.0, INT32_MIN},
    {-2147483648.75, INT32_MIN},
    {-2147483649.0, INT32_MIN},
    {4294967296.0 + 5.0, INT32_MIN},
    {1e300, INT32_MIN},
    {-1e300, INT32_MIN},
    {inf, INT32_MIN},
    {-inf, INT32_MIN},
    {nan, INT32_MIN},
    {-nan, INT32_MIN},
};

TEST(ToInt32, TruncatesAndMapsTheRestToMinimum)
{
    for (const IntCase &c : int_cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.expected, ic::to_int32(c.value));
    }
}

TEST(ToInt32, TruncatesTowardZeroWhateverTheRoundingMode)
{
    // The conversion must not depend on the thread's rounding mode.
    const int modes[] = {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST};
    for (int mode : modes) {
        ASSERT_EQ(0, std::fesetround(mode));
        volatile double v = -2.5;
        volatile double w = 7.9;
        EXPECT_EQ(-2, ic::to_int32(v));
        EXPECT_EQ(7, ic::to_int32(w));
    }
    std::fesetround(FE_TONEAREST);
}

TEST(CopyBits, KeepsSignallingNaN)
{
    const float snan = ictest::from_bits(0x7fa00001);
    float dst = 0.0f;
    ic::copy_bits(&dst, &snan);
    EXPECT_EQ(0x7fa00001u, ictest::bits_of(dst));
}

} // namespace
