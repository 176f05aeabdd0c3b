// Translate under libFuzzer: any dimensions, any shift bits, any samples.
#include "imagecube/bilinear.h"

#include "resample.h"

using namespace icfuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input(data, size);
    const Dims d = read_dims(input);
    // The shift lives in a two-element heap block of its own.
    float *shift = new float[2];
    shift[0] = input.real();
    shift[1] = input.real();
    check_resampler(input, d, [&](const float *in, float *out) {
        return Translate(d.nf, d.nr, d.nc, in, shift, out);
    });
    delete[] shift;
    return 0;
}

void write_seeds(SeedWriter &w)
{
    const std::vector<std::uint32_t> shifts = {
        0x00000000u, 0x3f000000u, 0xbf000000u, 0x3f800000u, 0x40800000u, 0xc0800000u,
        0x40a00000u, 0xc0a00000u, 0x41880000u, 0xb3000000u, 0x7fc00000u, 0xff800000u};
    write_resampler_seeds(w, shifts, shifts);
}
