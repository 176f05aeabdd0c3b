/* A RICE_1 tile encoder for the decoder's tests and fuzz harness, written
 * from the convention's description (core/rice.cpp restates it) with every
 * choice the format leaves to the encoder made by the caller: each block's
 * fs (any value codes the same pixels), and whether differences wrap to
 * the value's width or are formed wider.  A decoder must give back the
 * values whatever the choices. */
#ifndef IMAGECUBE_TESTS_RICE_ENCODER_H
#define IMAGECUBE_TESTS_RICE_ENCODER_H

#include <cstdint>
#include <functional>
#include <vector>

namespace ricetest {

struct BitWriter {
    std::vector<unsigned char> bytes;
    int used = 8; /* bits used in the last byte */

    void put(std::uint64_t v, int n) /* n <= 64: v's low n bits, top first */
    {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            if ((v >> i) & 1)
                bytes.back() |= static_cast<unsigned char>(0x80 >> used);
            ++used;
        }
    }
};

inline std::uint64_t mapped(std::int64_t d)
{
    return d >= 0 ? static_cast<std::uint64_t>(d) * 2 : static_cast<std::uint64_t>(-(d + 1)) * 2 + 1;
}

/* Block choices: the raw code, the flat code (only for a block of zero
 * differences), or an fs of 0 .. fsmax - 1. */
enum { kRaw = -1, kFlat = -2 };

/* The tile of values (each below 2^(8 * bytepix)).  choose(block index,
 * the block's mapped differences) gives the block's fs or kRaw/kFlat;
 * wide forms differences in 64 bits (so m may need 8 * bytepix + 1 bits)
 * rather than modulo the value's width. */
inline std::vector<unsigned char> encode(
    const std::vector<std::uint32_t> &values, int bytepix, int blocksize, bool wide,
    const std::function<int(std::size_t, const std::vector<std::uint64_t> &)> &choose)
{
    const int fsbits = bytepix == 1 ? 3 : bytepix == 2 ? 4 : 5;
    const int fsmax = bytepix == 1 ? 6 : bytepix == 2 ? 14 : 25;
    const int bbits = 8 * bytepix;
    const std::uint64_t mask = (std::uint64_t{1} << bbits) - 1;
    BitWriter w;
    if (values.empty())
        return w.bytes;
    w.put(values[0], bbits);
    std::uint32_t last = values[0];
    for (std::size_t i = 0, block = 0; i < values.size(); i += blocksize, ++block) {
        std::vector<std::uint64_t> m, wrapped; /* raw m are the width's own */
        for (std::size_t j = i; j < values.size() && j < i + blocksize; ++j) {
            const std::int64_t d = static_cast<std::int64_t>(values[j]) -
                                   static_cast<std::int64_t>(last);
            const std::uint64_t u = static_cast<std::uint64_t>(d) & mask;
            const std::int64_t dw = u >> (bbits - 1)
                                        ? static_cast<std::int64_t>(u) - static_cast<std::int64_t>(mask) - 1
                                        : static_cast<std::int64_t>(u);
            wrapped.push_back(mapped(dw));
            m.push_back(mapped(wide ? d : dw));
            last = values[j];
        }
        int fs = choose(block, m);
        bool zero = true;
        for (std::uint64_t x : m)
            zero = zero && x == 0;
        if (fs == kFlat && zero) {
            w.put(0, fsbits);
        } else if (fs == kRaw || fs == kFlat || fs >= fsmax) {
            w.put(static_cast<std::uint64_t>(fsmax + 1), fsbits);
            for (std::uint64_t x : wrapped)
                w.put(x, bbits);
        } else {
            w.put(static_cast<std::uint64_t>(fs + 1), fsbits);
            for (std::uint64_t x : m) {
                for (std::uint64_t z = x >> fs; z > 0; --z)
                    w.put(0, 1);
                w.put(1, 1);
                if (fs > 0)
                    w.put(x & ((std::uint64_t{1} << fs) - 1), fs);
            }
        }
    }
    return w.bytes;
}

} // namespace ricetest

#endif
