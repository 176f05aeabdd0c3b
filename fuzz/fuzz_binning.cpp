// Binning2x2 under libFuzzer: any dimensions, any blank, any pixel bits.
// Besides the shared invariants (harness.h): out == in gives the result of
// separate arrays in the front of the cube and leaves the rest as it was.
#include "imagecube/binning.h"

#include "harness.h"

using namespace icfuzz;

// Decodes three dimensions, a blank and a cube, then holds the first Binning2x2 result against a
// repeat call, the scalar path and an in-place call. write_seeds emits its bytes in the order they
// are read here, so the two must change together.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input input(data, size);
    const int nf = input.dim(), nr = input.dim(), nc = input.dim();
    const int blank = input.integer();
    const std::vector<float> values = input.cube(count(nf, nr, nc));
    // Halving truncates: a 5x4 frame gives 2x2 values, and a dimension of 1 or -1 becomes 0, so m
    // is 0.
    const std::size_t m = count(nf, nr / 2, nc / 2);

    Cube in(values);
    Output a(m), b(m);
    require(Binning2x2(nf, nr, nc, in.data(), a.data(), blank) == 0, "returns 0");
    require(in.unchanged(), "input unchanged");
    require(a.all_written(), "every output element written");
    require(Binning2x2(nf, nr, nc, in.data(), b.data(), blank) == 0, "returns 0");
    require(a.same_bits(b), "a second call gives the same bits");
    Output c(m);
    require(on_scalar_path([&] { return Binning2x2(nf, nr, nc, in.data(), c.data(), blank); }) == 0,
            "returns 0");
    require(a.same_bits(c), "the scalar reference gives the same bits");

    std::vector<float> both(values);
    require(Binning2x2(nf, nr, nc, both.data(), both.data(), blank) == 0, "returns 0");
    require(a.same_bits(both.data(), m), "in place equals separate arrays");
    // m equals the cube size only when both are 0; the test then keeps memcmp off the null
    // pointers that empty vectors may return.
    require(m == both.size() ||
                std::memcmp(both.data() + m, values.data() + m, (both.size() - m) * 4) == 0,
            "in place leaves the rest of the cube");
    return 0;
}

void write_seeds(SeedWriter &w)
{
    // 2^24 + 1 has no exact float, so (float)blank rounds it to 2^24.
    const std::vector<std::uint32_t> blanks = {0, 1, 5, 0xfffffffbu /* -5 */, 0x80000000u /* -2^31 */,
                                               (1u << 24) + 1, 0x7fffffffu};
    for (std::uint8_t nr : boundary_dims())
        for (std::uint8_t nc : boundary_dims())
            for (std::size_t k = 0; k < blanks.size(); ++k) {
                w.dims(2, nr, nc);
                w.word(blanks[k]);
                w.contents(k, 64);
                w.emit();
            }
}
