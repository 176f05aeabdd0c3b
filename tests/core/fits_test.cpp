// FITS rows to float32 and mask flags on this target: values worked out by
// hand where the long double arithmetic of the conversion would round
// twice, the offsets of unsigned types, BLANK, signalling NaNs with the
// invalid exception unmasked, and conversion in place.
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "bits.h"
#include "core.h"

namespace {

std::vector<unsigned char> big_endian(const std::vector<std::uint64_t> &v, int size)
{
    std::vector<unsigned char> out;
    for (std::uint64_t x : v)
        for (int b = size - 1; b >= 0; --b)
            out.push_back(static_cast<unsigned char>(x >> (8 * b)));
    return out;
}

std::vector<float> convert(const std::vector<unsigned char> &raw, int bitpix, double bscale,
                           double bzero, int has_blank = 0, std::int64_t blank = 0)
{
    const std::size_t n = raw.size() / static_cast<std::size_t>(std::abs(bitpix) / 8);
    std::vector<float> out(n);
    EXPECT_EQ(0, ic_core_fits_to_float32(raw.data(), bitpix, static_cast<std::int64_t>(n), bscale,
                                         bzero, has_blank, blank, out.data()));
    return out;
}

const std::uint64_t kM = (1ULL << 62) + (1ULL << 38);                // a midpoint by a power of 2
const std::uint64_t kUp = (1ULL << 62) + (1ULL << 40) + (1ULL << 38);   // a midpoint
const std::uint64_t kDown = (1ULL << 62) + (1ULL << 39) + (1ULL << 38); // a midpoint

struct Case {
    const char *what;
    int bitpix;
    std::vector<std::uint64_t> stored; // two's complement bits
    double bscale, bzero;
    std::vector<float> want;
};

TEST(CoreFits, ValuesRoundedOnce)
{
    const Case cases[] = {
        {"uint64 as stored with BZERO 2^63", 64,
         {1000 ^ (1ULL << 63), 5 ^ (1ULL << 63), 7 ^ (1ULL << 63), ~0ULL >> 1, ~0ULL}, 1, 0x1p63,
         {1000, 5, 7, 0x1p64f, 0x1p63f}}, // 2^64 - 1 and 2^63 - 1 round up
        {"uint32, BZERO 2^31", 32, {0x80000000u, 0x7fffffffu, 0x01000001u ^ 0x80000000u}, 1,
         0x1p31, {0, 0x1p32f, 16777216}},
        {"uint16, BZERO 32768", 16, {0x8000, 0x7fff, 0xffff}, 1, 32768, {0, 65535, 32767}},
        {"int8, BZERO -128", 8, {0, 128, 255}, 1, -128, {-128, 0, 127}},
        // The long double sum lands on the single midpoint and ties to
        // even the wrong way; the exact value lies off it.
        {"+0.25 past a midpoint", 64, {kM, kUp}, 1, 0.25,
         {0x1p62f + 0x1p39f, 0x1p62f + 0x1p40f + 0x1p39f}},
        {"-0.25 before a midpoint", 64, {kDown, (~kDown) + 1}, 1, -0.25,
         {0x1p62f + 0x1p39f, -(0x1p62f + 0x1p40f)}},
        // The same in double, where 32-bit and float stored values go.
        {"int32, -2^-30 before a midpoint", 32, {0x01000003u}, 1, -0x1p-30, {0x1p24f + 2}},
        {"float32, -2^-30 before a midpoint", -32, {0x4b800002u}, 1, -1 - 0x1p-30, {0x1p24f + 2}},
        {"3 * 0.1 - 0.3", 32, {3}, 0.1, -0.3, {0x1p-55f}}, // 0.1 and 0.3 as doubles
        {"a subnormal", 16, {3}, 0x1p-149, 0, {3 * 0x1p-149f}},
        {"overflow", 16, {32767}, 1e35, 0, {std::numeric_limits<float>::infinity()}},
        {"float64 identity", -64, {0x3ff0000010000000ULL, 0x3ff0000010000001ULL}, 1, 0,
         {1.0f, 1.0f + 0x1p-23f}}, // 1 + 2^-24 ties to 1; one ulp more rounds up
        {"float32 scaled", -32, {0x3f800001u}, 3, -3, {0x1.8p-22f}},
    };
    for (const Case &c : cases) {
        const std::vector<float> got =
            convert(big_endian(c.stored, std::abs(c.bitpix) / 8), c.bitpix, c.bscale, c.bzero);
        EXPECT_BITS_ARRAY(c.want, got) << c.what;
    }
}

TEST(CoreFits, BlankAndNaN)
{
    // BLANK on the stored integer, before BZERO; a float NaN, signalling
    // or not, becomes the quiet NaN with no trap even with invalid unmasked.
    std::vector<float> got = convert(big_endian({0x8000, 0x0001, 0x7fff}, 2), 16, 1, 32768, 1, 1);
    EXPECT_TRUE(std::isnan(got[1]));
    EXPECT_BITS(0.0f, got[0]);
    EXPECT_BITS(65535.0f, got[2]);
#if defined(__GLIBC__)
    feenableexcept(FE_INVALID);
#endif
    got = convert(big_endian({0x7f800001u, 0xffa00005u, 0x7f800000u}, 4), -32, 2, 1);
    std::vector<float> id = convert(big_endian({0x7fa00000u, 0x3f800000u}, 4), -32, 1, 0);
    std::vector<float> d = convert(big_endian({0x7ff0000000000001ULL}, 8), -64, 1, 0);
#if defined(__GLIBC__)
    fedisableexcept(FE_INVALID);
#endif
    EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[1]) && std::isnan(d[0]));
    EXPECT_BITS(std::numeric_limits<float>::infinity(), got[2]);
    EXPECT_EQ(0x7fa00000u, ictest::bits_of(id[0])); // the identity moves bits
}

