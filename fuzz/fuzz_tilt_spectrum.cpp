// Tilt_spectrum under libFuzzer: any dimensions, angle and pivot bits,
// samples.
#include "imagecube/bilinear.h"

#include "resample.h"

using namespace icfuzz;

// Feeds Tilt_spectrum an angle and a pivot, both passed by value, so no heap block is needed for
// them. The cube comes from the bytes after these two words.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input(data, size);
    const Dims d = read_dims(input);
    const float angle = input.real();
    const float pivot = input.real();
    check_resampler(input, d, [&](const float *in, float *out) {
        return Tilt_spectrum(d.nf, d.nr, d.nc, in, angle, pivot, out);
    });
    return 0;
}

void write_seeds(SeedWriter &w)
{
    const std::vector<std::uint32_t> angles = {0x00000000u, 0x42340000u, 0xc2340000u, 0x41200000u,
                                               0x42700000u, 0x40a00000u, 0x42b3cccdu /* 89.9 */,
                                               0x42b40000u, 0x7fc00000u, 0xff800000u,
                                               0x3f000000u, 0x3f800000u /* 0.5, 1: small angles */};
    const std::vector<std::uint32_t> pivots = {0x00000000u, 0x40000000u, 0x40800000u, 0x41880000u,
                                               0xc0a00000u, 0x49742400u /* 1e6 */, 0x7fc00000u,
                                               0x7f800000u};
    // The shared writer emits the second parameter twice, but only two words are read as
    // parameters here. The repeated pivot therefore becomes the cube's first element, followed by
    // the 60 content words.
    write_resampler_seeds(w, angles, pivots);
}
