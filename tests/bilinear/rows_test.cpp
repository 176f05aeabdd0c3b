// The row ranges of rows.h against the exports: a frame computed range by
// range, each range from the smallest window *_source_rows allows, gives
// the bits the export gives that frame, NaN payloads included.  Built once
// per path (PER_PATH): the kernel library and the export library pinned to
// the same path.
//
// Each range runs twice: from a window of exactly the rows named, on the
// heap (an AddressSanitizer build sees any read outside it), and from the
// same rows with rows of a poison NaN above and below, which a read of a
// row the range needs but the window left out would carry into the result.
// The frame is the second of two, so an export that read the wrong frame
// shows too.
#include "rows.h"

#include "imagecube/bilinear.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "bits.h"

namespace {

using ictest::from_bits;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kPoison = from_bits(0x7fb0dead);

struct Shape {
    int nrows, ncols;
    std::size_t frame() const { return static_cast<std::size_t>(nrows) * ncols; }
};

// Widths about the vector code's groups of 8 and 16, one row or column,
// and frames tall enough for Rotate's blocks of eight rows and for row
// coordinates that lose fraction bits.
const Shape kShapes[] = {{1, 13}, {13, 1}, {9, 16}, {40, 37}, {33, 72}, {130, 24}};

enum Style { kFinite, kSpecials, kSmallInts };
const Style kStyles[] = {kFinite, kSpecials, kSmallInts};

const std::uint32_t kSpecialBits[] = {0x7fc00000u, 0xffc00000u, 0x7fd23456u, 0xffa00001u,
                                      0x7f800000u, 0xff800000u, 0x00000001u, 0x807fffffu,
                                      0x80000000u, 0x00000000u, 0x7f7fffffu};

// Two frames; the second is the one resampled.
std::vector<float> cube(const Shape &s, Style style, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::uniform_int_distribution<int> small(-6, 12), pct(0, 99);
    std::vector<float> v(2 * s.frame());
    for (float &x : v) {
        switch (style) {
        case kFinite:
            x = value(gen);
            break;
        case kSpecials:
            x = pct(gen) < 15 ? from_bits(kSpecialBits[gen() % std::size(kSpecialBits)])
                              : value(gen);
            break;
        case kSmallInts:
            // whole numbers and quarters: exact tap sums, exact ties
            x = static_cast<float>(small(gen)) * (pct(gen) < 30 ? 0.25f : 1.0f);
            break;
        }
    }
    return v;
}

// Cuts of [0, nrows) into ranges: single rows, pieces across Rotate's
// blocks of eight and the drivers' groups of four, one range of all rows.
std::vector<std::pair<int, int>> ranges(int nrows)
{
    std::vector<std::pair<int, int>> out;
    const int steps[] = {1, 3, 8, 5, 13, 2, 9, 1, 21};
    int r = 0;
    for (int k = 0; r < nrows; ++k) {
        const int step = steps[k % std::size(steps)];
        const int end = nrows - r < step ? nrows : r + step;
        out.push_back({r, end});
        r = end;
    }
    out.push_back({0, nrows});
    return out;
}

// One export's row range and source rows, bound to its parameters.
struct Resampler {
    std::function<int(const float *in, float *out)> whole; // the export on the 2-frame cube
    std::function<void(int r0, int r1, int *s0, int *s1)> source_rows;
    std::function<void(icbl::SourceWindow w, int r0, int r1, float *out)> rows;
    std::function<void(icbl::CpuPaths cpu, icbl::SourceWindow w, int r0, int r1, float *out)>
        rows_cpu;
};

void same_as_export(const Shape &s, const std::vector<float> &in, const Resampler &f)
{
    const float mark = from_bits(0x7fa5a5a5u);
    std::vector<float> expected(in.size(), mark);
    ASSERT_EQ(0, f.whole(in.data(), expected.data()));
    const float *frame = in.data() + s.frame();
    const float *want = expected.data() + s.frame();
    for (const auto &range : ranges(s.nrows)) {
        const int r0 = range.first, r1 = range.second;
        SCOPED_TRACE(testing::Message() << "rows " << r0 << " to " << r1);
        int s0 = -7, s1 = -7;
        f.source_rows(r0, r1, &s0, &s1);
        ASSERT_LE(0, s0);
        ASSERT_LE(s0, s1);
        ASSERT_LE(s1, s.nrows);
        const std::size_t n = static_cast<std::size_t>(r1 - r0) * s.ncols;
        const std::size_t held = static_cast<std::size_t>(s1 - s0) * s.ncols;
        const std::vector<float> want_rows(want + static_cast<std::size_t>(r0) * s.ncols,
                                           want + static_cast<std::size_t>(r1) * s.ncols);

        // exactly the rows named, null when there are none
        std::unique_ptr<float[]> exact(held ? new float[held] : nullptr);
        if (held)
            std::memcpy(exact.get(), frame + static_cast<std::size_t>(s0) * s.ncols,
                        held * sizeof(float));
        std::unique_ptr<float[]> out(new float[n]);
        std::fill(out.get(), out.get() + n, mark);
        f.rows({exact.get(), s0, s1 - s0}, r0, r1, out.get());
        EXPECT_BITS_ARRAY(want_rows, std::vector<float>(out.get(), out.get() + n));
        // the same through the overload given the CPU's paths once
        std::fill(out.get(), out.get() + n, mark);
        f.rows_cpu(icbl::cpu_paths(), {exact.get(), s0, s1 - s0}, r0, r1, out.get());
        EXPECT_BITS_ARRAY(want_rows, std::vector<float>(out.get(), out.get() + n));

        // the same rows between rows of poison
        const int pad = 3;
        std::vector<float> padded((static_cast<std::size_t>(s1 - s0) + 2 * pad) * s.ncols,
                                  kPoison);
        if (held)
            std::memcpy(padded.data() + static_cast<std::size_t>(pad) * s.ncols,
                        frame + static_cast<std::size_t>(s0) * s.ncols, held * sizeof(float));
        std::fill(out.get(), out.get() + n, mark);
        f.rows({padded.data() + static_cast<std::size_t>(pad) * s.ncols, s0, s1 - s0}, r0, r1,
               out.get());
        EXPECT_BITS_ARRAY(want_rows, std::vector<float>(out.get(), out.get() + n));
    }
}

template <class Each> void for_cubes(unsigned seed, Each each)
{
    for (const Shape &s : kShapes)
        for (Style st : kStyles) {
            const std::vector<float> in = cube(s, st, seed++);
            SCOPED_TRACE(testing::Message() << s.nrows << "x" << s.ncols << " style " << st);
            each(s, in);
        }
}

// Centres at the middle, a corner, off the frame, and not finite.
std::vector<std::array<float, 2>> centres(const Shape &s)
{
    return {{0.5f * s.nrows, 0.5f * s.ncols}, {0, 0}, {-1, 40.25f}, {kInf, 1}, {1, kNaN}};
}

TEST(BilinearRows, Translate)
{
    // near, far, negative, dyadic, whole, NaN, infinite, a whole frame away
    const float shifts[][2] = {{0, 0},       {0.5f, 0.25f},  {-0.5f, -0.5f}, {3.3f, -7.6f},
                               {0.37f, -1.61f}, {-2.75f, 5.125f}, {12.5f, -20.25f}, {-45.5f, 2},
                               {1000, 0.5f},  {-1000, 3},     {3e9f, 0.5f},   {0.5f, -3e9f},
                               {kNaN, 0.5f},  {0.5f, kNaN},   {kInf, 0},      {-kInf, 0},
                               {1e-7f, -1e-7f}, {-0.0f, -0.0f}, {7, -3}};
    for_cubes(1, [&](const Shape &s, const std::vector<float> &in) {
        for (const auto &sh : shifts) {
            SCOPED_TRACE(testing::Message() << "shift " << sh[0] << ", " << sh[1]);
            same_as_export(
                s, in,
                {[&](const float *i, float *o) { return Translate(2, s.nrows, s.ncols, i, sh, o); },
                 [&](int r0, int r1, int *s0, int *s1) {
                     icbl::translate_source_rows(s.nrows, s.ncols, sh, r0, r1, s0, s1);
                 },
                 [&](icbl::SourceWindow w, int r0, int r1, float *o) {
                     icbl::translate_rows(s.nrows, s.ncols, w, sh, r0, r1, o);
                 },
                 [&](icbl::CpuPaths cpu, icbl::SourceWindow w, int r0, int r1, float *o) {
                     icbl::translate_rows(cpu, s.nrows, s.ncols, w, sh, r0, r1, o);
                 }});
        }
    });
}

TEST(BilinearRows, Rotate)
{
    // every quadrant, near and at quarter turns (where the vector path runs
    // its lanes down the columns), tiny, huge and not finite
    const float angles[] = {0.0f,   -0.0f,  0.5f,  17.0f,   45.0f,  89.99f, 90.0f, 90.01f,
                            100.0f, 135.0f, 180.0f, 269.9f, 270.0f, -80.0f, -95.0f, 1e-7f,
                            1e20f,  kNaN,   kInf};
    for_cubes(100, [&](const Shape &s, const std::vector<float> &in) {
        for (const auto &c : centres(s))
            for (float a : angles) {
                SCOPED_TRACE(testing::Message()
                             << "centre " << c[0] << ", " << c[1] << " angle " << a);
                same_as_export(s, in,
                               {[&](const float *i, float *o) {
                                    return Rotate(2, s.nrows, s.ncols, i, c.data(), a, o);
                                },
                                [&](int r0, int r1, int *s0, int *s1) {
                                    icbl::rotate_source_rows(s.nrows, s.ncols, c.data(), a, r0, r1,
                                                             s0, s1);
                                },
                                [&](icbl::SourceWindow w, int r0, int r1, float *o) {
                                    icbl::rotate_rows(s.nrows, s.ncols, w, c.data(), a, r0, r1, o);
                                },
                                [&](icbl::CpuPaths cpu, icbl::SourceWindow w, int r0, int r1,
                                    float *o) {
                                    icbl::rotate_rows(cpu, s.nrows, s.ncols, w, c.data(), a, r0,
                                                      r1, o);
                                }});
            }
    });
}

TEST(BilinearRows, Scale)
{
    // enlarging, shrinking, mirrored, dyadic, zero, huge, tiny, not finite
    const float factors[] = {1.0f, 2.0f,   0.5f, 0.37f, 3.3f, -1.0f, -0.5f, -2.0f, 0.999f,
                             0.0f, 1e30f, 1e-30f, kInf, kNaN};
    for_cubes(200, [&](const Shape &s, const std::vector<float> &in) {
        for (const auto &c : centres(s))
            for (float k : factors) {
                SCOPED_TRACE(testing::Message()
                             << "centre " << c[0] << ", " << c[1] << " factor " << k);
                same_as_export(s, in,
                               {[&](const float *i, float *o) {
                                    return Scale(2, s.nrows, s.ncols, i, c.data(), k, o);
                                },
                                [&](int r0, int r1, int *s0, int *s1) {
                                    icbl::scale_source_rows(s.nrows, s.ncols, c.data(), k, r0, r1,
                                                            s0, s1);
                                },
                                [&](icbl::SourceWindow w, int r0, int r1, float *o) {
                                    icbl::scale_rows(s.nrows, s.ncols, w, c.data(), k, r0, r1, o);
                                },
                                [&](icbl::CpuPaths cpu, icbl::SourceWindow w, int r0, int r1,
                                    float *o) {
                                    icbl::scale_rows(cpu, s.nrows, s.ncols, w, c.data(), k, r0,
                                                     r1, o);
                                }});
            }
    });
}

TEST(BilinearRows, Tilt)
{
    const float angles[] = {0.0f,  0.5f,  5.0f,   15.0f, 30.0f,
                            45.0f, -45.0f, -60.0f, 89.0f, 90.0f, kNaN};
    for_cubes(300, [&](const Shape &s, const std::vector<float> &in) {
        const float pivots[] = {0.0f, 0.5f * s.ncols, -3.5f, 1e9f, kInf, kNaN};
        for (float p : pivots)
            for (float a : angles) {
                SCOPED_TRACE(testing::Message() << "pivot " << p << " angle " << a);
                same_as_export(
                    s, in,
                    {[&](const float *i, float *o) {
                         return Tilt_spectrum(2, s.nrows, s.ncols, i, a, p, o);
                     },
                     [&](int r0, int r1, int *s0, int *s1) {
                         icbl::tilt_source_rows(s.nrows, s.ncols, a, p, r0, r1, s0, s1);
                     },
                     [&](icbl::SourceWindow w, int r0, int r1, float *o) {
                         icbl::tilt_rows(s.nrows, s.ncols, w, a, p, r0, r1, o);
                     },
                     [&](icbl::CpuPaths cpu, icbl::SourceWindow w, int r0, int r1, float *o) {
                         icbl::tilt_rows(cpu, s.nrows, s.ncols, w, a, p, r0, r1, o);
                     }});
            }
    });
}

// The windows are those the range needs, not the frame: a shift of a
// quarter frame needs a quarter less, and a range wholly off the frame
// none.  (Conservative is allowed; these cases are exact.)
TEST(BilinearRows, SourceRowsAreNarrow)
{
    const float down[2] = {10.5f, 0}, away[2] = {-100, 0};
    int s0, s1;
    icbl::translate_source_rows(40, 8, down, 0, 40, &s0, &s1);
    EXPECT_EQ(0, s0);
    EXPECT_EQ(30, s1); // y = r - 10.5 from -10.5 to 28.5: rows up to 29
    icbl::translate_source_rows(40, 8, down, 20, 24, &s0, &s1);
    EXPECT_EQ(9, s0);
    EXPECT_EQ(14, s1); // y from 9.5 to 12.5: rows 9 to 13
    icbl::translate_source_rows(40, 8, away, 0, 40, &s0, &s1);
    EXPECT_EQ(s0, s1);
    const float centre[2] = {20, 4};
    icbl::scale_source_rows(40, 8, centre, 2.0f, 0, 40, &s0, &s1);
    EXPECT_EQ(10, s0); // y = (r - 20) / 2 + 20 from 10 to 29.5
    EXPECT_EQ(31, s1);
    icbl::tilt_source_rows(40, 8, 0.0f, 0.0f, 5, 6, &s0, &s1);
    EXPECT_EQ(5, s0);
    EXPECT_EQ(7, s1);
    // an empty or misplaced range reads and writes nothing
    icbl::rotate_source_rows(40, 8, centre, 10.0f, 6, 6, &s0, &s1);
    EXPECT_EQ(s0, s1);
    float out = 1.0f;
    icbl::rotate_rows(40, 8, {nullptr, 0, 0}, centre, 10.0f, 6, 6, &out);
    icbl::rotate_rows(40, 8, {nullptr, 0, 0}, centre, 10.0f, 30, 41, &out);
    EXPECT_EQ(1.0f, out);
}

} // namespace
