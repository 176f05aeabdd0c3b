/*
 * The model against hand-derived results, before it is trusted to judge
 * the libraries.  Each expectation is worked out in the comment beside it
 * from the definition of the export, independently of the model's code.
 * Rotate and Tilt_spectrum take cos, sin and tan from the host's libm,
 * which is the target's libm for this native test.
 */
#include <cmath>
#include <cstdio>

#include "model.h"

using namespace icv;

namespace {

const std::uint32_t NANW = 0xffffffffu; /* stands for "any quiet NaN" */
int failures = 0;

std::uint32_t F(float v) { return float_bits(v); }

Case mk(Export e, int nf, int nr, int nc, std::vector<std::uint32_t> params, std::vector<std::uint32_t> in,
        std::uint32_t flags = 0)
{
    Case c;
    c.exp = e; c.flags = flags; c.nframes = nf; c.nrows = nr; c.ncols = nc;
    c.params = std::move(params); c.in = std::move(in);
    return c;
}

std::vector<LibmCall> host_libm(const Case &c)
{
    std::vector<LibmCall> v = libm_needs(c);
    for (auto &call : v) {
        const double a = bits_double(call.value);
        call.value = double_bits(call.func == kCos ? std::cos(a) : call.func == kSin ? std::sin(a) : std::tan(a));
    }
    return v;
}

/* Checks the listed elements (index, expected) of the model's output. */
void expect(const char *what, const Case &c, std::vector<std::pair<std::size_t, std::uint32_t>> want,
            Variant v = Variant::kLinux, std::size_t size = ~std::size_t(0))
{
    const Expect e = model(c, host_libm(c), v);
    if (size != ~std::size_t(0) && e.words.size() != size) {
        std::printf("FAIL %s: %zu output elements, expected %zu\n", what, e.words.size(), size);
        ++failures;
        return;
    }
    for (auto [i, w] : want) {
        const bool ok = i < e.words.size() &&
                        (w == NANW ? e.modes[i] == kAnyNaN : e.modes[i] == kExact && e.words[i] == w);
        if (!ok) {
            std::printf("FAIL %s: out[%zu] is 0x%08x%s, expected 0x%08x\n", what, i,
                        i < e.words.size() ? e.words[i] : 0u, i < e.words.size() && e.modes[i] ? " (NaN)" : "", w);
            ++failures;
        }
    }
}

std::vector<std::uint32_t> filled(std::size_t n, float v) { return std::vector<std::uint32_t>(n, F(v)); }

} // namespace

