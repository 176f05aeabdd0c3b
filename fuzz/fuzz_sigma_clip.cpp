// sigma_clip under libFuzzer: any count (negative ones included), kappa,
// niter and sample bits.  The samples are read only and the result does
// not depend on any earlier call (harness.h).
#include "imagecube/robustmean.h"

#include "harness.h"

using namespace icfuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input(data, size);
    const int d = input.dim();
    const int n = d > 0 ? 3 * d : d;  // up to 51 samples; negatives stay as they are
    const float kappa = input.real();
    int niter = input.integer();
    if (niter > 0)
        niter %= 24;
    const std::vector<float> values = input.cube(count(1, 1, n));

    Cube in(values);
    const float a = sigma_clip(const_cast<float *>(in.data()), n, kappa, niter);
    require(in.unchanged(), "samples unchanged");
    const float b = sigma_clip(const_cast<float *>(in.data()), n, kappa, niter);
    require(std::memcmp(&a, &b, 4) == 0, "a second call gives the same bits");
    return 0;
}

void write_seeds(SeedWriter &w)
{
    const std::uint32_t kappas[] = {0x3f800000u, 0x40400000u, 0x00000000u, 0x3f000000u,
                                    0x7f800000u, 0x7fc00000u, 0x80000000u};
    for (std::uint8_t n : boundary_dims())
        for (std::size_t k = 0; k < 7; ++k) {
            w.begin();
            w.dim(n);
            w.word(kappas[k]);
            w.word(static_cast<std::uint32_t>(k) - 1);
            if (k % 2 == 0)
                w.ramp(51);
            else
                w.contents(k, 51);
            w.emit();
        }
}
