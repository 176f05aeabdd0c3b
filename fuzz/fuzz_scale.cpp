// Scale under libFuzzer: any dimensions, centre and factor bits, samples.
#include "imagecube/bilinear.h"

#include "resample.h"

using namespace icfuzz;

// Feeds Scale a factor and a centre taken from the input ahead of the cube, and seeds the same
// order: factor, centre row, centre column.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input(data, size);
    const Dims d = read_dims(input);
    const float factor = input.real();
    float *center = new float[2];
    center[0] = input.real();
    center[1] = input.real();
    check_resampler(input, d, [&](const float *in, float *out) {
        return Scale(d.nf, d.nr, d.nc, in, center, factor, out);
    });
    delete[] center;
    return 0;
}

void write_seeds(SeedWriter &w)
{
    // Both zeros matter because the source position divides by the factor: with centre 2, row 2
    // gives 0/0, a NaN, and the other rows give infinities.
    const std::vector<std::uint32_t> factors = {0x3f800000u, 0x40000000u, 0x3f000000u, 0xbf800000u,
                                                0x40400000u, 0x00000000u, 0x80000000u, 0x7f800000u,
                                                0x0da24260u /* 1e-30 */, 0x00000001u, 0x7fc00000u,
                                                0x40800000u, 0x3e800000u /* 4, 1/4: dyadic weights */};
    const std::vector<std::uint32_t> centres = {0x00000000u, 0x40000000u, 0x3fc00000u, 0x40800000u,
                                                0xc0a00000u, 0x7fc00000u, 0xff800000u};
    // The 13 factors and 7 centres over ten shapes make 910 seeds.
    write_resampler_seeds(w, factors, centres);
}
