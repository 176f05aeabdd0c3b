// Robust_mean and sigma_clip against values worked out by hand or with
// exact rational arithmetic (each case says how).  Where the Linux library
// (sums rounded to single) and the Windows DLL (sums kept extended) part,
// a case gives both results; the build picks the one it ships.
//
// On Windows the DLL is loaded by name, as a host would, and the test sets
// the x87 control word to 64-bit precision and round to nearest first,
// since the library uses whatever the thread has.
#include "robust_mean_entry.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "bits.h"
#include "fpu.h"
#include "guarded.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using ictest::Guarded;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float k17 = 0x1.b33334p+0f;  // 1.7f
const float k01 = 0x1.99999ap-4f;  // 0.1f
const float k68 = 0x1.b33334p+2f;  // 6.8f
const float k13 = 0x1.4cccccp+0f;  // 1.3f
const float k33 = 0x1.a66666p+1f;  // 3.3f
const float k58 = 0x1.733334p+2f;  // 5.8f
const float k03 = 0x1.333334p-2f;  // 0.3f

#if defined(_WIN32)
const bool kExtended = true;
#else
const bool kExtended = false;
#endif
using ictest::robust_mean;

class RobustMean : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = ictest::x87_control();
        ictest::set_x87_extended_nearest();
        ASSERT_NE(nullptr, robust_mean()) << "robust_mean.dll or its export not found";
    }
    void TearDown() override { ictest::set_x87_control(saved_); }

private:
    std::uint16_t saved_ = 0;
};

void expect_value(float expected, float actual)
{
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << ictest::describe(actual);
    else
        EXPECT_BITS(expected, actual);
}

struct ClipCase {
    const char *what;
    std::vector<float> samples;
    float kappa;
    int niter;
    float single_sums;    // Linux: sums, mean and variance rounded to single
    float extended_sums;  // Windows: the same held in extended precision
};

// Worked example 0, 2, 4, 10, 104 with kappa 1.  Pass 1: mean 24, squared
// deviations sum to 8056, variance 1611.2, sd ~40.1: only 104 (80 away) goes.
// Pass 2 over 0, 2, 4, 10: mean 4, variance 56/4 = 14, sd ~3.74: 0 and 10
// (4 and 6 away) go; an n - 1 divisor (sd ~4.32) would keep 0 and give 2.
// Pass 3 over 2, 4: mean 3, variance 1, sd 1: both lie exactly at the
// threshold and stay, so 3 holds for every later pass.
const std::vector<float> kWorked = {0, 2, 4, 10, 104};
const float kT = 0x1p-58f;
const std::vector<float> kTie = {1, -1, kT, kT, kT, kT, kT, kT};

