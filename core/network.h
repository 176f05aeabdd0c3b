/*
 * Sixteen pixels' samples put in order at once, by a sorting network on
 * their order keys (network.cpp says why the result is the scalar ranks').
 *
 * Keys are laid out wire-major: keys[w * kLanes + l] is wire w of lane l.
 * A lane's missing samples hold kNoKey, above every sample's key, so after
 * the sort its n samples are wires 0 .. n-1 in order and the rest kNoKey.
 */
#ifndef IMAGECUBE_CORE_NETWORK_H
#define IMAGECUBE_CORE_NETWORK_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ic_core {

const int kLanes = 16;

/* Above every sample's key: a lane's missing sample. */
const std::uint32_t kNoKey = 0xffffffffu;
/* The key of both zeros: the sort cannot tell +0 from -0. */
const std::uint32_t kZeroKey = 0x80000000u;

/* A float's bits (not NaN) to an unsigned key in the order of values,
 * -0 on +0: negative values' bits reversed below 2^31, the rest above. */
inline std::uint32_t order_key(std::uint32_t b)
{
    if (b == 0x80000000u)
        b = 0;
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

/* The bits of the sample whose key is k (kZeroKey gives +0). */
inline std::uint32_t bits_of_key(std::uint32_t k)
{
    return (k & 0x80000000u) ? (k & 0x7fffffffu) : ~k;
}

/* The sample whose key is k, moved as bits. */
inline float value_of_key(std::uint32_t k)
{
    const std::uint32_t b = bits_of_key(k);
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

struct Comparator {
    int lo, hi; /* after it, wire lo holds the smaller key, hi the larger */
};

/* The most comparators sorting_network(n) gives (n >= 1). */
std::size_t sorting_network_bound(int n);

/* A network that sorts n wires, into net; returns its size. */
int sorting_network(int n, Comparator *net);

/* The comparators of net[0 .. count) that wires a and b depend on, in
 * order, into out (which may be net); returns their number.  live is
 * scratch of n flags. */
int prune_network(const Comparator *net, int count, int n, int a, int b, Comparator *out,
                  std::uint8_t *live);

/* The keys of lanes pixels (lanes <= kLanes) from frame rows
 * in + f * plane, f < nframes: order_key of each sample, kNoKey for a NaN
 * one and for the lanes from `lanes` up; count[l] receives lane l's
 * samples that are not NaN.  Unless null, raw receives the samples
 * themselves in the keys' layout (the lanes from `lanes` up NaN), so that
 * a pixel's samples are then read kLanes apart rather than a frame apart:
 * frame rows a large power of two apart share a cache set.  Bits only:
 * every path gives the same keys. */
void keys_of_rows(int level, int nframes, std::ptrdiff_t plane, const float *in, int lanes,
                  std::uint32_t *keys, int *count, float *raw);

/* Applies net to the kLanes lanes of keys, on the vector path `level`
 * chooses (ic::use_vector_level_of: 2 AVX-512, 1 AVX2, 0 plain code).
 * Integer minima and maxima only, so every path and every floating-point
 * environment gives the same keys. */
void sort_lanes(int level, const Comparator *net, int count, std::uint32_t *keys);

} // namespace ic_core

#endif
