/* The RICE_1 tile decoder (core/rice.cpp) on arbitrary bytes and on tiles
 * of the tests' own encoder.
 *
 * Input layout (missing bytes read as zero):
 *   byte 0        bytepix (1, 2, 4 by byte % 3) and the mode (byte / 3:
 *                 even decodes the rest as a tile, odd encodes it first;
 *                 bit 1 of byte / 3 forms differences wide)
 *   byte 1        blocksize, 1 + byte % 40
 *   bytes 2-3     pixels, 1 + (little-endian) % 300
 *   the rest      the tile; or the values (bytepix bytes each, repeated)
 *                 with each block's fs choice taken from the same bytes
 *
 * Invariants, each a trap when broken: a decode returns 0 or a reason and
 * reads only the tile (a heap block of exactly its size) and writes only
 * the output (one of exactly npix values); a second decode gives the same
 * result and bits; and a tile of the encoder decodes to its values. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rice.h"
#include "rice_encoder.h"

namespace {

int decode(const std::vector<unsigned char> &tile, int bytepix, int blocksize, std::size_t npix,
           std::vector<unsigned char> &out)
{
    /* Exactly sized blocks, so that the sanitizer sees the first byte
     * past either. */
    unsigned char *in = static_cast<unsigned char *>(std::malloc(tile.size() ? tile.size() : 1));
    unsigned char *o = static_cast<unsigned char *>(std::malloc(npix * bytepix));
    if (!tile.empty())
        std::memcpy(in, tile.data(), tile.size());
    const int rc = ic_core_rice_tile(in, static_cast<std::int64_t>(tile.size()), bytepix,
                                     blocksize, static_cast<std::int64_t>(npix), o);
    out.assign(o, o + (rc == 0 ? npix * bytepix : 0));
    std::free(in);
    std::free(o);
    return rc;
}

void write_seed(const char *dir, int k, const std::vector<unsigned char> &bytes)
{
    const std::string path = std::string(dir) + "/seed-" + std::to_string(k);
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *dir = std::getenv("IC_FUZZ_WRITE_SEEDS")) {
        int k = 0;
        for (unsigned char head : {0, 1, 2, 3, 4, 5, 9, 10, 11})
            for (unsigned char fill : {0x00, 0xff, 0x5a}) {
                std::vector<unsigned char> s = {head, 31, 99, 0};
                s.resize(64, fill);
                write_seed(dir, k++, s);
            }
        std::printf("%d seeds written to %s\n", k, dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<unsigned char> in(data, data + size);
    in.resize(in.size() < 4 ? 4 : in.size(), 0);
    const int bytepix = in[0] % 3 == 0 ? 1 : in[0] % 3 == 1 ? 2 : 4;
    const int mode = in[0] / 3;
    const int blocksize = 1 + in[1] % 40;
    const std::size_t npix = 1 + (in[2] | in[3] << 8) % 300;
    const std::vector<unsigned char> rest(in.begin() + 4, in.end());

    std::vector<unsigned char> out, again;
    if (mode % 2 == 0) {
        const int rc = decode(rest, bytepix, blocksize, npix, out);
        if (rc < 0 || rc > IC_RICE_TRAILING)
            __builtin_trap();
        if (decode(rest, bytepix, blocksize, npix, again) != rc || again != out)
            __builtin_trap();
        return 0;
    }
    if (rest.empty())
        return 0;
    std::vector<std::uint32_t> values(npix);
    std::vector<unsigned char> want;
    for (std::size_t i = 0; i < npix; ++i) {
        std::uint32_t v = 0;
        for (int b = 0; b < bytepix; ++b)
            v = v << 8 | rest[(i * bytepix + b) % rest.size()];
        values[i] = v;
        for (int b = bytepix - 1; b >= 0; --b)
            want.push_back(static_cast<unsigned char>(v >> (8 * b)));
    }
    const int fsmax = bytepix == 1 ? 6 : bytepix == 2 ? 14 : 25;
    auto choose = [&](std::size_t block, const std::vector<std::uint64_t> &m) {
        const int pick = rest[(block * 5 + 1) % rest.size()] % (fsmax + 3) - 2; /* -2 .. fsmax */
        /* No fs so small that the unary codes pass sixteen times the raw
         * width, where the decoder refuses a tile as too long. */
        std::uint64_t sum = 0;
        for (std::uint64_t x : m)
            sum += x;
        int floor_fs = 0;
        while (floor_fs < fsmax && (sum >> floor_fs) > m.size() * 8)
            ++floor_fs;
        return pick >= 0 && pick < floor_fs ? floor_fs : pick;
    };
    const auto tile = ricetest::encode(values, bytepix, blocksize, (mode / 2) % 2 == 1, choose);
    if (decode(tile, bytepix, blocksize, npix, out) != 0 || out != want)
        __builtin_trap();
    return 0;
}
