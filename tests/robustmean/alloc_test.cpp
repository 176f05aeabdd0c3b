// What the library does when its scratch memory cannot be had.
//
// This program replaces the non-throwing array new, and array delete, to
// count and to fail on demand.  On Linux a replacement in the executable
// takes the place of libstdc++'s for the shared library as well, so the
// library under test is the shipped one; the allocation count proves the
// replacement was reached.  The Windows DLL carries its own runtime, which
// no host can replace, so there this program compiles the library's
// sources itself, with the DLL's definitions.
#include "imagecube/robustmean.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "bits.h"
#include "fpu.h"

namespace {

bool g_armed = false;  // count and fail only inside the call under test
int g_fail_at = 0;     // the allocation that fails, counted from 1; 0 none
int g_allocations = 0;
int g_live = 0;

} // namespace

void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    if (g_armed && ++g_allocations == g_fail_at)
        return nullptr;
    void *p = std::malloc(n ? n : 1);
    if (g_armed && p != nullptr)
        ++g_live;
    return p;
}

// The throwing form too, so that every array, the test framework's
// included, comes from malloc and goes back through the delete[] below.
void *operator new[](std::size_t n)
{
    void *p = std::malloc(n ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void operator delete[](void *p) noexcept
{
    if (g_armed && p != nullptr)
        --g_live;
    std::free(p);
}

void operator delete[](void *p, std::size_t) noexcept { operator delete[](p); }

namespace {

void arm(int fail_at)
{
    g_fail_at = fail_at;
    g_allocations = 0;
    g_live = 0;
    g_armed = true;
}

// 5 frames of 2 x 3; pixel p holds the worked example 0, 2, 4, 10, 104
// shifted by p, whose clipped mean at kappa 1 after two passes is 3 + p.
const int kFrames = 5, kRows = 2, kCols = 3, kPixels = kRows * kCols;

std::vector<float> cube()
{
    const float worked[kFrames] = {0, 2, 4, 10, 104};
    std::vector<float> v;
    for (int f = 0; f < kFrames; ++f)
        for (int p = 0; p < kPixels; ++p)
            v.push_back(worked[f] + static_cast<float>(p));
    return v;
}

struct FailCase {
    const char *what;
    int fail_at;   // 1 is the sample vector, 2 + p the mask of pixel p
    int nan_from;  // pixels [nan_from, nan_to) come out NaN
    int nan_to;
};

const FailCase fail_cases[] = {
    {"nothing fails", 0, 0, 0},
    {"the sample vector", 1, 0, kPixels},
    {"the mask of the first pixel", 2, 0, 1},
    {"the mask of pixel 3", 5, 3, 4},
    {"the mask of the last pixel", 1 + kPixels, kPixels - 1, kPixels},
};

TEST(RobustMeanAllocation, FailureGivesNaNAndLeaksNothing)
{
    const std::vector<float> in = cube();
    for (const FailCase &c : fail_cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> out(kPixels, -7.0f);
        arm(c.fail_at);
        const int rc = Robust_mean(kFrames, kRows, kCols, in.data(), 1, 2, out.data());
        g_armed = false;
        EXPECT_EQ(0, rc);
        // The sample vector once, then one mask per pixel, unless the
        // sample vector was refused.
        EXPECT_EQ(c.fail_at == 1 ? 1 : 1 + kPixels, g_allocations);
        EXPECT_EQ(0, g_live) << "scratch not released";
        for (int p = 0; p < kPixels; ++p) {
            SCOPED_TRACE(p);
            if (p >= c.nan_from && p < c.nan_to)
                EXPECT_TRUE(std::isnan(out[p])) << ictest::describe(out[p]);
            else
                EXPECT_BITS(3.0f + static_cast<float>(p), out[p]);
        }
    }
}

#if defined(IC_TEST_NEEDS_AVX2)
// The vector path takes rows of 8 pixels or more with one scratch block
// for the whole call, after the sample vector.  Refused, the call falls
// back to the scalar loop and its per-pixel masks, with the same results.
// 5 frames of 1 x 16, pixel p the worked example shifted by p.  The x87
// unit at 64-bit precision, where the Windows vector path runs (a Win32
// thread may start at 53).
TEST(RobustMeanAllocation, VectorScratchRefusedGivesSameResults)
{
    const std::uint16_t saved = ictest::x87_control();
    ictest::set_x87_extended_nearest();
    const int kWide = 16;
    const float worked[kFrames] = {0, 2, 4, 10, 104};
    std::vector<float> in;
    for (int f = 0; f < kFrames; ++f)
        for (int p = 0; p < kWide; ++p)
            in.push_back(worked[f] + static_cast<float>(p));
    const struct {
        const char *what;
        int fail_at;
        int allocations;
        bool nan;
    } cases[] = {
        {"nothing fails: the sample vector and one block", 0, 2, false},
        {"the sample vector", 1, 1, true},
        {"the block: the scalar loop, a mask per pixel", 2, 2 + kWide, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> out(kWide, -7.0f);
        arm(c.fail_at);
        EXPECT_EQ(0, Robust_mean(kFrames, 1, kWide, in.data(), 1, 2, out.data()));
        g_armed = false;
        EXPECT_EQ(c.allocations, g_allocations);
        EXPECT_EQ(0, g_live) << "scratch not released";
        for (int p = 0; p < kWide; ++p) {
            SCOPED_TRACE(p);
            if (c.nan)
                EXPECT_TRUE(std::isnan(out[p])) << ictest::describe(out[p]);
            else
                EXPECT_BITS(3.0f + static_cast<float>(p), out[p]);
        }
    }
    ictest::set_x87_control(saved);
}
#endif

#if !defined(_WIN32)
TEST(RobustMeanAllocation, SigmaClipWithoutMaskIsNaN)
{
    float samples[] = {0, 2, 4, 10, 104};
    arm(1);
    const float got = sigma_clip(samples, 5, 1, 2);
    g_armed = false;
    EXPECT_EQ(1, g_allocations);
    EXPECT_TRUE(std::isnan(got)) << ictest::describe(got);

    arm(0);
    EXPECT_BITS(3.0f, sigma_clip(samples, 5, 1, 2));
    g_armed = false;
    EXPECT_EQ(0, g_live);
}
#endif

} // namespace