const ClipCase clip_cases[] = {
    {"worked example, niter 0: plain mean 120/5", kWorked, 1, 0, 24, 24},
    {"worked example, niter -1 is niter 0", kWorked, 1, -1, 24, 24},
    {"worked example, niter 1 rejects 104", kWorked, 1, 1, 4, 4},
    {"worked example, niter 2 rejects 0 and 10", kWorked, 1, 2, 3, 3},
    {"worked example, niter 3: 2 and 4 at the threshold stay", kWorked, 1, 3, 3, 3},
    {"worked example, niter 10", kWorked, 1, 10, 3, 3},
    {"NaN kappa: every comparison is false, nothing rejected", kWorked, kNaN, 3, 24, 24},
    // Mean 0, variance (1 + 1)/2 = 1, sd 1.  The sum -1 + 1 is +0.
    {"-1, 1 at exactly kappa 1 sd stay", {-1, 1}, 1, 1, 0.0f, 0.0f},
    {"-1, 1 beyond 0.5 sd both go", {-1, 1}, 0.5f, 1, kNaN, kNaN},
    {"kappa 0 keeps only samples equal to the mean", {1, 2, 3}, 0, 1, 2, 2},
    {"kappa 0 with mean 1.5 keeps nothing", {1, 2}, 0, 1, kNaN, kNaN},
    {"equal samples with exact sums", {5, 5, 5}, 0, 3, 5, 5},
    // Linux: 1.7f + 1.7f = 3.4f exactly, + 1.7f rounds up to 0x1.466668p+2,
    // and /3 rounds to 0x1.b33336p+0, one ulp (2^-23) above 1.7f.  Each
    // deviation is -2^-23, so the variance is 2^-46 and sd 2^-23: all three
    // lie exactly at 1 sd, and all beyond 0.5 sd.  Extended: 3 * 1.7f is
    // exact, the mean is 1.7f, sd 0, nothing goes.
    {"three 1.7f at kappa 1", {k17, k17, k17}, 1, 1, 0x1.b33336p+0f, k17},
    {"three 1.7f at kappa 0.5", {k17, k17, k17}, 0.5f, 1, kNaN, k17},
    // Linux: the seventh partial sum rounds to 0x1.666668p-1 and /7 gives
    // 0x1.99999cp-4, one ulp (2^-27) above 0.1f; sd 2^-27, so every sample
    // lies 1 sd away: kept at kappa 3, all rejected at 0.5.  Extended: the
    // sum is exact and the mean is 0.1f itself.
    {"seven 0.1f at kappa 3", std::vector<float>(7, k01), 3, 1, 0x1.99999cp-4f, k01},
    {"seven 0.1f at kappa 0.5", std::vector<float>(7, k01), 0.5f, 1, kNaN, k01},
    {"seven 0.1f at kappa 3, five passes", std::vector<float>(7, k01), 3, 5, 0x1.99999cp-4f, k01},
    // Single: 2^24 + 1 is a tie and rounds to even, 2^24, twice; 2^24/3 =
    // 5592405.33 rounds to 5592405.5.  Extended: (2^24 + 2)/3 = 5592406.
    {"2^24, 1, 1: single sums lose the ones", {0x1p24f, 1, 1}, 1, 0, 0x1.555556p+22f,
     0x1.555558p+22f},
    // Summed in index order: 1 + 1 + 2^24 is exact in single as well.
    {"1, 1, 2^24: the ones first are kept", {1, 1, 0x1p24f}, 1, 0, 0x1.555558p+22f,
     0x1.555558p+22f},
    // Pass 1 of 19, -14, -9, 18, 20, 2: mean 6, squares sum to 1150, sd
    // ~13.84, so -14, -9 and 20 (20, 15, 14 away) go.  Pass 2 over 19, 18, 2:
    // mean 13, sd ~7.79, so 2 goes; 20 is only 7 away now but stays
    // rejected.  Result (19 + 18)/2; clearing the marks would give 19.
    {"marks are never cleared", {19, -14, -9, 18, 20, 2}, 1, 2, 18.5f, 18.5f},
    // 6.8f, 1.3f, 1.3f, 6.8f.  Linux: mean 0x1.033334p+2; the deviations
    // are 2.75 and -(2.75 + 2^-22); the squares, added unrounded, sum to
    // variance 0x1.e40002p+2 whose single sqrt is 2.75 exactly: the 6.8f
    // stay at the threshold, the 1.3f lie 2^-22 beyond and go.  (Rounding
    // each square first gives variance 0x1.e40004p+2, sd 2.75 + 2^-22, and
    // keeps all four.)  Extended: the mean is exact and all four deviations
    // are 2.75 + 2^-23; sqrt of its square is that value, a tie between
    // 2.75 and 2.75 + 2^-22 that rounds to the even 2.75, so all four go.
    {"squares added before rounding", {k68, k13, k13, k68}, 1, 1, k68, kNaN},
    // Three 3.3f: the single sum 0x1.3cccccp+3, divided by 3, rounds to
    // 3.3f itself, so the deviations and sd are 0 and all stay.  The
    // unrounded quotient lies ~7.9e-8 below 3.3f; measured from it, every
    // sample would be 1 sd away, beyond 0.9f sd.  Extended: exact, 3.3f.
    {"the pass uses the rounded mean", {k33, k33, k33}, 0x1.ccccccp-1f, 1, k33, k33},
    // 5.8f, 5.8f, 0.3f, 0.3f.  Linux: mean 0x1.866668p+1, variance
    // 0x1.e40004p+2, whose sqrt ~2.75 + 1.73e-7 rounds up to sd 2.75 + 2^-22;
    // the 0.3f lie 2.75 + 3 * 2^-24 away, inside it, so all four stay (an
    // unrounded sd would reject them).  Extended: every deviation is
    // 2.75 + 1.5 * 2^-24, its root rounds down to sd 2.75, all four go.
    {"the sd is rounded to single", {k58, k58, k03, k03}, 1, 1, 0x1.866668p+1f, kNaN},
    // 1, -1 and six t = 2^-58.  The sum cancels to 6t exactly, the mean
    // is 3 * 2^-60, the squared deviations 1 -+ 3 * 2^-59 (+ 2^-120) round
    // to a sum of 2, so the variance is 1/4, sd 1/2 and at kappa 2 the
    // threshold is 1.  The distances 1 -+ 3 * 2^-60 are exact in extended:
    // the -1 goes, the 1 stays (in double both would round to 1 and stay).
    // The survivors' sum 1 + 6t rounds to 1, so the result is
    // single(1/7); it is 0x1.24924ap-3 in extended too, 6t/7 being far
    // below the distance of 1/7 from a single midpoint.  Pass 2 has mean
    // 1/7 and sd ~0.35: the 1 (6/7 away) goes, the six t stay, mean t.
    {"a distance only extended precision tells from the threshold", kTie, 2, 1, 0x1.24924ap-3f,
     0x1.24924ap-3f},
    {"the same, two passes", kTie, 2, 2, 0x1p-58f, 0x1p-58f},
    // A NaN makes every mean NaN, and no comparison with NaN rejects.
    {"NaN sample", {1, kNaN, 3}, 1, 2, kNaN, kNaN},
    // Mean inf, sd inf; |1 - inf| > inf is false and |inf - inf| is NaN.
    {"infinite sample", {1, kInf, 3}, 1, 2, kInf, kInf},
    {"infinities of both signs", {kInf, -kInf, 1}, 1, 2, kNaN, kNaN},
    {"no samples", {}, 1, 3, kNaN, kNaN},
    {"no samples, no passes", {}, 1, 0, kNaN, kNaN},
};

