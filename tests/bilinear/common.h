/* Shared fixtures of the bilinear tests: guarded calls of the exports and a
 * probe that samples one frame at an arbitrary position.
 *
 * The probe is Translate's element (0, 0) with shift (-y, -x): its source
 * position is single(0 - (-y)) = y exactly, so the position alone decides
 * the value.  The sampler behind it is pinned by the hand-worked cases of
 * translate_test.cpp; the tests of Rotate, Scale and Tilt_spectrum use it to
 * check the positions those exports compute. */
#ifndef IMAGECUBE_TESTS_BILINEAR_COMMON_H
#define IMAGECUBE_TESTS_BILINEAR_COMMON_H

#include "imagecube/bilinear.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "bits.h"
#include "guarded.h"

namespace bltest {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Shape {
    int nframes, nrows, ncols;
    std::size_t size() const { return static_cast<std::size_t>(nframes) * nrows * ncols; }
    std::size_t at(int f, int r, int c) const
    {
        return (static_cast<std::size_t>(f) * nrows + r) * ncols + c;
    }
};

/* Runs one export on a read-only input that ends at a guard page and an
 * output that does too, so a read or write past either array faults.  The
 * output starts as a pattern no kernel produces, so an element left
 * unwritten shows. */
inline std::vector<float> run(const Shape &s, const std::vector<float> &input,
                              const std::function<int(const float *, float *)> &call,
                              ictest::Guarded::Align align = ictest::Guarded::kEndAtGuard)
{
    ictest::Guarded in(s.size(), align), out(s.size(), align);
    in.fill(input);
    in.protect_read_only();
    out.fill(std::vector<float>(s.size(), ictest::from_bits(0x7fa5a5a5u)));
    EXPECT_EQ(0, call(in.data(), out.data()));
    return out.values();
}

inline std::vector<float> translate(const Shape &s, const std::vector<float> &input, float s0,
                                    float s1,
                                    ictest::Guarded::Align align = ictest::Guarded::kEndAtGuard)
{
    const float shift[2] = {s0, s1};
    return run(
        s, input,
        [&](const float *in, float *out) {
            return Translate(s.nframes, s.nrows, s.ncols, in, shift, out);
        },
        align);
}

/* The value the sampler gives one nrows x ncols frame at (y, x). */
inline float probe(int nrows, int ncols, const std::vector<float> &frame, float y, float x)
{
    return translate({1, nrows, ncols}, frame, -y, -x)[0];
}

/* The frame-by-frame expectation of an export whose source position for
 * (r, c) is pos(r, c) (a pair: row, column): each element is what the
 * sampler gives at that position in its own frame. */
template <class Pos>
std::vector<float> sampled_at(const Shape &s, const std::vector<float> &input, Pos pos)
{
    std::vector<float> expected(s.size());
    const std::size_t frame_size = static_cast<std::size_t>(s.nrows) * s.ncols;
    for (int f = 0; f < s.nframes; ++f) {
        const auto first = input.begin() + static_cast<std::ptrdiff_t>(f * frame_size);
        const std::vector<float> frame(first, first + static_cast<std::ptrdiff_t>(frame_size));
        for (int r = 0; r < s.nrows; ++r)
            for (int c = 0; c < s.ncols; ++c) {
                const auto p = pos(r, c);
                expected[s.at(f, r, c)] = probe(s.nrows, s.ncols, frame, p.first, p.second);
            }
    }
    return expected;
}

/* A frame holding row_step * i + j + offset at (i, j): small integers, so
 * that any bilinear mix with weights of a few bits is exact. */
inline std::vector<float> ramp(int nrows, int ncols, int row_step, int offset)
{
    std::vector<float> v(static_cast<std::size_t>(nrows) * ncols);
    for (int i = 0; i < nrows; ++i)
        for (int j = 0; j < ncols; ++j)
            v[static_cast<std::size_t>(i) * ncols + j] = static_cast<float>(row_step * i + j + offset);
    return v;
}

/* Finite values of assorted magnitudes and signs, never zero, so that a
 * copy must move every bit.  (A -0.0 sample comes out as +0.0: the element
 * starts at +0.0 and +0 + -0 is +0.) */
inline std::vector<float> random_finite(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<float> v(n);
    /* exponent field 0..254 (subnormals included), any sign, never zero */
    for (float &x : v) {
        std::uint32_t bits = (gen() & 0x807fffffu) | ((gen() % 255u) << 23);
        if ((bits & 0x7fffffffu) == 0)
            bits |= 1u;
        x = ictest::from_bits(bits);
    }
    return v;
}

/* Values in [-100, 100] with full significands: sums of two halves of them
 * stay far from overflow and underflow. */
inline std::vector<float> random_moderate(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::vector<float> v(n);
    for (float &x : v) {
        do
            x = value(gen);
        while (x == 0.0f);
    }
    return v;
}

/* NaN compares as "any NaN"; everything else bit for bit. */
inline ::testing::AssertionResult same_value(const char *e_expr, const char *a_expr, float expected,
                                             float actual)
{
    if (std::isnan(expected) && std::isnan(actual))
        return ::testing::AssertionSuccess();
    return ictest::same_bits(e_expr, a_expr, expected, actual);
}

} // namespace bltest

#define EXPECT_VALUE(expected, actual) EXPECT_PRED_FORMAT2(::bltest::same_value, expected, actual)

#endif
