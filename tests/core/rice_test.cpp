// The RICE_1 decoder: tiles of every value width made by an encoder of the
// tests' own with every choice the format leaves open (each fs, raw and
// flat blocks, wrapped and wide differences, short last blocks) decode to
// their values; damaged tiles are refused with their reason, each tile
// held in a heap block of exactly its size so that the sanitizers see any
// read past it; and row ranges of an image in a file, over tile grids that
// do not divide it, on one thread or several.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "rice.h"
#include "rice_encoder.h"

namespace {

using ricetest::encode;
using ricetest::kFlat;
using ricetest::kRaw;

std::vector<unsigned char> big_endian(const std::vector<std::uint32_t> &v, int bytepix)
{
    std::vector<unsigned char> out;
    for (std::uint32_t x : v)
        for (int b = bytepix - 1; b >= 0; --b)
            out.push_back(static_cast<unsigned char>(x >> (8 * b)));
    return out;
}

/* ic_core_rice_tile on a copy of exactly the tile's bytes. */
int decode(const std::vector<unsigned char> &tile, std::size_t len, int bytepix, int blocksize,
           std::size_t npix, std::vector<unsigned char> &out)
{
    std::vector<unsigned char> exact(tile.begin(), tile.begin() + static_cast<long>(len));
    out.assign(npix * bytepix, 0xa5);
    return ic_core_rice_tile(len ? exact.data() : nullptr, static_cast<std::int64_t>(len),
                             bytepix, blocksize, static_cast<std::int64_t>(npix), out.data());
}

/* The fs a real encoder would pick: about log2 of the mean difference,
 * raw past fsmax, flat for a block of zeros. */
int natural(std::size_t, const std::vector<std::uint64_t> &m)
{
    std::uint64_t sum = 0;
    for (std::uint64_t x : m)
        sum += x;
    if (sum == 0)
        return kFlat;
    std::uint64_t mean = sum / m.size() / 2;
    int fs = 0;
    while (mean) {
        mean >>= 1;
        ++fs;
    }
    return fs;
}

/* Data a tile meets: flat, full-range noise, small noise about the middle,
 * jumps between the extremes. */
std::vector<std::vector<std::uint32_t>> samples(int bytepix, std::size_t n, std::mt19937_64 &rng)
{
    const std::uint64_t top = (std::uint64_t{1} << (8 * bytepix)) - 1;
    std::vector<std::vector<std::uint32_t>> out(4, std::vector<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        out[0][i] = static_cast<std::uint32_t>(top);
        out[1][i] = static_cast<std::uint32_t>(rng() & top);
        out[2][i] = static_cast<std::uint32_t>((top / 2 + rng() % 7 - 3) & top);
        out[3][i] = static_cast<std::uint32_t>(i % 3 == 0 ? 0 : i % 3 == 1 ? top : rng() % 5);
    }
    return out;
}

TEST(CoreRice, EveryEncoderChoiceDecodesToTheValues)
{
    std::mt19937_64 rng(25);
    for (int bytepix : {1, 2, 4}) {
        const int fsmax = bytepix == 1 ? 6 : bytepix == 2 ? 14 : 25;
        for (int blocksize : {1, 7, 16, 32}) {
            for (std::size_t n : {std::size_t{1}, std::size_t{33}, std::size_t{100}}) {
                int kind = 0;
                for (const auto &values : samples(bytepix, n, rng)) {
                    for (bool wide : {false, true}) {
                        // natural, raw, flat-or-raw, and each fs (bounded
                        // so that a unary run stays short).
                        std::vector<std::function<int(std::size_t, const std::vector<std::uint64_t> &)>> choices = {
                            natural, [](std::size_t, const std::vector<std::uint64_t> &) { return kRaw; },
                            [](std::size_t, const std::vector<std::uint64_t> &) { return kFlat; }};
                        for (int fs = 0; fs < fsmax; ++fs)
                            choices.push_back([fs](std::size_t b, const std::vector<std::uint64_t> &m) {
                                const int nat = natural(b, m);
                                return std::max(fs, nat < 0 ? 0 : nat - 3);
                            });
                        for (std::size_t c = 0; c < choices.size(); ++c) {
                            SCOPED_TRACE(::testing::Message() << "bytepix " << bytepix << " blocksize "
                                                              << blocksize << " n " << n << " data " << kind
                                                              << " wide " << wide << " choice " << c);
                            const auto tile = encode(values, bytepix, blocksize, wide, choices[c]);
                            std::vector<unsigned char> out;
                            ASSERT_EQ(0, decode(tile, tile.size(), bytepix, blocksize, n, out));
                            ASSERT_EQ(big_endian(values, bytepix), out);
                        }
                    }
                    ++kind;
                }
            }
        }
    }
}

TEST(CoreRice, DamagedTilesAreRefusedWithTheirReason)
{
    std::mt19937_64 rng(7);
    for (int bytepix : {1, 2, 4}) {
        for (const auto &values : samples(bytepix, 70, rng)) {
            const auto tile = encode(values, bytepix, 32, false, natural);
            std::vector<unsigned char> out;
            // Every cut of a tile lacks a bit its pixels need.
            for (std::size_t len = 0; len < tile.size(); ++len)
                ASSERT_EQ(IC_RICE_TRUNCATED, decode(tile, len, bytepix, 32, 70, out)) << len;
            // A byte more, or pixels fewer than coded: a wrong tile length.
            auto longer = tile;
            longer.push_back(0);
            EXPECT_EQ(IC_RICE_TRAILING, decode(longer, longer.size(), bytepix, 32, 70, out));
            if (tile.size() > static_cast<std::size_t>(bytepix) + 8)
                EXPECT_EQ(IC_RICE_TRAILING, decode(tile, tile.size(), bytepix, 32, 20, out));
        }
        // More bytes than any coding of the pixels takes.
        std::vector<unsigned char> big(static_cast<std::size_t>(bytepix) * 16 * 5 + 66, 0), out;
        EXPECT_EQ(IC_RICE_TOO_LONG, decode(big, big.size(), bytepix, 32, 4, out));
    }
    // Codes past fsmax + 1 (4 bytes a pixel: 27 to 31, 5 bits after the
    // first value) are none the encoding defines.
    for (unsigned code = 27; code < 32; ++code) {
        std::vector<unsigned char> tile = {0, 0, 0, 9, static_cast<unsigned char>(code << 3), 0xff,
                                           0xff, 0xff, 0xff};
        std::vector<unsigned char> out;
        EXPECT_EQ(IC_RICE_BAD_CODE, decode(tile, tile.size(), 4, 32, 2, out)) << code;
    }
    // A unary run longer than any difference of the width.
    std::vector<unsigned char> zeros(80, 0), out;
    zeros[1] = 0x20; // 1 byte a pixel: first value 0, code 1 (fs 0), then 628 zeros and a 1
    zeros[79] = 1;
    EXPECT_EQ(IC_RICE_BAD_CODE, decode(zeros, zeros.size(), 1, 32, 200, out));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_rice_tile(zeros.data(), 40, 3, 32, 4, out.data()));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_rice_tile(zeros.data(), 40, 1, 0, 4, out.data()));
}

