/* What the four resampling harnesses share: each decodes its own
 * parameters, then runs one export through the invariants of harness.h on
 * a cube decoded from the rest of the input.  out must not overlap in for
 * these exports, so there is no in-place call. */
#ifndef IMAGECUBE_FUZZ_RESAMPLE_H
#define IMAGECUBE_FUZZ_RESAMPLE_H

#include "harness.h"

namespace icfuzz {

struct Dims {
    int nf, nr, nc;
};

inline Dims read_dims(Input &input)
{
    Dims d;
    d.nf = input.dim();
    d.nr = input.dim();
    d.nc = input.dim();
    return d;
}

/* call(in, out) makes the export's call on these arrays. */
template <class Call> void check_resampler(Input &input, const Dims &d, Call call)
{
    const std::size_t n = count(d.nf, d.nr, d.nc);
    Cube in(input.cube(n));
    Output a(n), b(n);
    require(call(in.data(), a.data()) == 0, "returns 0");
    require(in.unchanged(), "input unchanged");
    require(a.all_written(), "every output element written");
    require(call(in.data(), b.data()) == 0, "returns 0");
    require(a.same_bits(b), "a second call gives the same bits");
    Output c(n);
    require(on_scalar_path([&] { return call(in.data(), c.data()); }) == 0, "returns 0");
    require(a.same_bits(c), "the scalar reference gives the same bits");
}

/* Seeds: every boundary shape with pairs of boundary parameters and
 * ordinary or boundary contents. */
inline void write_resampler_seeds(SeedWriter &w, const std::vector<std::uint32_t> &first,
                                  const std::vector<std::uint32_t> &second)
{
    const std::uint8_t shapes[][3] = {{1, 1, 1}, {1, 5, 5}, {2, 3, 4}, {1, 1, 17}, {1, 17, 1},
                                      {3, 4, 2}, {0, 3, 3}, {1, 0, 3}, {1, 3, 0xf0}, {0xfc, 2, 2}};
    std::size_t k = 0;
    for (const auto &s : shapes)
        for (std::uint32_t p : first)
            for (std::uint32_t q : second) {
                w.dims(s[0], s[1], s[2]);
                w.word(p);
                w.word(q);
                w.word(q);  // a harness with a third parameter reads q again
                if (++k % 3 == 0)
                    w.contents(k, 60);
                else
                    w.ramp(60);
                w.emit();
            }
}

} // namespace icfuzz

#endif
