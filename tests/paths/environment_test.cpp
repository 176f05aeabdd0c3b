/* The fast paths yield to the reference outside the default floating-point
 * environment.  SSE arithmetic obeys MXCSR (flush-to-zero, denormals-are-
 * zero, its rounding mode) and the x87 reference obeys the x87 control
 * word, so a fast path that ran under a host's non-default setting would
 * part from the reference: denormals-are-zero alone turns a block of
 * subnormal samples into 0.  Under each setting below, the AVX2-pinned
 * build of every library must give the scalar build's bits, and leave the
 * setting as it found it. */
#include <cstdint>
#include <random>
#include <vector>

#include "bits.h"
#include "fpu.h"
#include "paths.h"

namespace {

struct Environment {
    const char *name;
    std::uint32_t mxcsr_set; // bits or-ed into MXCSR
    std::uint16_t x87_set;   // control-word fields replacing precision and rounding
};

const std::uint32_t kDaz = 1u << 6, kFtz = 1u << 15, kMxcsrUp = 2u << 13;
const std::uint16_t kX87Default = ictest::kX87Precision64,
                    kX87Precision53 = ictest::kX87Precision53,
                    kX87Down = ictest::kX87Precision64 | (1u << 10);

const Environment kEnvironments[] = {
    {"denormals-are-zero", kDaz, kX87Default},    {"flush-to-zero", kFtz, kX87Default},
    {"both", kDaz | kFtz, kX87Default},           {"MXCSR rounds upward", kMxcsrUp, kX87Default},
    {"x87 53-bit precision", 0, kX87Precision53}, {"x87 rounds downward", 0, kX87Down},
};

using ictest::mxcsr;
using ictest::set_mxcsr;
using ictest::set_x87_control;
using ictest::x87_control;

/* Sets one environment for its lifetime. */
class Scoped {
  public:
    explicit Scoped(const Environment &e) : mxcsr_(mxcsr()), x87_(x87_control())
    {
        set_mxcsr(mxcsr_ | e.mxcsr_set);
        set_x87_control(static_cast<std::uint16_t>((x87_ & ~0x0f00u) | e.x87_set));
        mxcsr_in_ = mxcsr();
        x87_in_ = x87_control();
    }
    ~Scoped()
    {
        set_mxcsr(mxcsr_);
        set_x87_control(x87_);
    }
    /* The settings (not the sticky exception flags) are as they were set. */
    bool unchanged() const
    {
        return (mxcsr() & ~0x3fu) == (mxcsr_in_ & ~0x3fu) && x87_control() == x87_in_;
    }

  private:
    std::uint32_t mxcsr_, mxcsr_in_;
    std::uint16_t x87_, x87_in_;
};

/* Subnormal samples, which denormals-are-zero and flush-to-zero change,
 * mixed with ordinary ones with many significant bits, whose inexact
 * results any other rounding changes. */
std::vector<float> samples(std::size_t n, std::uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (g() % 2 == 0)
            v[i] = ictest::from_bits(1 + g() % 0x7fffffu); // subnormal
        else
            v[i] = std::uniform_real_distribution<float>(-4.0f, 4.0f)(g);
    }
    return v;
}

typedef int (*BinningFn)(int, int, int, const float *, float *, int);
typedef int (*RobustMeanFn)(int, int, int, const float *, float, int, float *);
typedef int (*TranslateFn)(int, int, int, const float *, const float *, float *);

const int kFrames = 5, kRows = 6, kCols = 37;

TEST(Environment, BinningYields)
{
    IC_SKIP_WITHOUT_AVX2();
    ictest::PathPair<BinningFn> fn("binning", "Binning2x2");
    ASSERT_TRUE(fn.scalar && fn.avx2);
    const std::vector<float> in = samples(kFrames * kRows * kCols, 11);
    const std::size_t m = kFrames * (kRows / 2) * (kCols / 2);
    for (const Environment &e : kEnvironments) {
        SCOPED_TRACE(e.name);
        std::vector<float> want(m), got(m);
        Scoped env(e);
        fn.scalar(kFrames, kRows, kCols, in.data(), want.data(), 7);
        fn.avx2(kFrames, kRows, kCols, in.data(), got.data(), 7);
        EXPECT_TRUE(env.unchanged());
        EXPECT_BITS_ARRAY(want, got);
    }
}

TEST(Environment, RobustMeanYields)
{
    IC_SKIP_WITHOUT_AVX2();
    ictest::PathPair<RobustMeanFn> fn("robustmean", "Robust_mean");
    ASSERT_TRUE(fn.scalar && fn.avx2);
    const std::vector<float> in = samples(kFrames * kRows * kCols, 12);
    for (const Environment &e : kEnvironments) {
        SCOPED_TRACE(e.name);
        std::vector<float> want(kRows * kCols), got(kRows * kCols);
        Scoped env(e);
        fn.scalar(kFrames, kRows, kCols, in.data(), 1.5f, 3, want.data());
        fn.avx2(kFrames, kRows, kCols, in.data(), 1.5f, 3, got.data());
        EXPECT_TRUE(env.unchanged());
        EXPECT_BITS_ARRAY(want, got);
    }
}

TEST(Environment, TranslateYields)
{
    IC_SKIP_WITHOUT_AVX2();
    ictest::PathPair<TranslateFn> fn("bilinear", "Translate");
    ASSERT_TRUE(fn.scalar && fn.avx2);
    const std::vector<float> in = samples(kFrames * kRows * kCols, 13);
    const float shift[2] = {0.375f, -0.6875f};
    for (const Environment &e : kEnvironments) {
        SCOPED_TRACE(e.name);
        std::vector<float> want(in.size()), got(in.size());
        Scoped env(e);
        fn.scalar(kFrames, kRows, kCols, in.data(), shift, want.data());
        fn.avx2(kFrames, kRows, kCols, in.data(), shift, got.data());
        EXPECT_TRUE(env.unchanged());
        EXPECT_BITS_ARRAY(want, got);
    }
}

} // namespace