// Every case as the one pixel of a 1 x 1 cube.
TEST_F(RobustMean, ClipCasesThroughTheEntryPoint)
{
    for (const ClipCase &c : clip_cases) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.samples.size());
        Guarded in(c.samples.size()), out(1);
        in.fill(c.samples);
        in.protect_read_only();
        ASSERT_EQ(0, robust_mean()(n, 1, 1, in.data(), c.kappa, c.niter, out.data()));
        expect_value(kExtended ? c.extended_sums : c.single_sums, out.data()[0]);
    }
}

// The cases side by side in rows of 27 pixels (16, 8 and 3 more, the
// blocks and the tail of the vector path): pixel c of the cubes with n
// frames holds the (c mod k)-th of the k cases with n samples.
TEST_F(RobustMean, ClipCasesSideBySide)
{
    const int ncols = 27;
    for (const ClipCase &first : clip_cases) {
        std::vector<const ClipCase *> group;
        for (const ClipCase &c : clip_cases)
            if (c.samples.size() == first.samples.size() &&
                ictest::bits_of(c.kappa) == ictest::bits_of(first.kappa) && c.niter == first.niter)
                group.push_back(&c);
        if (group.front() != &first)
            continue; // the group was run with its first case
        SCOPED_TRACE(first.what);
        const int n = static_cast<int>(first.samples.size());
        std::vector<float> cube(static_cast<std::size_t>(n > 0 ? n * ncols : 1));
        for (int f = 0; f < n; ++f)
            for (int c = 0; c < ncols; ++c)
                cube[static_cast<std::size_t>(f * ncols + c)] =
                    group[static_cast<std::size_t>(c) % group.size()]
                        ->samples[static_cast<std::size_t>(f)];
        Guarded in(cube.size()), out(ncols);
        in.fill(cube);
        in.protect_read_only();
        ASSERT_EQ(0, robust_mean()(n, 1, ncols, in.data(), first.kappa, first.niter, out.data()));
        const std::vector<float> got = out.values();
        for (int c = 0; c < ncols; ++c) {
            const ClipCase &k = *group[static_cast<std::size_t>(c) % group.size()];
            SCOPED_TRACE(k.what);
            expect_value(kExtended ? k.extended_sums : k.single_sums,
                         got[static_cast<std::size_t>(c)]);
        }
    }
}

#if !defined(_WIN32)
// The Linux library exports sigma_clip itself; a host calls it directly.
// Its samples sit on read-only pages ending at a guard page.
TEST_F(RobustMean, ClipCasesThroughSigmaClip)
{
    for (const ClipCase &c : clip_cases) {
        SCOPED_TRACE(c.what);
        Guarded in(c.samples.size());
        in.fill(c.samples);
        in.protect_read_only();
        expect_value(c.single_sums,
                     sigma_clip(in.data(), static_cast<int>(c.samples.size()), c.kappa, c.niter));
    }
}

