// Binning2x2 on many threads at once, each with its own cube, shape and
// blank, equals the same calls made one at a time.
#include "imagecube/binning.h"

#include "race.h"

namespace {

using namespace ictest;

TEST(ConcurrentBinning2x2, EqualsCallsAlone)
{
    expect_same_as_alone([](int t) {
        const int nf = 1 + t % 3, nr = 41 + t, nc = 64 - t % 5;
        const int blank = t - 40;  // about one pixel in a hundred matches
        const std::vector<float> in = uniform_values(static_cast<std::size_t>(nf * nr * nc), 100u + t, 50.0f);
        std::vector<float> out(static_cast<std::size_t>(nf * (nr / 2) * (nc / 2)));
        Binning2x2(nf, nr, nc, in.data(), out.data(), blank);
        // In place as well, on a copy of its own.
        std::vector<float> both = in;
        Binning2x2(nf, nr, nc, both.data(), both.data(), blank);
        std::vector<std::uint32_t> r = patterns(out);
        const std::vector<std::uint32_t> p = patterns(both);
        r.insert(r.end(), p.begin(), p.end());
        return r;
    });
}

} // namespace
