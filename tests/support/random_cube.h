/* Reproducible test data: n finite floats drawn uniformly from
 * [-limit, limit), the same on every target for the same seed. */
#ifndef IMAGECUBE_TESTS_RANDOM_CUBE_H
#define IMAGECUBE_TESTS_RANDOM_CUBE_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ictest {

inline std::vector<float> uniform_values(std::size_t n, std::uint32_t seed, float limit)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(-limit, limit);
    std::vector<float> v(n);
    for (float &x : v)
        x = value(gen);
    return v;
}

} // namespace ictest

#endif