TEST_F(RobustMean, SigmaClipNegativeCountIsNaN)
{
    float one = 1;
    EXPECT_TRUE(std::isnan(sigma_clip(&one, -1, 1, 1)));
}
#endif

// in(f, r, c) = 100 f + 10 r + c over 3 frames of 2 x 3: with niter 0 each
// pixel is the exact mean 100 + 10 r + c, so a wrong gathering stride or
// output index shows as a wrong value.  The input is read-only and both
// arrays end at a guard page.
TEST_F(RobustMean, GathersEachPixelAcrossFrames)
{
    const int nframes = 3, nrows = 2, ncols = 3;
    std::vector<float> cube;
    for (int f = 0; f < nframes; ++f)
        for (int r = 0; r < nrows; ++r)
            for (int c = 0; c < ncols; ++c)
                cube.push_back(static_cast<float>(100 * f + 10 * r + c));
    Guarded in(cube.size()), out(nrows * ncols);
    in.fill(cube);
    in.protect_read_only();
    ASSERT_EQ(0, robust_mean()(nframes, nrows, ncols, in.data(), 1, 0, out.data()));
    EXPECT_BITS_ARRAY((std::vector<float>{100, 101, 102, 110, 111, 112}), out.values());
}

// Each pixel is clipped on its own: the worked example at pixel 0, a NaN
// at pixel 1 and plain values at pixel 2 (5 frames of 1 x 3).
TEST_F(RobustMean, PixelsDoNotInteract)
{
    const std::vector<float> cube = {0, 7, 1,    2, kNaN, 1,  4, 7, 1,
                                     10, 7, 1,   104, 7, 6};
    Guarded in(cube.size()), out(3);
    in.fill(cube);
    in.protect_read_only();
    ASSERT_EQ(0, robust_mean()(5, 1, 3, in.data(), 1, 2, out.data()));
    const std::vector<float> got = out.values();
    EXPECT_BITS(3.0f, got[0]);
    EXPECT_TRUE(std::isnan(got[1])) << ictest::describe(got[1]);
    // Pixel 2: 1, 1, 1, 1, 6: mean 2, variance 20/5 = 4, sd 2; 6 is 4 away
    // and goes, the ones are 1 away and stay; pass 2 has sd 0 and keeps
    // the ones.
    EXPECT_BITS(1.0f, got[2]);
}

// niter up to INT_MAX: the passes stop once one rejects nothing, which
// leaves the mask, and so every later pass, as it was.  With 9 samples at
// most 9 passes reject, so 10 passes give the final state, and INT_MAX
// passes must give its bits and return at once.  Pixel c of the 9 frames
// of 1 x 7: 1, 2, 4, ... 2^8 scaled by c + 1 (peeled off the top a few at
// a time), a constant, a NaN, and values in two clusters.
TEST_F(RobustMean, ManyPassesEndWhereNothingChanges)
{
    const int nframes = 9, ncols = 7;
    std::vector<float> cube(nframes * ncols);
    for (int f = 0; f < nframes; ++f) {
        for (int c = 0; c < 4; ++c)
            cube[f * ncols + c] = static_cast<float>((c + 1) << f);
        cube[f * ncols + 4] = k17;
        cube[f * ncols + 5] = f == 4 ? kNaN : static_cast<float>(f);
        cube[f * ncols + 6] = f % 3 == 0 ? 100.0f + f : static_cast<float>(f) * 0.5f;
    }
    Guarded in(cube.size());
    in.fill(cube);
    in.protect_read_only();
    for (float kappa : {1.0f, 1.5f, 0.5f}) {
        SCOPED_TRACE(kappa);
        std::vector<float> one(ncols), ten(ncols), most(ncols);
        ASSERT_EQ(0, robust_mean()(nframes, 1, ncols, in.data(), kappa, 1, one.data()));
        ASSERT_EQ(0, robust_mean()(nframes, 1, ncols, in.data(), kappa, 10, ten.data()));
        ASSERT_EQ(0, robust_mean()(nframes, 1, ncols, in.data(), kappa, INT_MAX, most.data()));
        EXPECT_BITS_ARRAY(ten, most);
        // the passes after the first did reject something
        EXPECT_NE(ictest::bits_of(one[0]), ictest::bits_of(ten[0]));
    }
}

