// Robust_mean (and, in the Linux library, sigma_clip) on many threads at
// once, each with its own cube and parameters, equals the same calls made
// one at a time.  Every call allocates and releases its own scratch, so
// the allocator is exercised from all threads together.
#include "robust_mean_entry.h"

#include "race.h"

namespace {

using namespace ictest;

using ictest::robust_mean;

TEST(ConcurrentRobustMean, EqualsCallsAlone)
{
    ASSERT_NE(nullptr, robust_mean());
    expect_same_as_alone([](int t) {
        const int nf = 3 + t, nr = 24, nc = 21 + t % 4;
        std::vector<float> in = uniform_values(static_cast<std::size_t>(nf * nr * nc), 200u + t, 50.0f);
        for (std::size_t i = 0; i < in.size(); i += 7)
            in[i] *= 40.0f;  // outliers for the clipping to reject
        const float kappa = 1.0f + 0.25f * static_cast<float>(t % 5);
        const int niter = t % 4;
        std::vector<float> out(static_cast<std::size_t>(nr * nc));
        robust_mean()(nf, nr, nc, in.data(), kappa, niter, out.data());
        std::vector<std::uint32_t> r = patterns(out);
#if !defined(_WIN32)
        r.push_back(bits_of(sigma_clip(in.data(), nf * nr, kappa, niter + 1)));
#endif
        return r;
    });
}

} // namespace
