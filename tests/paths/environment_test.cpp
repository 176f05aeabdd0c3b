/* The fast paths yield to the reference outside the default floating-point
 * environment.  SSE arithmetic obeys MXCSR (flush-to-zero, denormals-are-
 * zero, its rounding mode) and the x87 reference obeys the x87 control
 * word, so a fast path that ran under a host's non-default setting would
 * part from the reference: denormals-are-zero alone turns a block of
 * subnormal samples into 0.  A host that unmasks an exception must not see
 * a trap the reference would not raise: the fast paths' cvttps2dq raises
 * invalid on a NaN or a value beyond the int32 range, the reference's
 * conversion raises nothing.  Under each setting below, the AVX2-pinned
 * build of every library (and the AVX-512 one of libbilinear) must
 * return, give the scalar build's bits, and
 * leave the setting as it found it.  The Windows build has the stack-
 * combination library alone, which follows the thread's x87 precision: at
 * 53 and 24 bits its fast path must yield as well. */
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bits.h"
#include "fpu.h"
#include "paths.h"

namespace {

struct Environment {
    const char *name;
    std::uint32_t mxcsr_set;    // bits or-ed into MXCSR
    std::uint16_t x87_set;      // control-word fields replacing precision and rounding
    std::uint32_t mxcsr_unmask; // exception masks cleared in MXCSR
    std::uint16_t x87_unmask;   // exception masks cleared in the x87 control word
};

const std::uint32_t kDaz = 1u << 6, kFtz = 1u << 15, kMxcsrUp = 2u << 13;
const std::uint16_t kX87Default = ictest::kX87Precision64,
                    kX87Precision53 = ictest::kX87Precision53, kX87Precision24 = 0,
                    kX87Down = ictest::kX87Precision64 | (1u << 10);
/* The masks of invalid, divide-by-zero and overflow: bits 7, 9, 10 of
 * MXCSR, bits 0, 2, 3 of the x87 control word.  The reference raises none
 * of them on the inputs below, so unmasking them changes nothing there. */
const std::uint32_t kMxcsrInvalid = 1u << 7, kMxcsrTraps = kMxcsrInvalid | 3u << 9;
const std::uint16_t kX87Invalid = 1u << 0, kX87Traps = kX87Invalid | 3u << 2;

const Environment kEnvironments[] = {
    {"denormals-are-zero", kDaz, kX87Default, 0, 0},
    {"flush-to-zero", kFtz, kX87Default, 0, 0},
    {"both", kDaz | kFtz, kX87Default, 0, 0},
    {"MXCSR rounds upward", kMxcsrUp, kX87Default, 0, 0},
    {"x87 53-bit precision", 0, kX87Precision53, 0, 0},
    {"x87 24-bit precision", 0, kX87Precision24, 0, 0},
    {"x87 rounds downward", 0, kX87Down, 0, 0},
    {"MXCSR traps invalid", 0, kX87Default, kMxcsrInvalid, 0},
    {"x87 traps invalid", 0, kX87Default, 0, kX87Invalid},
    {"both trap invalid, divide-by-zero, overflow", 0, kX87Default, kMxcsrTraps, kX87Traps},
};

using ictest::mxcsr;
using ictest::set_mxcsr;
using ictest::set_x87_control;
using ictest::x87_control;

/* Sets one environment for its lifetime.  The sticky exception flags are
 * cleared first: an x87 flag left pending under a mask that is then
 * cleared would trap at the next x87 instruction. */
class Scoped {
  public:
    explicit Scoped(const Environment &e) : mxcsr_(mxcsr()), x87_(x87_control())
    {
        ictest::clear_x87_exceptions();
        set_mxcsr(((mxcsr_ & ~0x3fu) | e.mxcsr_set) & ~e.mxcsr_unmask);
        set_x87_control(
            static_cast<std::uint16_t>(((x87_ & ~0x0f00u) | e.x87_set) & ~e.x87_unmask));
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

/* A stack whose pixels hold either subnormal samples only or ordinary
 * ones only: the Windows fast path leaves a pixel whose samples span more
 * binades than its double sums hold exactly to the reference, so mixed
 * pixels would not reach it. */
std::vector<float> stack_samples(int nframes, int npixels, std::uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<float> v(static_cast<std::size_t>(nframes * npixels));
    for (int f = 0; f < nframes; ++f)
        for (int p = 0; p < npixels; ++p)
            v[static_cast<std::size_t>(f * npixels + p)] =
                p % 2 == 0 ? ictest::from_bits(1 + g() % 0x7fffffu)
                           : std::uniform_real_distribution<float>(900.0f, 1100.0f)(g);
    return v;
}

/* Samples whose clipped means raise nothing in the reference.  With
 * subnormal samples a pixel's variance can round to 0, every sample is
 * then rejected, and the mean of no survivors, 0 / 0, raises invalid in
 * the reference itself; so does its comparison with a NaN, which is a
 * signalling one. */
std::vector<float> ordinary_samples(std::size_t n, std::uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<float> v(n);
    for (float &x : v)
        x = std::uniform_real_distribution<float>(-4.0f, 4.0f)(g);
    return v;
}

/* Subnormal samples with a NaN and values beyond the int32 range among
 * them, which a blank test or a cell index converts.  Binning and the
 * resampling reference raise nothing on them. */
[[maybe_unused]] std::vector<float> samples_with_specials(std::size_t n, std::uint32_t seed)
{
    std::vector<float> v = samples(n, seed);
    for (std::size_t i = 0; i < n; i += 7)
        v[i] = i % 3 == 0 ? std::nanf("") : i % 3 == 1 ? 3e9f : -5e9f;
    return v;
}

typedef int (*BinningFn)(int, int, int, const float *, float *, int);
typedef int (*RobustMeanFn)(int, int, int, const float *, float, int, float *);
typedef int (*TranslateFn)(int, int, int, const float *, const float *, float *);

const int kFrames = 5, kRows = 6, kCols = 37;

/* The checks come after the environment is restored: only the two calls
 * run under it. */
#if !defined(_WIN32)
TEST(Environment, BinningYields)
{
    IC_SKIP_WITHOUT_AVX2();
    ictest::PathPair<BinningFn> fn("binning", "Binning2x2");
    ASSERT_TRUE(fn.scalar && fn.avx2);
    const std::vector<float> in = samples_with_specials(kFrames * kRows * kCols, 11);
    const std::size_t m = kFrames * (kRows / 2) * (kCols / 2);
    for (const Environment &e : kEnvironments) {
        SCOPED_TRACE(e.name);
        std::vector<float> want(m), got(m);
        bool unchanged;
        {
            Scoped env(e);
            fn.scalar(kFrames, kRows, kCols, in.data(), want.data(), 7);
            fn.avx2(kFrames, kRows, kCols, in.data(), got.data(), 7);
            unchanged = env.unchanged();
        }
        EXPECT_TRUE(unchanged);
        EXPECT_BITS_ARRAY(want, got);
    }
}

#endif

/* Each fast path build in turn: AVX2, and AVX-512 where the library has
 * one; rows of 37 take a block of 32 on the AVX-512 path. */
void robust_mean_yields(const char *path)
{
    RobustMeanFn scalar =
        ictest::pinned_export<RobustMeanFn>(ictest::kRobustMeanLib, "scalar", "Robust_mean");
    RobustMeanFn fast = ictest::pinned_export<RobustMeanFn>(ictest::kRobustMeanLib, path,
                                                            "Robust_mean");
    ASSERT_TRUE(scalar && fast);
    const std::vector<float> subnormals = stack_samples(kFrames, kRows * kCols, 12);
    const std::vector<float> ordinary = ordinary_samples(kFrames * kRows * kCols, 12);
    for (const Environment &e : kEnvironments) {
        SCOPED_TRACE(::testing::Message() << path << ", " << e.name);
        const std::vector<float> &in = e.mxcsr_unmask | e.x87_unmask ? ordinary : subnormals;
        std::vector<float> want(kRows * kCols), got(kRows * kCols);
        bool unchanged;
        {
            Scoped env(e);
            scalar(kFrames, kRows, kCols, in.data(), 1.5f, 3, want.data());
            fast(kFrames, kRows, kCols, in.data(), 1.5f, 3, got.data());
            unchanged = env.unchanged();
        }
        EXPECT_TRUE(unchanged);
        EXPECT_BITS_ARRAY(want, got);
    }
}

TEST(Environment, RobustMeanYields)
{
    IC_SKIP_WITHOUT_AVX2();
    robust_mean_yields("avx2");
}

#if defined(IC_HAVE_ROBUSTMEAN_AVX512)
TEST(Environment, RobustMeanYieldsOnAvx512)
{
    if (!ic::cpu_has_avx512())
        GTEST_SKIP() << "this CPU (or its OS) has no AVX-512 F, DQ, BW and VL";
    robust_mean_yields("avx512");
}
#endif

#if !defined(_WIN32)
/* A NaN or a far shift sends the cell index through cvttps2dq; the same
 * dispatch serves all four resampling exports.  Each fast path build of
 * the library in turn: AVX2 and AVX-512. */
void translate_yields(const char *path)
{
    TranslateFn scalar = ictest::pinned_export<TranslateFn>("bilinear", "scalar", "Translate");
    TranslateFn fast = ictest::pinned_export<TranslateFn>("bilinear", path, "Translate");
    ASSERT_TRUE(scalar && fast);
    const std::vector<float> in = samples_with_specials(kFrames * kRows * kCols, 13);
    const float shifts[][2] = {{0.375f, -0.6875f}, {std::nanf(""), 0.5f}, {0.25f, 1e10f}};
    for (const Environment &e : kEnvironments) {
        for (const float *shift : shifts) {
            SCOPED_TRACE(::testing::Message()
                         << path << ", " << e.name << ", shift " << shift[0] << " " << shift[1]);
            std::vector<float> want(in.size()), got(in.size());
            bool unchanged;
            {
                Scoped env(e);
                scalar(kFrames, kRows, kCols, in.data(), shift, want.data());
                fast(kFrames, kRows, kCols, in.data(), shift, got.data());
                unchanged = env.unchanged();
            }
            EXPECT_TRUE(unchanged);
            EXPECT_BITS_ARRAY(want, got);
        }
    }
}

TEST(Environment, TranslateYields)
{
    IC_SKIP_WITHOUT_AVX2();
    translate_yields("avx2");
}

#if defined(IC_HAVE_BILINEAR_AVX512)
TEST(Environment, TranslateYieldsOnAvx512)
{
    if (!ic::cpu_has_avx512())
        GTEST_SKIP() << "this CPU (or its OS) has no AVX-512 F, DQ, BW and VL";
    translate_yields("avx512");
}
#endif
#endif

} // namespace
