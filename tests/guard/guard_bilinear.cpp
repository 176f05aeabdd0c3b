// The four resampling exports with every array on guard pages (layout.h),
// the two-value parameter arrays included: source positions at, just
// inside and beyond every edge, integral positions whose zero-weight taps
// fall on the last row and column, and positions that are not numbers.
#include "imagecube/bilinear.h"

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "layout.h"

namespace {

using namespace ictest;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Shape {
    int nframes, nrows, ncols;
};

const Shape kShapes[] = {{1, 1, 1}, {1, 1, 6}, {1, 6, 1}, {1, 3, 5}, {2, 4, 3}, {3, 5, 5},
                         {2, 2, 7}, {1, 0, 3}, {1, 3, 0}, {0, 3, 3}, {-1, 3, 3}, {2, -3, 3},
                         {2, 3, -3}, {INT_MIN, 2, 2}};

// What a case's result must be, beyond staying inside its arrays.
enum Expect {
    kAnyValue,      // only the memory behaviour and the layout independence
    kIdentity,      // out(f, r, c) = in(f, r, c), NaN where a zero-weight tap reads an infinity
    kZero,          // +0.0 everywhere
    kFrameConstant, // one value across each frame
};

// Calls one export on (in, out); the two parameter values p go in through
// a guarded read-only array where the export takes a pointer.
typedef std::function<int(const Shape &, const float *in, const float *p, float *out)> Call;

struct Case {
    std::string what;
    float p[2];
    Expect expect;
    bool poisoned;  // the cube holds infinities in row 0 and column 0 of every frame
};

int translate(const Shape &s, const float *in, const float *p, float *out)
{
    return Translate(s.nframes, s.nrows, s.ncols, in, p, out);
}

std::vector<float> poisoned_cube(const Shape &s)
{
    std::vector<float> v = uniform_values(cube_size(s.nframes, s.nrows, s.ncols), 21u, 100.0f);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::size_t c = i % static_cast<std::size_t>(s.ncols);
        const std::size_t r = i / static_cast<std::size_t>(s.ncols) % static_cast<std::size_t>(s.nrows);
        if (r == 0 || c == 0)
            v[i] = kInf;
    }
    return v;
}

// The sampler at an integral position: tap 1 carries the pixel with weight
// 1, taps 2 to 4 read (r+1, c), (r, c+1), (r+1, c+1) with weight 0 when
// they lie in the frame, and 0 times an infinity is NaN.  A tap that
// wrapped into the next row or frame would read an infinity of row 0 or
// column 0 where none is expected.
std::vector<float> identity_of(const Shape &s, const std::vector<float> &in)
{
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int c = static_cast<int>(i % static_cast<std::size_t>(s.ncols));
        const int r = static_cast<int>(i / static_cast<std::size_t>(s.ncols) % static_cast<std::size_t>(s.nrows));
        bool nan = false;
        const int nb[3][2] = {{1, 0}, {0, 1}, {1, 1}};
        for (const auto &d : nb) {
            if (r + d[0] < s.nrows && c + d[1] < s.ncols)
                nan = nan || std::isinf(in[i + static_cast<std::size_t>(d[0] * s.ncols + d[1])]);
        }
        out[i] = nan ? kNaN : in[i];
    }
    return out;
}

void check(const Shape &s, Expect expect, const std::vector<float> &in, const std::vector<float> &out)
{
    switch (expect) {
    case kAnyValue:
        break;
    case kIdentity: {
        const std::vector<float> want = identity_of(s, in);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (std::isnan(want[i]))
                EXPECT_TRUE(std::isnan(out[i])) << "element " << i << " is " << describe(out[i]);
            else
                EXPECT_BITS(want[i], out[i]) << "element " << i;
        }
        break;
    }
    case kZero:
        EXPECT_BITS_ARRAY(std::vector<float>(out.size(), 0.0f), out);
        break;
    case kFrameConstant: {
        const std::size_t frame = static_cast<std::size_t>(s.nrows) * static_cast<std::size_t>(s.ncols);
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_BITS(out[i - i % frame], out[i]) << "element " << i;
        break;
    }
    }
}