TEST(CoreFits, InPlace)
{
    // More than one block of each width, read into the output's memory.
    const int n = 5000;
    for (int bitpix : {8, 16, 32, -32, 64}) {
        const int size = std::abs(bitpix) / 8;
        std::vector<std::uint64_t> stored(n);
        for (int i = 0; i < n; ++i)
            stored[static_cast<std::size_t>(i)] =
                bitpix == -32 ? 0x3f800000u + static_cast<std::uint64_t>(i)
                              : static_cast<std::uint64_t>(i * 7919) & (size == 8 ? ~0ULL : (1ULL << (8 * size)) - 1);
        const std::vector<unsigned char> raw = big_endian(stored, size);
        const std::vector<float> want = convert(raw, bitpix, 1, bitpix == 8 ? -128 : 3);
        std::vector<float> buffer(static_cast<std::size_t>(n * (size > 4 ? 2 : 1)));
        std::memcpy(buffer.data(), raw.data(), raw.size());
        ASSERT_EQ(0, ic_core_fits_to_float32(buffer.data(), bitpix, n, 1, bitpix == 8 ? -128 : 3, 0,
                                             0, buffer.data()));
        buffer.resize(n);
        EXPECT_BITS_ARRAY(want, buffer) << "BITPIX " << bitpix;
    }
}

TEST(CoreFits, MaskOnThePhysicalValue)
{
    std::vector<std::uint8_t> bad(4);
    // uint16 stored with BZERO 32768: value 0 is stored 0x8000.
    std::vector<unsigned char> raw = big_endian({0x8000, 0x8001, 0x0000, 0x8000}, 2);
    ASSERT_EQ(0, ic_core_fits_mask(raw.data(), 16, 4, 1, 32768, 1, 0, bad.data()));
    EXPECT_EQ((std::vector<std::uint8_t>{0, 1, 1, 0}), bad);
    // BLANK is bad, whatever it scales to; 0.5 * 2 - 1 is zero.
    raw = big_endian({2, 7, 3, 2}, 8);
    ASSERT_EQ(0, ic_core_fits_mask(raw.data(), 64, 4, 0.5, -1, 1, 7, bad.data()));
    EXPECT_EQ((std::vector<std::uint8_t>{0, 1, 1, 0}), bad);
    // Floats: -0 is zero, NaN and a subnormal are not.
    raw = big_endian({0x80000000u, 0x7fc00000u, 0x00000001u, 0}, 4);
    ASSERT_EQ(0, ic_core_fits_mask(raw.data(), -32, 4, 1, 0, 0, 0, bad.data()));
    EXPECT_EQ((std::vector<std::uint8_t>{0, 1, 1, 0}), bad);
}

TEST(CoreFits, RefusesBadArguments)
{
    float out[1];
    std::uint8_t bad[1];
    const unsigned char raw[8] = {};
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_fits_to_float32(raw, 24, 1, 1, 0, 0, 0, out));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_fits_to_float32(raw, 16, -1, 1, 0, 0, 0, out));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_fits_to_float32(raw, 16, 1, NAN, 0, 0, 0, out));
    EXPECT_EQ(IC_CORE_EINVAL, ic_core_fits_mask(raw, 16, 1, 1, INFINITY, 0, 0, bad));
}

} // namespace
