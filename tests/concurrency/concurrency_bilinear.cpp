// The four resampling exports on many threads at once, each thread with
// its own cube and its own shift, centre, angle, factor and pivot, equal
// the same calls made one at a time.  Rotate and Tilt_spectrum call the
// maths library's sin, cos and tan from every thread.
#include "imagecube/bilinear.h"

#include "race.h"

namespace {

using namespace ictest;

TEST(ConcurrentBilinear, EqualsCallsAlone)
{
    expect_same_as_alone([](int t) {
        const int nf = 1 + t % 2, nr = 23 + t, nc = 31 - t % 3;
        const std::size_t n = static_cast<std::size_t>(nf * nr * nc);
        const std::vector<float> in = uniform_values(n, 300u + t, 50.0f);
        const float tf = static_cast<float>(t);
        const float shift[2] = {0.37f * tf - 2.0f, 1.5f - 0.21f * tf};
        const float center[2] = {0.5f * static_cast<float>(nr) + 0.25f * tf,
                                 0.5f * static_cast<float>(nc) - 0.125f * tf};
        std::vector<float> out(4 * n);
        Translate(nf, nr, nc, in.data(), shift, out.data());
        Rotate(nf, nr, nc, in.data(), center, 7.5f * tf - 30.0f, out.data() + n);
        Scale(nf, nr, nc, in.data(), center, 0.6f + 0.15f * tf, out.data() + 2 * n);
        Tilt_spectrum(nf, nr, nc, in.data(), 3.0f * tf - 12.0f, 0.5f * tf, out.data() + 3 * n);
        return patterns(out);
    });
}

} // namespace