// One frame: the only sample has deviation 0 and is never rejected, so the
// pixel comes back unchanged for any kappa and niter (-0 excepted: the sum
// starts at +0 and +0 + -0 is +0).
TEST_F(RobustMean, OneFrameReturnsItsPixels)
{
    const std::vector<float> frame = {1.5f, -3.25f, 0x1p-149f, 0x1.fffffep+127f,
                                      k17,  -0.0f,  kInf,      k01};
    const std::vector<float> expected = {1.5f, -3.25f, 0x1p-149f, 0x1.fffffep+127f,
                                         k17,  0.0f,   kInf,      k01};
    const struct {
        float kappa;
        int niter;
    } settings[] = {{0, 1}, {1, 5}, {3, 0}, {0.5f, 3}};
    for (const auto &s : settings) {
        SCOPED_TRACE(s.kappa);
        Guarded in(frame.size()), out(frame.size());
        in.fill(frame);
        in.protect_read_only();
        ASSERT_EQ(0, robust_mean()(1, 2, 4, in.data(), s.kappa, s.niter, out.data()));
        EXPECT_BITS_ARRAY(expected, out.values());
    }
}

// out == in: frame 0 becomes the combined frame, the same as with a separate
// output; the other frames are left as they were.
TEST_F(RobustMean, InPlaceMatchesSeparateOutput)
{
    // 5 frames of 2 x 2; pixel 0 holds the worked example, the others
    // values that clipping changes too.
    const std::vector<float> cube = {0,   1, k17, -1,  2,  1, k17, 1,  4,  1, k17, -1,
                                     10, 1, 5,   1,   104, 9, 5,   -1};
    Guarded in(cube.size()), out(4);
    in.fill(cube);
    in.protect_read_only();
    ASSERT_EQ(0, robust_mean()(5, 2, 2, in.data(), 1, 2, out.data()));
    const std::vector<float> separate = out.values();
    EXPECT_BITS(3.0f, separate[0]);

    std::vector<float> shared = cube;
    ASSERT_EQ(0, robust_mean()(5, 2, 2, shared.data(), 1, 2, shared.data()));
    EXPECT_BITS_ARRAY(separate, std::vector<float>(shared.begin(), shared.begin() + 4));
    EXPECT_BITS_ARRAY(std::vector<float>(cube.begin() + 4, cube.end()),
                      std::vector<float>(shared.begin() + 4, shared.end()));
}

// No pixel to process: out is not touched (it is an inaccessible page, so
// any write faults).
TEST_F(RobustMean, EmptyFrameWritesNothing)
{
    const struct {
        int nrows, ncols;
    } shapes[] = {{0, 3}, {3, 0}, {0, 0}, {-2, 3}, {3, -2}};
    Guarded in(4);
    in.fill({1, 2, 3, 4});
    in.protect_read_only();
    float *nowhere = in.data() + in.size();  // the guard page
    for (const auto &s : shapes) {
        SCOPED_TRACE(s.nrows * 10 + s.ncols);
        EXPECT_EQ(0, robust_mean()(1, s.nrows, s.ncols, in.data(), 1, 1, nowhere));
    }
}

// No frames: every pixel is NaN, each written once inside the frame.
TEST_F(RobustMean, NoFramesGivesNaNEverywhere)
{
    float cube = 0;
    Guarded out(6);
    ASSERT_EQ(0, robust_mean()(0, 2, 3, &cube, 1, 2, out.data()));
    for (float v : out.values())
        EXPECT_TRUE(std::isnan(v)) << ictest::describe(v);
}

// A negative frame count is outside the contract: it gets NaN pixels, as an
// allocation failure does, rather than a crash.
TEST_F(RobustMean, NegativeFrameCountGivesNaN)
{
    float cube = 0;
    Guarded out(6);
    ASSERT_EQ(0, robust_mean()(-1, 2, 3, &cube, 1, 2, out.data()));
    for (float v : out.values())
        EXPECT_TRUE(std::isnan(v)) << ictest::describe(v);
}

#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
// An output frame of 2^31 + 2 floats (8 GiB) that costs 4 MiB: the frame's
// pages are one small memory file mapped again and again, side by side
// (populated at once: two million page faults would take seconds), between
// inaccessible regions of more than 8 GiB before and one page after.  An index that wrapped at 2^31 would land in the first.  The
// frame ends at the last mapped byte.  (ThreadSanitizer would keep a
// shadow of every byte written: not there.)
class HugeFrame {
public:
    static const std::size_t kChunk = std::size_t(4) << 20;

