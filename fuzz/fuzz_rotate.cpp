// Rotate under libFuzzer: any dimensions, centre and angle bits, samples.
#include "imagecube/bilinear.h"

#include "resample.h"

using namespace icfuzz;

// Feeds Rotate an angle and a centre decoded from the input, and seeds the corpus with pairs of
// both. The parameters are read before check_resampler because it takes all remaining bytes as the
// cube.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input(data, size);
    const Dims d = read_dims(input);
    const float angle = input.real();
    // Exactly two floats on the heap, so AddressSanitizer reports a read past center[1].
    float *center = new float[2];
    center[0] = input.real();
    center[1] = input.real();
    check_resampler(input, d, [&](const float *in, float *out) {
        return Rotate(d.nf, d.nr, d.nc, in, center, angle, out);
    });
    delete[] center;
    return 0;
}

void write_seeds(SeedWriter &w)
{
    const std::vector<std::uint32_t> angles = {0x00000000u, 0x42340000u, 0x42b40000u, 0x43340000u,
                                               0x43870000u, 0xc2b40000u, 0x42053333u /* 33.3 */,
                                               0x7fc00000u, 0x7f800000u, 0x4f000000u,
                                               0x3f000000u, 0x3f800000u /* 0.5, 1: small angles */};
    const std::vector<std::uint32_t> centres = {0x00000000u, 0x40000000u, 0x3fc00000u, 0x40800000u,
                                                0xc1000000u, 0x4b189680u /* 1e7 */, 0x7fc00000u};
    // Each centre word is written twice, giving equal row and column, such as (2, 2), the middle
    // of the 5x5 shape.
    write_resampler_seeds(w, angles, centres);
}