/* An image of tiles in an anonymous file: a table of P descriptors, then
 * the heap, as a compressed HDU's data. */
struct ImageFile {
    FILE *f = std::tmpfile();
    ic_core_rice_image image{};
    std::vector<std::uint32_t> values;

    ImageFile(int bytepix, std::int64_t nrows, std::int64_t ncols, std::int64_t th,
              std::int64_t tw, std::mt19937_64 &rng)
    {
        const std::uint64_t top = (std::uint64_t{1} << (8 * bytepix)) - 1;
        values.resize(static_cast<std::size_t>(nrows * ncols));
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<std::uint32_t>(i % 5 == 0 ? rng() & top : (i / 7) & top);
        std::vector<unsigned char> table, heap;
        for (std::int64_t r = 0; r < nrows; r += th)
            for (std::int64_t c = 0; c < ncols; c += tw) {
                std::vector<std::uint32_t> tile;
                for (std::int64_t i = r; i < std::min(r + th, nrows); ++i)
                    for (std::int64_t j = c; j < std::min(c + tw, ncols); ++j)
                        tile.push_back(values[static_cast<std::size_t>(i * ncols + j)]);
                const auto bytes = encode(tile, bytepix, 32, false, natural);
                for (std::uint32_t x : {static_cast<std::uint32_t>(bytes.size()),
                                        static_cast<std::uint32_t>(heap.size())})
                    for (int b = 3; b >= 0; --b)
                        table.push_back(static_cast<unsigned char>(x >> (8 * b)));
                heap.insert(heap.end(), bytes.begin(), bytes.end());
            }
        const long at = 100; // the table's place in the file
        std::vector<unsigned char> file(static_cast<std::size_t>(at), 0);
        file.insert(file.end(), table.begin(), table.end());
        file.insert(file.end(), heap.begin(), heap.end());
        std::fwrite(file.data(), 1, file.size(), f);
        std::fflush(f);
        image = {fileno(f), bytepix, 32, 8, nrows, ncols, th, tw, at,
                 at + static_cast<std::int64_t>(table.size()), static_cast<std::int64_t>(heap.size())};
    }
    ~ImageFile() { std::fclose(f); }