    explicit HugeFrame(std::size_t count)
    {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = count * sizeof(float);
        window_ = (bytes + page - 1) / page * page;
        before_ = window_ + kChunk;
        total_ = before_ + window_ + page;
        base_ = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        const int fd = base_ == MAP_FAILED ? -1 : memfd_create("huge-frame", 0);
        if (fd < 0)
            return;
        char *window = static_cast<char *>(base_) + before_;
        bool ok = ftruncate(fd, kChunk) == 0;
        for (std::size_t at = 0; ok && at < window_; at += kChunk) {
            const std::size_t n = window_ - at < kChunk ? window_ - at : kChunk;
            const int flags = MAP_SHARED | MAP_FIXED | MAP_POPULATE;
            ok = mmap(window + at, n, PROT_READ | PROT_WRITE, flags, fd, 0) != MAP_FAILED;
        }
        close(fd);
        if (ok)
            data_ = reinterpret_cast<float *>(window + window_ - bytes);
    }
    ~HugeFrame()
    {
        if (base_ != MAP_FAILED)
            munmap(base_, total_);
    }
    HugeFrame(const HugeFrame &) = delete;
    HugeFrame &operator=(const HugeFrame &) = delete;

    float *data() const { return data_; }

private:
    void *base_ = MAP_FAILED;
    std::size_t window_ = 0, before_ = 0, total_ = 0;
    float *data_ = nullptr;
};

// The NaN fill of a frame of 2 x (2^30 + 1) pixels, which no call with
// samples could have (the cube would exceed 2^31 elements): each pixel's
// index is past 2^31 for the last 2^30 - 1 pixels of row 1.
TEST_F(RobustMean, NaNFillOfAFramePast2To31Pixels)
{
    if (sizeof(void *) == 4)
        GTEST_SKIP() << "a 32-bit address space holds no such frame";
    const int nrows = 2, ncols = (1 << 30) + 1;
    const std::size_t n = std::size_t(nrows) * std::size_t(ncols);
    HugeFrame out(n);
    ASSERT_NE(nullptr, out.data()) << "cannot map the frame";
    const std::uint32_t unwritten = 0x7fa0beefu;
    std::memcpy(out.data(), &unwritten, sizeof unwritten);
    std::memcpy(out.data() + n - 1, &unwritten, sizeof unwritten);
    ASSERT_EQ(0, robust_mean()(-1, nrows, ncols, nullptr, 3.0f, 3, out.data()));
    EXPECT_TRUE(std::isnan(out.data()[0]) && ictest::bits_of(out.data()[0]) != unwritten);
    EXPECT_TRUE(std::isnan(out.data()[n - 1]) && ictest::bits_of(out.data()[n - 1]) != unwritten);
}
#endif

// A frame count whose sample vector exceeds what an array may hold on a
// 32-bit target (2^31 - 1 floats) must not escape as an exception, which
// would end the host; with no pixel to process nothing else happens.  On a
// 64-bit target the same count is an ordinary 8 GiB request.
TEST_F(RobustMean, HugeFrameCountDoesNotThrow)
{
    if (sizeof(void *) > 4)
        GTEST_SKIP() << "the vector fits a 64-bit address space";
    float cube = 0;
    EXPECT_EQ(0, robust_mean()(0x7fffffff, 0, 0, &cube, 1, 1, &cube));
    EXPECT_BITS(0.0f, cube);
}

// The library leaves the floating-point settings as it found them: a
// 53-bit precision control word set by the host is still there afterwards.
TEST_F(RobustMean, LeavesControlWordsAlone)
{
    const std::uint16_t host_cw = static_cast<std::uint16_t>(
        (ictest::x87_control() & ~ictest::kX87PrecisionMask) | ictest::kX87Precision53);
    ictest::set_x87_control(host_cw);
    const std::uint32_t host_mxcsr = ictest::mxcsr();
    const std::vector<float> cube = {0, 2, 4, 10, 104};
    float out = 0;
    ASSERT_EQ(0, robust_mean()(5, 1, 1, cube.data(), 1, 3, &out));
    EXPECT_EQ(host_cw, ictest::x87_control());
    EXPECT_EQ(host_mxcsr, ictest::mxcsr());
}

} // namespace
