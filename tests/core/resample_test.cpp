// Row ranges of one resampling step with validity, on this path: values
// against the export on the frame with no-data set to 0, validity against
// hand-worked cases (integral, half-pixel and sub-rounding shifts, a
// missing pixel) and against the kernel itself: an indicator of the
// missing pixels, resampled, is non-zero exactly where a tap of non-zero
// weight meets one (weights are non-negative, so they cannot cancel).
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bits.h"
#include "core.h"
#include "imagecube/bilinear.h"

namespace {

struct Step {
    int kind;
    std::vector<float> params;
    const char *what;
};

int run_export(const Step &s, int nrows, int ncols, const float *in, float *out)
{
    const float *p = s.params.data();
    switch (s.kind) {
    case IC_CORE_TRANSLATE:
        return Translate(1, nrows, ncols, in, p, out);
    case IC_CORE_ROTATE:
        return Rotate(1, nrows, ncols, in, p, p[2], out);
    case IC_CORE_SCALE:
        return Scale(1, nrows, ncols, in, p, p[2], out);
    default:
        return Tilt_spectrum(1, nrows, ncols, in, p[0], p[1], out);
    }
}

struct Result {
    std::vector<float> out;
    std::vector<std::uint8_t> valid;
};

// The step on rows [r0, r1), its window exactly the rows source_rows names.
Result rows_of(const Step &s, int nrows, int ncols, const std::vector<float> &frame,
               const std::uint8_t *frame_valid, int r0, int r1)
{
    int s0, s1;
    EXPECT_EQ(0, ic_core_source_rows(s.kind, s.params.data(), nrows, ncols, r0, r1, &s0, &s1));
    Result r{std::vector<float>(static_cast<std::size_t>((r1 - r0) * ncols)),
             std::vector<std::uint8_t>(static_cast<std::size_t>((r1 - r0) * ncols))};
    EXPECT_EQ(0, ic_core_resample_rows(s.kind, s.params.data(), nrows, ncols,
                                       frame.data() + s0 * ncols,
                                       frame_valid ? frame_valid + s0 * ncols : nullptr, s0,
                                       s1 - s0, r0, r1, r.out.data(), r.valid.data()));
    return r;
}

TEST(CoreResample, ValuesAndValidityAgainstTheKernel)
{
    std::mt19937 gen(20261225);
    std::uniform_real_distribution<float> unit(-1, 1);
    const int nrows = 19, ncols = 23;
    const Step steps[] = {
        {IC_CORE_TRANSLATE, {2.3f, -1.7f}, "translate"},
        {IC_CORE_TRANSLATE, {-40.0f, 0.5f}, "far translate"},
        {IC_CORE_ROTATE, {9.0f, 11.0f, 89.99999f}, "near a quarter turn"},
        // cos 90 degrees is -4.4e-8 in single: positions a hair off integers
        {IC_CORE_ROTATE, {9.0f, 11.5f, 90.0f}, "a quarter turn"},
        {IC_CORE_ROTATE, {9.5f, 11.0f, 270.0f}, "three quarters"},
        {IC_CORE_ROTATE, {9.0f, 11.0f, 180.0f}, "a half turn"},
        {IC_CORE_ROTATE, {3.5f, -2.0f, -33.0f}, "rotate off centre"},
        {IC_CORE_SCALE, {9.0f, 11.0f, -0.7f}, "negative factor"},
        {IC_CORE_SCALE, {9.0f, 11.0f, 1e-3f}, "small factor"},
        {IC_CORE_TILT, {17.0f, 5.0f}, "tilt"},
    };
    for (int density : {0, 3, 30}) {
        std::vector<float> frame(nrows * ncols), zeroed(nrows * ncols), missing(nrows * ncols);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            const bool gone = static_cast<int>(100 * (unit(gen) + 1) / 2) < density;
            frame[i] = gone ? NAN : 10 * unit(gen);
            zeroed[i] = gone ? 0.0f : frame[i];
            missing[i] = gone ? 1.0f : 0.0f;
        }
        for (const Step &s : steps) {
            SCOPED_TRACE(std::string(s.what) + ", " + std::to_string(density) + "% missing");
            std::vector<float> want(frame.size()), hits(frame.size()), ones(frame.size(), 1.0f);
            ASSERT_EQ(0, run_export(s, nrows, ncols, zeroed.data(), want.data()));
            ASSERT_EQ(0, run_export(s, nrows, ncols, missing.data(), hits.data()));
            const Result whole = rows_of(s, nrows, ncols, frame, nullptr, 0, nrows);
            for (std::size_t i = 0; i < frame.size(); ++i) {
                if (hits[i] != 0)
                    ASSERT_EQ(0, whole.valid[i]) << "element " << i << " meets a missing pixel";
                if (whole.valid[i] != 0)
                    ASSERT_EQ(ictest::bits_of(want[i]), ictest::bits_of(whole.out[i])) << i;
                else
                    ASSERT_TRUE(std::isnan(whole.out[i])) << i;
            }
            // Any cut gives the same, and explicit flags the same as NaN.
            std::vector<std::uint8_t> flags(frame.size());
            for (std::size_t i = 0; i < frame.size(); ++i)
                flags[i] = !std::isnan(frame[i]);
            for (int step : {1, 4}) {
                for (int r0 = 0; r0 < nrows; r0 += step) {
                    const int r1 = std::min(nrows, r0 + step);
                    const Result part = rows_of(s, nrows, ncols, frame, flags.data(), r0, r1);
                    const std::vector<float> same(whole.out.begin() + r0 * ncols,
                                                  whole.out.begin() + r1 * ncols);
                    EXPECT_BITS_ARRAY(same, part.out) << "rows " << r0 << " to " << r1;
                    EXPECT_TRUE(std::equal(part.valid.begin(), part.valid.end(),
                                           whole.valid.begin() + r0 * ncols));
                }
            }
        }
    }
}