    /* Bytes k of the descriptor of tile t set to v. */
    void poke(std::int64_t t, int k, unsigned char v)
    {
        std::fseek(f, static_cast<long>(image.table + t * 8 + k), SEEK_SET);
        std::fputc(v, f);
        std::fflush(f);
    }
};

TEST(CoreRice, RowsOfAnImageOnOneThreadOrSeveral)
{
    std::mt19937_64 rng(3);
    struct Grid {
        std::int64_t nrows, ncols, th, tw;
    };
    for (int bytepix : {1, 2, 4})
        for (Grid g : {Grid{9, 40, 1, 40}, Grid{13, 29, 4, 10}, Grid{7, 11, 7, 11}, Grid{5, 6, 9, 50}}) {
            ImageFile im(bytepix, g.nrows, g.ncols, g.th, g.tw, rng);
            const auto want = big_endian(im.values, bytepix);
            for (int threads : {1, 3, 16})
                for (std::int64_t r0 = 0; r0 < g.nrows; r0 += 2)
                    for (std::int64_t r1 : {r0 + 1, g.nrows}) {
                        SCOPED_TRACE(::testing::Message() << "bytepix " << bytepix << " grid "
                                                          << g.th << "x" << g.tw << " rows " << r0
                                                          << "-" << r1 << " threads " << threads);
                        std::vector<unsigned char> out(static_cast<std::size_t>((r1 - r0) * g.ncols * bytepix));
                        std::int64_t tile = 0;
                        int error = 0;
                        ASSERT_EQ(0, ic_core_rice_rows(&im.image, r0, r1, out.data(), threads, &tile, &error));
                        ASSERT_TRUE(std::equal(out.begin(), out.end(),
                                               want.begin() + r0 * g.ncols * bytepix));
                    }
        }
}

TEST(CoreRice, DamagedImagesNameTheTile)
{
    std::mt19937_64 rng(5);
    std::vector<unsigned char> out(13 * 29 * 2);
    std::int64_t tile = 0;
    int error = 0;
    {
        ImageFile im(2, 13, 29, 4, 10, rng); // 4 x 3 tiles
        im.poke(5, 4, 0x7f);                 // tile 5's offset far past the heap
        EXPECT_EQ(IC_CORE_EDATA, ic_core_rice_rows(&im.image, 0, 13, out.data(), 4, &tile, &error));
        EXPECT_EQ(5, tile);
        EXPECT_EQ(IC_RICE_OUTSIDE, error);
        // Rows that do not touch it read as before.
        EXPECT_EQ(0, ic_core_rice_rows(&im.image, 8, 13, out.data(), 1, &tile, &error));
        im.poke(5, 0, 0x80); // a negative count
        EXPECT_EQ(IC_CORE_EDATA, ic_core_rice_rows(&im.image, 4, 8, out.data(), 1, &tile, &error));
        EXPECT_EQ(IC_RICE_OUTSIDE, error);
    }
    {
        ImageFile im(2, 13, 29, 4, 10, rng);
        im.poke(7, 3, 1); // tile 7 cut to one byte
        EXPECT_EQ(IC_CORE_EDATA, ic_core_rice_rows(&im.image, 0, 13, out.data(), 3, &tile, &error));
        EXPECT_EQ(7, tile);
        EXPECT_EQ(IC_RICE_TRUNCATED, error);
    }
    {
        ImageFile im(2, 13, 29, 4, 10, rng);
        ASSERT_EQ(0, ftruncate(im.image.fd, im.image.heap + im.image.heap_size - 3));
        EXPECT_EQ(IC_CORE_EIO, ic_core_rice_rows(&im.image, 0, 13, out.data(), 2, &tile, &error));
        EXPECT_EQ(-1, error);
        ic_core_rice_image bad = im.image;
        bad.bytepix = 3;
        EXPECT_EQ(IC_CORE_EINVAL, ic_core_rice_rows(&bad, 0, 13, out.data(), 1, &tile, &error));
        EXPECT_EQ(IC_CORE_EINVAL, ic_core_rice_rows(&im.image, 0, 14, out.data(), 1, &tile, &error));
        EXPECT_EQ(IC_CORE_EINVAL, ic_core_rice_rows(&im.image, 0, 13, out.data(), 0, &tile, &error));
    }
}

} // namespace