int main()
{
    const std::uint32_t noblank = (1u << 24) + 1; /* no single value truncates to 2^24 + 1 */

    /* ---- Binning2x2 ---- */
    expect("binning mean of 1,2,3,4 is 2.5", mk(kBinning2x2, 1, 2, 2, {noblank}, {F(1), F(2), F(3), F(4)}),
           {{0, 0x40200000u}}, Variant::kLinux, 1);
    /* (2^24 + 3) / 4 = 2^22 + 0.75, halfway between 2^22 + 0.5 and 2^22 + 1: even is 2^22 + 1 */
    expect("binning tie to even above 2^22", mk(kBinning2x2, 1, 2, 2, {noblank}, {F(0x1p24f), F(1), F(1), F(1)}),
           {{0, 0x4a800002u}});
    /* 4 + 2^-22 + 2^-58 exact in 64 bits; a quarter is 1 + 2^-24 + 2^-60, above the midpoint */
    expect("binning extended sum", mk(kBinning2x2, 1, 2, 2, {noblank}, {F(4), F(0x1p-22f), F(0x1p-58f), F(0)}),
           {{0, 0x3f800001u}});
    expect("binning blank -5 matches -5.7", mk(kBinning2x2, 1, 2, 2, {std::uint32_t(-5)}, {F(-5.7f), F(1), F(1), F(1)}),
           {{0, 0xc0a00000u}});
    /* blank -6: -5.7 truncates to -5; (-5.7 + 3) / 4 = -0.675, from the extended sum */
    expect("binning blank -6 does not match -5.7",
           mk(kBinning2x2, 1, 2, 2, {std::uint32_t(-6)}, {F(-5.7f), F(1), F(1), F(1)}),
           {{0, F(static_cast<float>((static_cast<long double>(-5.7f) + 3.0L) * 0.25L))}});
    expect("binning blank 0 matches -0.9", mk(kBinning2x2, 1, 2, 2, {0}, {F(2), F(-0.9f), F(3), F(4)}), {{0, 0}});
    expect("binning blank beats a NaN before it",
           mk(kBinning2x2, 1, 2, 2, {7}, {0x7fc00000u, F(7.5f), F(1), F(1)}), {{0, F(7)}});
    expect("binning NaN pixel", mk(kBinning2x2, 1, 2, 2, {7}, {F(1), 0x7fc00000u, F(1), F(1)}), {{0, NANW}});
    expect("binning INT_MIN blank matches NaN and 2^31",
           mk(kBinning2x2, 1, 2, 4, {0x80000000u}, {F(1), F(1), 0x7fc00000u, F(0x1p31f), F(1), F(1), F(1), F(1)}),
           {{0, F(1)}, {1, 0xcf000000u}});
    expect("binning +inf and -inf", mk(kBinning2x2, 1, 2, 2, {noblank}, {F(INFINITY), F(-INFINITY), F(1), F(1)}),
           {{0, NANW}});
    /* two frames of 3x3: frame 1 block is elements 9, 10, 12, 13 */
    {
        std::vector<std::uint32_t> in;
        for (int i = 0; i < 18; ++i) in.push_back(F(static_cast<float>(i)));
        expect("binning second frame of 3x3", mk(kBinning2x2, 2, 3, 3, {noblank}, in),
               {{0, F(2)}, {1, F(11)}}, Variant::kLinux, 2);
        /* in place: output in elements 0 and 1, the rest untouched */
        expect("binning in place", mk(kBinning2x2, 2, 3, 3, {noblank}, in, kInPlace),
               {{0, F(2)}, {1, F(11)}, {2, F(2)}, {17, F(17)}}, Variant::kLinux, 18);
    }
    expect("binning 1 row writes nothing", mk(kBinning2x2, 3, 1, 8, {noblank}, filled(24, 1)), {}, Variant::kLinux, 0);
    expect("binning negative frames", mk(kBinning2x2, -1, 4, 4, {noblank}, {}), {}, Variant::kLinux, 0);

    /* ---- sigma_clip / Robust_mean ---- */
    const std::vector<std::uint32_t> worked = {F(0), F(2), F(4), F(10), F(104)};
    const std::uint32_t k1 = F(1);
    expect("worked example niter 0", mk(kSigmaClip, 5, 1, 1, {k1, 0}, worked), {{0, F(24)}});
    expect("worked example niter 1", mk(kSigmaClip, 5, 1, 1, {k1, 1}, worked), {{0, F(4)}});
    expect("worked example niter 2", mk(kSigmaClip, 5, 1, 1, {k1, 2}, worked), {{0, F(3)}});
    expect("worked example niter 9", mk(kSigmaClip, 5, 1, 1, {k1, 9}, worked), {{0, F(3)}});
    expect("worked example Win32", mk(kRobustMean, 5, 1, 1, {k1, 2}, worked), {{0, F(3)}}, Variant::kWin32);
    expect("-1 and 1 at the threshold", mk(kSigmaClip, 2, 1, 1, {k1, 1}, {F(-1), F(1)}), {{0, 0}});
    expect("-1 and 1 kappa 0.5", mk(kSigmaClip, 2, 1, 1, {F(0.5f), 1}, {F(-1), F(1)}), {{0, NANW}});
    expect("kappa 0 keeps the mean", mk(kSigmaClip, 3, 1, 1, {F(0), 1}, {F(1), F(2), F(3)}), {{0, F(2)}});
    expect("kappa 0 rejects all", mk(kSigmaClip, 2, 1, 1, {F(0), 1}, {F(1), F(2)}), {{0, NANW}});
    /* 1.7f = 0x3fd9999a: 3 x 1.7f sums in single to 0x40a33334 = 3*1.7f + 2^-22,
       /3 rounds to 0x3fd9999b, one ulp above; sd equals that ulp */
    expect("three 1.7 kappa 1", mk(kSigmaClip, 3, 1, 1, {k1, 1}, filled(3, 1.7f)), {{0, 0x3fd9999bu}});
    expect("three 1.7 kappa 0.5", mk(kSigmaClip, 3, 1, 1, {F(0.5f), 1}, filled(3, 1.7f)), {{0, NANW}});
    /* seven 0.1f: Linux sum drifts to the next value above; Win32 is exact */
    expect("seven 0.1 Linux kappa 3", mk(kRobustMean, 7, 1, 1, {F(3), 1}, filled(7, 0.1f)), {{0, 0x3dccccceu}});
    expect("seven 0.1 Linux kappa 0.5", mk(kRobustMean, 7, 1, 1, {F(0.5f), 1}, filled(7, 0.1f)), {{0, NANW}});
    expect("seven 0.1 Win32 kappa 3", mk(kRobustMean, 7, 1, 1, {F(3), 1}, filled(7, 0.1f)), {{0, 0x3dcccccdu}},
           Variant::kWin32);
    expect("seven 0.1 Win32 kappa 0.5", mk(kRobustMean, 7, 1, 1, {F(0.5f), 5}, filled(7, 0.1f)),
           {{0, 0x3dcccccdu}}, Variant::kWin32);
    const std::vector<std::uint32_t> big = {F(0x1p24f), F(1), F(1)};
    /* (2^24 + 2) / 3 = 5592406 exactly; the single sum loses both ones: 2^24 / 3 -> 5592405.5 */
    expect("2^24,1,1 Win32", mk(kRobustMean, 3, 1, 1, {F(3), 0}, big), {{0, 0x4aaaaaacu}}, Variant::kWin32);
    expect("2^24,1,1 Linux", mk(kRobustMean, 3, 1, 1, {F(3), 0}, big), {{0, 0x4aaaaaabu}});
    expect("NaN sample", mk(kSigmaClip, 3, 1, 1, {k1, 3}, {F(1), 0x7fc00000u, F(2)}), {{0, NANW}});
    expect("infinite sample", mk(kSigmaClip, 3, 1, 1, {k1, 3}, {F(1), F(INFINITY), F(2)}), {{0, F(INFINITY)}});
    expect("infinities of both signs", mk(kSigmaClip, 2, 1, 1, {k1, 3}, {F(INFINITY), F(-INFINITY)}), {{0, NANW}});
    expect("no samples", mk(kSigmaClip, 0, 1, 1, {k1, 3}, {}), {{0, NANW}});
    expect("no frames", mk(kRobustMean, 0, 2, 1, {k1, 3}, {}), {{0, NANW}, {1, NANW}}, Variant::kLinux, 2);
    expect("no columns", mk(kRobustMean, 3, 2, 0, {k1, 3}, {}), {}, Variant::kLinux, 0);
    /* two pixels, frames {1,2} and {3,40}, kappa 0.5: each keeps nothing -> NaN? no: niter 0 means plain mean */
    expect("gather across frames", mk(kRobustMean, 2, 1, 2, {F(0.5f), 0}, {F(1), F(3), F(2), F(40)}),
           {{0, F(1.5f)}, {1, F(21.5f)}});
    expect("Robust_mean in place", mk(kRobustMean, 2, 1, 2, {F(0.5f), 0}, {F(1), F(3), F(2), F(40)}, kInPlace),
           {{0, F(1.5f)}, {1, F(21.5f)}, {2, F(2)}, {3, F(40)}}, Variant::kLinux, 4);

    /* ---- bilinear ---- */
    const std::uint32_t a = F(1.7f), b = F(3.1f), c = F(-2.3f), d = F(5.5f);
    expect("translate by zero copies", mk(kTranslate, 1, 2, 2, {F(0), F(0)}, {a, b, c, d}),
           {{0, a}, {1, b}, {2, c}, {3, d}}, Variant::kLinux, 4);
    /* shift (0.5, 0): row 0 gets single(0.5 a), row 1 single(single(0.5 a) + 0.5 c) */
    expect("translate half a row", mk(kTranslate, 1, 2, 2, {F(0.5f), F(0)}, {a, b, c, d}),
           {{0, F(0.85f)}, {2, F(static_cast<float>(static_cast<long double>(0.85f) + 0.5L * -2.3f))}});
    /* taps 4, 2^-22, 2^-22, 0 with weights 1/4: 1, then 1 + 2^-24 twice, each back to 1 */
    expect("tap order", mk(kTranslate, 1, 2, 2, {F(0.5f), F(0.5f)}, {F(4), F(0x1p-22f), F(0x1p-22f), F(0)}),
           {{3, F(1)}});
    /* shift 2^-26: y = -2^-26 at row 0, fraction 1 - 2^-26 rounds to 1: a copy of row 0 */
    expect("fraction rounds to 1", mk(kTranslate, 1, 2, 2, {F(0x1p-26f), F(0)}, {a, b, c, d}),
           {{0, a}, {1, b}, {2, c}, {3, d}});
    expect("NaN shift", mk(kTranslate, 1, 2, 2, {F(NAN), F(0)}, {a, b, c, d}), {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
    expect("shift by the height", mk(kTranslate, 1, 2, 2, {F(2), F(0)}, {a, b, c, d}), {{0, 0}, {3, 0}});
    /* shift (1,0): row 0 reads row 0 with weight 0 only */
    expect("zero weight keeps NaN", mk(kTranslate, 1, 2, 2, {F(1), F(0)}, {0x7fc00000u, b, c, d}),
           {{0, NANW}, {1, 0}, {2, NANW}, {3, b}});
    expect("zero weight times infinity", mk(kTranslate, 1, 1, 2, {F(0), F(0)}, {a, F(INFINITY)}),
           {{0, NANW}, {1, F(INFINITY)}});
    expect("translate nothing", mk(kTranslate, 0, 2, 2, {F(0), F(0)}, {}), {}, Variant::kLinux, 0);

    std::vector<std::uint32_t> ramp;
    for (int i = 0; i < 25; ++i) ramp.push_back(F(static_cast<float>(i)));
    /* 90 degrees about (2,2): out(1,2) = in(2,3) = 13, out(2,3) = in(3,2) = 17 */
    expect("rotate 90", mk(kRotate, 1, 5, 5, {F(2), F(2), F(90)}, ramp), {{7, F(13)}, {13, F(17)}});
    /* 180 about (2,2), element (0,0): x = 4 - 2^-22, so 2^-22 of in(4,3) = 0 and (1 - 2^-22) of in(4,4) = 1 */
    {
        std::vector<std::uint32_t> in = filled(25, 0);
        in[24] = F(1);
        expect("rotate 180 is not exact", mk(kRotate, 1, 5, 5, {F(2), F(2), F(180)}, in), {{0, 0x3f7ffffcu}});
    }
    /* 270: column coordinate of (0,0) is about -2.4e-8, its fraction rounds to 1: in(4,0) = 20 */
    expect("rotate 270", mk(kRotate, 1, 5, 5, {F(2), F(2), F(270)}, ramp), {{0, F(20)}});
    expect("rotate 0", mk(kRotate, 1, 5, 5, {F(2.5f), F(1), F(0)}, ramp), {{0, F(0)}, {24, F(24)}, {13, F(13)}});
    expect("rotate NaN angle", mk(kRotate, 1, 5, 5, {F(2), F(2), F(NAN)}, ramp), {{0, 0}, {12, 0}});

    expect("scale 2", mk(kScale, 1, 5, 5, {F(2), F(2), F(2)}, ramp), {{0, F(6)}, {6, F(9)}});
    expect("scale 0.5", mk(kScale, 1, 5, 5, {F(2), F(2), F(0.5f)}, ramp), {{6, F(0)}, {0, 0}, {12, F(12)}});
    expect("scale -1 mirrors", mk(kScale, 1, 5, 5, {F(2), F(2), F(-1)}, ramp), {{0, F(24)}, {7, F(17)}});
    expect("scale 0", mk(kScale, 1, 5, 5, {F(2), F(2), F(0)}, ramp), {{0, 0}, {12, 0}});
    /* infinite factor: every position is the centre (2,2): in(2,2) = 12 */
    expect("scale infinite", mk(kScale, 1, 5, 5, {F(2), F(2), F(INFINITY)}, ramp), {{0, F(12)}, {24, F(12)}});

    /* 45 degrees: t = 1; pivot 2: out(1,4) = in(3,4) = 19, out(1,0) = 0 */
    expect("tilt 45", mk(kTiltSpectrum, 1, 5, 5, {F(45), F(2)}, ramp), {{9, F(19)}, {5, 0}, {7, F(7)}});
    expect("tilt 0", mk(kTiltSpectrum, 1, 5, 5, {F(0), F(1.5f)}, ramp), {{9, F(9)}, {24, F(24)}});
    /* 90 degrees with pivot 2: only column 2 survives, copied */
    expect("tilt 90", mk(kTiltSpectrum, 1, 5, 5, {F(90), F(2)}, ramp), {{7, F(7)}, {8, 0}, {6, 0}});
    expect("tilt NaN pivot", mk(kTiltSpectrum, 1, 5, 5, {F(10), F(NAN)}, ramp), {{7, 0}});

    std::printf("model self-test: %d failures\n", failures);
    return failures ? 1 : 0;
}