void run(const char *name, const Call &call, const std::vector<Case> &cases, const Shape &s)
{
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << name << " " << k.what << " (" << describe(k.p[0]) << ", "
                                        << describe(k.p[1]) << ") on " << s.nframes << " x "
                                        << s.nrows << " x " << s.ncols);
        const std::size_t n = cube_size(s.nframes, s.nrows, s.ncols);
        const std::vector<float> cube = k.poisoned ? poisoned_cube(s) : uniform_values(n, 13u, 100.0f);
        std::vector<std::vector<float>> results;
        for (const Layout &l : kLayouts) {
            SCOPED_TRACE(l.name);
            auto in = guarded_input(cube, l.align);
            auto p = guarded_input(std::vector<float>(k.p, k.p + 2), l.align);
            auto out = guarded_output(n, l.align);
            ASSERT_EQ(0, call(s, in->data(), p->data(), out->data()));
            const std::vector<float> got = out->values();
            EXPECT_EQ(0u, count_unwritten(got));
            EXPECT_BITS_ARRAY(cube, in->values());
            check(s, k.expect, cube, got);
            results.push_back(got);
        }
        EXPECT_BITS_ARRAY(results[0], results[1]);
    }
}

float f(int v) { return static_cast<float>(v); }

TEST(GuardTranslate, PositionsAtAndBeyondEveryEdge)
{
    for (const Shape &s : kShapes) {
        const float R = f(s.nrows), C = f(s.ncols);
        const std::vector<Case> cases = {
            {"integral, zero-weight taps on the last row and column", {0, 0}, kIdentity, true},
            {"half pixel", {0.5f, -0.5f}, kAnyValue, false},
            {"onto the last row and column", {R - 1, C - 1}, kAnyValue, true},
            {"onto the first row and column", {1 - R, 1 - C}, kAnyValue, true},
            {"three quarters past the last row", {0.75f - R, 0}, kAnyValue, false},
            {"a fraction that rounds to 1", {0x1p-26f, 0x1p-26f}, kAnyValue, false},
            {"just outside: y = -1 reads row 0 with weight 0", {R, C}, kZero, false},
            {"just outside the other way", {-R, -C}, kZero, false},
            {"far outside", {-3e9f, 3e9f}, kZero, false},
            {"NaN reads nothing", {kNaN, 0}, kZero, true},
            {"infinity reads nothing", {0, -kInf}, kZero, true},
        };
        run("Translate", translate, cases, s);
    }
}

// Rotate and Scale: a centre and one scalar (the angle, the factor).
struct CentreCase {
    std::string what;
    float center[2];
    float value;
    Expect expect;
    bool poisoned;
};

typedef int (*CentreExport)(int, int, int, const float *, const float *, float, float *);

void run_centre_cases(const char *name, const char *param, CentreExport fn,
                      const std::vector<CentreCase> &cases, const Shape &s)
{
    for (const CentreCase &k : cases) {
        const float value = k.value;
        const Call call = [fn, value](const Shape &sh, const float *in, const float *center, float *out) {
            return fn(sh.nframes, sh.nrows, sh.ncols, in, center, value, out);
        };
        run(name, call, {{k.what + ", " + param + " " + std::to_string(value), {k.center[0], k.center[1]},
                          k.expect, k.poisoned}}, s);
    }
}

TEST(GuardRotate, PositionsAtAndBeyondEveryEdge)
{
    for (const Shape &s : kShapes) {
        const float R = f(s.nrows), C = f(s.ncols);
        const std::vector<CentreCase> cases = {
            {"no turn about a half pixel", {1.5f, 2.0f}, 0, kIdentity, true},
            {"no turn about a far point", {-7.5f, 100.0f}, 0, kIdentity, true},
            {"right angle about the centre", {(R - 1) / 2, (C - 1) / 2}, 90, kAnyValue, true},
            {"half turn about the centre", {(R - 1) / 2, (C - 1) / 2}, 180, kAnyValue, false},
            {"three quarters about the corner", {0, 0}, 270, kAnyValue, false},
            {"about the last pixel", {R - 1, C - 1}, 33.3f, kAnyValue, false},
            {"half turn about a far point", {1e7f, 1e7f}, 180, kZero, false},
            {"NaN angle", {1, 1}, kNaN, kZero, true},
            {"infinite angle", {1, 1}, kInf, kZero, true},
            {"NaN centre", {kNaN, 1}, 45, kZero, true},
            {"infinite centre", {1, -kInf}, 10, kZero, true},
        };
        run_centre_cases("Rotate", "angle", &Rotate, cases, s);
    }
}