// Which elements a translation keeps, worked out from the taps.
TEST(CoreResample, TranslationEdges)
{
    const int nrows = 6, ncols = 7;
    const std::vector<float> frame(nrows * ncols, 1.0f);
    struct Case {
        float dr, dc;
        int row_lo, row_hi, col_lo, col_hi; // the valid block, inclusive
    } cases[] = {
        {2, -3, 2, 5, 0, 3},          // integral: exactly the rows and columns moved out
        {0.5f, 0, 1, 5, 0, 6},        // y = r - 0.5 needs row r - 1
        {-0.5f, 0, 0, 4, 0, 6},       // y = r + 0.5 needs row r + 1
        {0x1p-26f, 0, 0, 5, 0, 6},    // y(0) = -2^-26: its fraction rounds to 1, row -1 weighs 0
        {0x1p-20f, 0, 1, 5, 0, 6},    // y(0) = -2^-20: row -1 weighs 2^-20
        {1e9f, 0, 9, -1, 0, 6},       // everything moved out
    };
    for (const Case &c : cases) {
        const Step s = {IC_CORE_TRANSLATE, {c.dr, c.dc}, "translate"};
        const Result r = rows_of(s, nrows, ncols, frame, nullptr, 0, nrows);
        for (int i = 0; i < nrows; ++i)
            for (int j = 0; j < ncols; ++j)
                EXPECT_EQ(i >= c.row_lo && i <= c.row_hi && j >= c.col_lo && j <= c.col_hi,
                          r.valid[static_cast<std::size_t>(i * ncols + j)] != 0)
                    << "shift " << c.dr << ", " << c.dc << " at " << i << ", " << j;
    }
    // A missing pixel (2, 3) and the shift (1.5, 1): rows r - 2 and r - 1
    // at column c - 1 read it for r = 3, 4 and c = 4.
    std::vector<float> holed = frame;
    holed[2 * ncols + 3] = NAN;
    const Step s = {IC_CORE_TRANSLATE, {1.5f, 1.0f}, "translate"};
    const Result r = rows_of(s, nrows, ncols, holed, nullptr, 0, nrows);
    for (int i = 2; i < nrows; ++i)
        for (int j = 1; j < ncols; ++j)
            EXPECT_EQ(!((i == 3 || i == 4) && j == 4),
                      r.valid[static_cast<std::size_t>(i * ncols + j)] != 0)
                << i << ", " << j;
}

TEST(CoreResample, RefusesAShortWindow)
{
    const std::vector<float> frame(36, 1.0f);
    std::vector<float> out(36);
    const float shift[2] = {0.5f, 0};
    // Output row 2 reads rows 1 and 2; a window from row 2 lacks row 1.
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_resample_rows(IC_CORE_TRANSLATE, shift, 6, 6,
                                                    frame.data() + 12, nullptr, 2, 4, 2, 3,
                                                    out.data(), nullptr));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_resample_rows(7, shift, 6, 6, frame.data(), nullptr, 0, 6,
                                                    0, 6, out.data(), nullptr));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_resample_rows(IC_CORE_TRANSLATE, shift, 6, 6, frame.data(),
                                                    nullptr, 1, 6, 0, 6, out.data(), nullptr));
}

} // namespace
