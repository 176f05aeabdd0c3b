// Robust_mean under libFuzzer: any dimensions (a negative frame count
// included), any kappa and niter, any sample bits.  Besides the shared
// invariants (harness.h): out == in gives the result of separate arrays in
// frame 0 and leaves the other frames as they were.
#include "imagecube/robustmean.h"

#include "harness.h"

using namespace icfuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input(data, size);
    const int nf = input.dim(), nr = input.dim(), nc = input.dim();
    const float kappa = input.real();
    int niter = input.integer();
    if (niter > 0)
        niter %= 24;  // each pass costs a sweep of the samples; enough passes to reach any fixed point
    const std::vector<float> values = input.cube(count(nf, nr, nc));
    const std::size_t m = count(1, nr, nc);

    Cube in(values);
    Output a(m), b(m);
    require(Robust_mean(nf, nr, nc, in.data(), kappa, niter, a.data()) == 0, "returns 0");
    require(in.unchanged(), "input unchanged");
    require(a.all_written(), "every output element written");
    require(Robust_mean(nf, nr, nc, in.data(), kappa, niter, b.data()) == 0, "returns 0");
    require(a.same_bits(b), "a second call gives the same bits");
    Output c(m);
    require(on_scalar_path([&] {
                return Robust_mean(nf, nr, nc, in.data(), kappa, niter, c.data());
            }) == 0,
            "returns 0");
    require(a.same_bits(c), "the scalar reference gives the same bits");

    if (nf >= 1) {
        std::vector<float> both(values);
        require(Robust_mean(nf, nr, nc, both.data(), kappa, niter, both.data()) == 0, "returns 0");
        require(a.same_bits(both.data(), m), "in place equals separate arrays");
        require(m == both.size() ||
                    std::memcmp(both.data() + m, values.data() + m, (both.size() - m) * 4) == 0,
                "in place leaves the other frames");
    }
    return 0;
}

void write_seeds(SeedWriter &w)
{
    const std::uint32_t kappas[] = {0x3f800000u /* 1 */, 0x40400000u /* 3 */, 0x00000000u,
                                    0x3f000000u /* 0.5 */, 0x7f800000u, 0x7fc00000u, 0xbf800000u};
    const std::uint32_t niters[] = {0, 1, 2, 3, 9, 0xffffffffu /* -1 */, 0x80000000u};
    for (std::uint8_t nf : boundary_dims())
        for (std::size_t k = 0; k < 7; ++k) {
            w.dims(nf, 2, 3);
            w.word(kappas[k]);
            w.word(niters[(k + nf) % 7]);
            if (k % 2 == 0)
                w.ramp(40);
            else
                w.contents(k, 40);
            w.emit();
        }
    // The worked example: 0, 2, 4, 10, 104 in five frames of one pixel.
    for (std::uint32_t niter = 0; niter < 4; ++niter) {
        w.dims(5, 1, 1);
        w.word(0x3f800000u);
        w.word(niter);
        for (std::uint32_t v : {0x00000000u, 0x40000000u, 0x40800000u, 0x41200000u, 0x42d00000u})
            w.word(v);
        w.emit();
    }
}