TEST(GuardScale, PositionsAtAndBeyondEveryEdge)
{
    for (const Shape &s : kShapes) {
        const float R = f(s.nrows), C = f(s.ncols);
        const std::vector<CentreCase> cases = {
            {"unit factor about a half pixel", {1.0f, 2.5f}, 1, kIdentity, true},
            {"unit factor about a far point", {-1e6f, 3.0f}, 1, kIdentity, true},
            {"magnified about the last pixel", {R - 1, C - 1}, 2, kAnyValue, false},
            {"shrunk about the centre", {(R - 1) / 2, (C - 1) / 2}, 0.5f, kAnyValue, false},
            {"mirrored about the centre", {(R - 1) / 2, (C - 1) / 2}, -1, kAnyValue, true},
            {"a third", {2, 2}, 3, kAnyValue, false},
            {"infinite factor: every position is the centre", {(R - 1) / 2, (C - 1) / 2}, kInf,
             kFrameConstant, false},
            {"tiny factor about an outside point", {-5, -5}, 1e-30f, kZero, false},
            {"zero factor", {1, 1}, 0, kZero, true},
            {"NaN factor", {1, 1}, kNaN, kZero, true},
            {"NaN centre", {1, kNaN}, 2, kZero, true},
        };
        run_centre_cases("Scale", "factor", &Scale, cases, s);
    }
}

// A cube with no element: nothing is read, the parameter arrays included,
// so null for every pointer returns on every path.
TEST(GuardBilinear, EmptyCubeReadsNoArgument)
{
    std::vector<Shape> empty = {{0, 0, 0}, {3, 0, 0}};
    for (const Shape &s : kShapes)
        if (cube_size(s.nframes, s.nrows, s.ncols) == 0)
            empty.push_back(s);
    for (const Shape &s : empty) {
        SCOPED_TRACE(testing::Message() << s.nframes << " x " << s.nrows << " x " << s.ncols);
        EXPECT_EQ(0, Translate(s.nframes, s.nrows, s.ncols, nullptr, nullptr, nullptr));
        EXPECT_EQ(0, Rotate(s.nframes, s.nrows, s.ncols, nullptr, nullptr, 30, nullptr));
        EXPECT_EQ(0, Scale(s.nframes, s.nrows, s.ncols, nullptr, nullptr, 2, nullptr));
        EXPECT_EQ(0, Tilt_spectrum(s.nframes, s.nrows, s.ncols, nullptr, 10, 1, nullptr));
    }
}

TEST(GuardTiltSpectrum, PositionsAtAndBeyondEveryEdge)
{
    // Both parameters come by value; p carries (angle, pivot) only to be passed on.
    const Call tilt = [](const Shape &s, const float *in, const float *p, float *out) {
        return Tilt_spectrum(s.nframes, s.nrows, s.ncols, in, p[0], p[1], out);
    };
    for (const Shape &s : kShapes) {
        const float C = f(s.ncols);
        const std::vector<Case> cases = {
            {"no tilt: zero-weight taps in the last column read nothing", {0, 2}, kIdentity, true},
            {"no tilt about a far pivot", {0, -1e6f}, kIdentity, true},
            {"45 degrees about the first column", {45, 0}, kAnyValue, true},
            {"45 degrees about the last column", {45, C - 1}, kAnyValue, true},
            {"-45 degrees beyond the last column", {-45, C + 5}, kAnyValue, false},
            {"steep", {89.9f, 1}, kAnyValue, false},
            {"right angle", {90, 0}, kAnyValue, false},
            {"NaN angle", {kNaN, 1}, kZero, true},
            {"infinite angle", {-kInf, 1}, kZero, true},
            {"NaN pivot", {10, kNaN}, kZero, true},
            {"infinite pivot", {10, kInf}, kZero, true},
        };
        run("Tilt_spectrum", tilt, cases, s);
    }
}

} // namespace
