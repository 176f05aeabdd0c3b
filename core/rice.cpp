/*
 * RICE_1 tiles of a compressed FITS image, decoded to their stored values.
 *
 * The Rice code of the tiled-image convention is lossless for integers: a
 * tile starts with its first value in full (BYTEPIX bytes, big-endian);
 * then its pixels, the first included, go in blocks of BLOCKSIZE (the last
 * one shorter) as differences from the pixel before, each difference d
 * mapped to an unsigned m (d >= 0: 2d; d < 0: -2d - 1), so that small
 * differences of either sign get small codes.  A block opens with an
 * fsbits-wide code c (3, 4, 5 bits for 1, 2, 4 bytes a pixel):
 *   c = 0            every difference is 0 (a flat run);
 *   c = fsmax + 1    each m follows raw, in 8 * BYTEPIX bits (noise too
 *                    wide for the code to pay);
 *   otherwise        fs = c - 1, and each m follows as m >> fs in unary
 *                    (that many 0 bits, then a 1) and its low fs bits.
 * Bits go most significant first; the tile ends at the next byte boundary.
 * A value is the one before plus its difference modulo 2^(8 * BYTEPIX),
 * which is the stored integer's own two's-complement width: the decoded
 * bits are the stored value whatever the sign or the BZERO, and an encoder
 * that forms differences wider than the value (m beyond 8 * BYTEPIX bits,
 * in the unary code) decodes to the same value.
 *
 * The tool reads rows of a band, so a call decodes only the tiles those
 * rows touch, and tiles are independent: several threads take a share
 * each.  Every read stays inside the tile's bytes (a bit reader that
 * refuses to go past them), every descriptor is checked against the heap
 * before it is read, and a tile is refused when its codes run past its
 * end, name a code the encoding does not define, or leave bytes over (the
 * encoder pads to the next byte, no further), so that a damaged file gives
 * an error naming the tile, never values.
 */
#include "rice.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <unistd.h>

#include "export.h"

namespace {

/* The bits of a tile, most significant first.  acc holds the next n bits
 * at its top and zeros below them (so acc == 0 says all n are 0). */
struct Bits {
    const unsigned char *p, *end;
    std::uint64_t acc;
    int n;

    /* At least 57 bits in acc, or every bit left. */
    void refill()
    {
        if (end - p >= 8) { /* a word at once, cut to the whole bytes that fit */
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            acc |= __builtin_bswap64(w) >> n;
            const int bytes = (63 - n) >> 3;
            p += bytes;
            n += 8 * bytes;
            acc &= ~(~std::uint64_t{0} >> n);
            return;
        }
        while (n <= 56 && p < end) {
            acc |= static_cast<std::uint64_t>(*p++) << (56 - n);
            n += 8;
        }
    }
    /* The next k bits, 1 <= k <= 32; false when the tile ends first. */
    bool take(int k, std::uint32_t &v)
    {
        if (n < k) {
            refill();
            if (n < k)
                return false;
        }
        v = static_cast<std::uint32_t>(acc >> (64 - k));
        acc <<= k;
        n -= k;
        return true;
    }
    /* The number of 0 bits before the next 1, which is consumed. */
    bool unary(std::uint64_t &zeros)
    {
        if (acc != 0) { /* the common case: the 1 is among the bits held */
            const int z = __builtin_clzll(acc);
            zeros = static_cast<std::uint64_t>(z);
            acc <<= z;
            acc <<= 1;
            n -= z + 1;
            return true;
        }
        zeros = 0;
        for (;;) {
            zeros += static_cast<std::uint64_t>(n); /* all n bits are 0 */
            n = 0;
            acc = 0;
            refill();
            if (n == 0)
                return false;
            if (acc != 0) {
                const int z = __builtin_clzll(acc);
                zeros += static_cast<std::uint64_t>(z);
                acc <<= z;
                acc <<= 1;
                n -= z + 1;
                return true;
            }
        }
    }
    /* Bytes read for the bits consumed so far. */
    std::int64_t bytes_used(const unsigned char *start) const
    {
        return (p - start) - n / 8;
    }
};

template <int B> inline void put(unsigned char *out, std::int64_t i, std::uint32_t v)
{
    if (B == 1) {
        out[i] = static_cast<unsigned char>(v);
    } else if (B == 2) {
        out[2 * i] = static_cast<unsigned char>(v >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(v);
    } else {
        const std::uint32_t be = __builtin_bswap32(v);
        std::memcpy(out + 4 * i, &be, 4);
    }
}

/* A difference m of the unary code, mapped back; d >= 0 came as 2d. */
inline std::uint32_t unmapped(std::uint64_t m)
{
    return static_cast<std::uint32_t>((m >> 1) ^ (0 - (m & 1)));
}

template <int B>
int decode(const unsigned char *in, std::int64_t len, int blocksize, std::int64_t npix,
           unsigned char *out)
{
    const int fsbits = B == 1 ? 3 : B == 2 ? 4 : 5;
    const int fsmax = B == 1 ? 6 : B == 2 ? 14 : 25;
    const int bbits = 8 * B;
    const std::uint32_t mask = B == 4 ? 0xffffffffu : (1u << bbits) - 1;
    /* No valid encoder's m reaches 2^(bbits + 1), so the unary part of a
     * code stays below 2^(bbits + 1): a longer run is damage, and capping
     * it keeps (zeros << fs) inside 64 bits. */
    const std::uint64_t max_zeros = std::uint64_t{1} << (bbits + 1);
    Bits bits{in, in + len, 0, 0};
    std::uint32_t last;
    if (!bits.take(bbits, last))
        return IC_RICE_TRUNCATED;
    for (std::int64_t i = 0; i < npix;) {
        const std::int64_t stop = npix - i < blocksize ? npix : i + blocksize;
        std::uint32_t code;
        if (!bits.take(fsbits, code))
            return IC_RICE_TRUNCATED;
        if (code == 0) {
            for (; i < stop; ++i)
                put<B>(out, i, last);
        } else if (static_cast<int>(code) == fsmax + 1) {
            for (; i < stop; ++i) {
                std::uint32_t m;
                if (!bits.take(bbits, m))
                    return IC_RICE_TRUNCATED;
                last = (last + unmapped(m)) & mask;
                put<B>(out, i, last);
            }
        } else if (static_cast<int>(code) > fsmax + 1) {
            return IC_RICE_BAD_CODE;
        } else {
            const int fs = static_cast<int>(code) - 1;
            for (; i < stop; ++i) {
                std::uint64_t top;
                if (!bits.unary(top))
                    return IC_RICE_TRUNCATED;
                if (top >= max_zeros)
                    return IC_RICE_BAD_CODE;
                std::uint32_t low = 0;
                if (fs > 0 && !bits.take(fs, low))
                    return IC_RICE_TRUNCATED;
                last = (last + unmapped((top << fs) | low)) & mask;
                put<B>(out, i, last);
            }
        }
    }
    /* The encoder pads the last byte, nothing more. */
    return bits.bytes_used(in) == len ? 0 : IC_RICE_TRAILING;
}

/* The most bytes a tile of npix values may hold.  The format bounds none
 * (a small fs makes long unary codes), but an encoder that picks fs from
 * the block's mean, as the convention's does, stays within a few bits of
 * the raw width a pixel: sixteen times the raw tile, and its codes, bound
 * the memory a damaged descriptor can ask for without refusing any tile a
 * sane encoder writes. */
std::int64_t max_tile_bytes(int bytepix, int blocksize, std::int64_t npix)
{
    const int fsbits = bytepix == 1 ? 3 : bytepix == 2 ? 4 : 5;
    const std::int64_t nblocks = (npix + blocksize - 1) / blocksize;
    return 16 * bytepix * (npix + 1) + (nblocks * fsbits + 7) / 8 + 64;
}

int decode_tile(const unsigned char *in, std::int64_t len, int bytepix, int blocksize,
                std::int64_t npix, unsigned char *out)
{
    switch (bytepix) {
    case 1: return decode<1>(in, len, blocksize, npix, out);
    case 2: return decode<2>(in, len, blocksize, npix, out);
    default: return decode<4>(in, len, blocksize, npix, out);
    }
}

inline std::int64_t be_int(const unsigned char *p, int size)
{
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    if (size == 4)
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
}

struct Tile {
    std::int64_t offset, count; /* in the heap */
    std::int64_t at;            /* in the call's buffer */
};

/* What decodes a share of the tiles. */
struct Job {
    const ic_core_rice_image *image;
    std::int64_t r0, r1, first_tile, ntx;
    const Tile *tiles;
    const unsigned char *bytes;
    unsigned char *out;
    std::int64_t begin, end; /* indices into tiles */
    std::int64_t failed;     /* the first tile refused, or -1 */
    int reason;

    void run()
    {
        const ic_core_rice_image &im = *image;
        const int b = im.bytepix;
        std::vector<unsigned char> scratch;
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int64_t t = first_tile + k;
            const std::int64_t ty = t / ntx, tx = t % ntx;
            const std::int64_t row0 = ty * im.tile_rows, col0 = tx * im.tile_cols;
            const std::int64_t h = row0 + im.tile_rows > im.nrows ? im.nrows - row0 : im.tile_rows;
            const std::int64_t w = col0 + im.tile_cols > im.ncols ? im.ncols - col0 : im.tile_cols;
            const bool whole = row0 >= r0 && row0 + h <= r1 && w == im.ncols;
            unsigned char *dest = out + (row0 - r0) * im.ncols * b;
            if (!whole) {
                if (scratch.size() < static_cast<std::size_t>(h * w * b))
                    scratch.resize(static_cast<std::size_t>(h * w * b));
                dest = scratch.data();
            }
            const int rc = decode_tile(bytes + tiles[k].at, tiles[k].count, b, im.blocksize,
                                       h * w, dest);
            if (rc != 0) {
                failed = t;
                reason = rc;
                return;
            }
            if (whole)
                continue;
            const std::int64_t a = row0 > r0 ? row0 : r0;
            const std::int64_t z = row0 + h < r1 ? row0 + h : r1;
            for (std::int64_t r = a; r < z; ++r)
                std::memcpy(out + ((r - r0) * im.ncols + col0) * b, dest + (r - row0) * w * b,
                            static_cast<std::size_t>(w * b));
        }
    }
};

bool valid(const ic_core_rice_image &im)
{
    const std::int64_t big = std::int64_t{1} << 40;
    return im.fd >= 0 && (im.bytepix == 1 || im.bytepix == 2 || im.bytepix == 4) &&
           im.blocksize >= 1 && (im.descriptor == 8 || im.descriptor == 16) && im.nrows >= 1 &&
           im.ncols >= 1 && im.nrows <= big && im.ncols <= big &&
           im.nrows <= (big << 20) / im.ncols && im.tile_rows >= 1 && im.tile_cols >= 1 &&
           im.table >= 0 && im.heap >= 0 && im.heap_size >= 0;
}

} // namespace

extern "C" IC_EXPORT int ic_core_rice_tile(const unsigned char *in, std::int64_t len, int bytepix,
                                           int blocksize, std::int64_t npix, unsigned char *out)
{
    if ((len > 0 && in == nullptr) || len < 0 || npix < 1 || out == nullptr || blocksize < 1 ||
        (bytepix != 1 && bytepix != 2 && bytepix != 4))
        return IC_CORE_EINVAL;
    if (len > max_tile_bytes(bytepix, blocksize, npix))
        return IC_RICE_TOO_LONG;
    return decode_tile(in, len, bytepix, blocksize, npix, out);
}

extern "C" IC_EXPORT int ic_core_rice_rows(const ic_core_rice_image *image, std::int64_t r0,
                                           std::int64_t r1, void *out, int nthreads,
                                           std::int64_t *tile, int *error)
{
    if (image == nullptr || tile == nullptr || error == nullptr || nthreads < 1)
        return IC_CORE_EINVAL;
    ic_core_rice_image im = *image;
    if (!valid(im) || r0 < 0 || r0 > r1 || r1 > im.nrows || (r1 > r0 && out == nullptr))
        return IC_CORE_EINVAL;
    /* A tile wider or taller than the image is cut to it, as edge tiles are. */
    if (im.tile_rows > im.nrows)
        im.tile_rows = im.nrows;
    if (im.tile_cols > im.ncols)
        im.tile_cols = im.ncols;
    *tile = -1;
    *error = 0;
    if (r0 == r1)
        return 0;
    const std::int64_t ntx = (im.ncols + im.tile_cols - 1) / im.tile_cols;
    const std::int64_t first = r0 / im.tile_rows * ntx;
    const std::int64_t ntiles = ((r1 - 1) / im.tile_rows + 1) * ntx - first;

    std::vector<unsigned char> table;
    std::vector<Tile> tiles;
    std::vector<unsigned char> bytes;
    try {
        table.resize(static_cast<std::size_t>(ntiles * im.descriptor));
        tiles.resize(static_cast<std::size_t>(ntiles));
    } catch (const std::bad_alloc &) {
        return IC_CORE_ENOMEM;
    }
    int e = ic_core_read_fully(im.fd, table.data(),
                               static_cast<std::size_t>(ntiles * im.descriptor),
                               im.table + first * im.descriptor);
    if (e != 0) {
        *error = e;
        return IC_CORE_EIO;
    }
    const int half = im.descriptor / 2;
    std::int64_t total = 0;
    for (std::int64_t k = 0; k < ntiles; ++k) {
        const unsigned char *d = table.data() + k * im.descriptor;
        const std::int64_t count = be_int(d, half), offset = be_int(d + half, half);
        const std::int64_t t = first + k;
        const std::int64_t row0 = t / ntx * im.tile_rows, col0 = t % ntx * im.tile_cols;
        const std::int64_t h = row0 + im.tile_rows > im.nrows ? im.nrows - row0 : im.tile_rows;
        const std::int64_t w = col0 + im.tile_cols > im.ncols ? im.ncols - col0 : im.tile_cols;
        if (count < 0 || offset < 0 || offset > im.heap_size || count > im.heap_size - offset) {
            *tile = t;
            *error = IC_RICE_OUTSIDE;
            return IC_CORE_EDATA;
        }
        if (count > max_tile_bytes(im.bytepix, im.blocksize, h * w)) {
            *tile = t;
            *error = IC_RICE_TOO_LONG;
            return IC_CORE_EDATA;
        }
        tiles[k] = {offset, count, total};
        total += count;
    }
    try {
        bytes.resize(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc &) {
        return IC_CORE_ENOMEM;
    }
    /* Tiles that follow each other in the heap, as writers lay them out,
     * are read in one call. */
    for (std::int64_t k = 0; k < ntiles;) {
        std::int64_t j = k + 1;
        while (j < ntiles && tiles[j].offset == tiles[j - 1].offset + tiles[j - 1].count)
            ++j;
        const std::int64_t n = tiles[j - 1].at + tiles[j - 1].count - tiles[k].at;
        e = ic_core_read_fully(im.fd, bytes.data() + tiles[k].at, static_cast<std::size_t>(n),
                               im.heap + tiles[k].offset);
        if (e != 0) {
            *error = e;
            return IC_CORE_EIO;
        }
        k = j;
    }

    const std::int64_t nt = nthreads < ntiles ? nthreads : ntiles;
    std::vector<Job> jobs;
    try {
        jobs.resize(static_cast<std::size_t>(nt));
    } catch (const std::bad_alloc &) {
        return IC_CORE_ENOMEM;
    }
    for (std::int64_t i = 0; i < nt; ++i)
        jobs[i] = {&im, r0, r1, first, ntx, tiles.data(), bytes.data(),
                   static_cast<unsigned char *>(out), ntiles * i / nt, ntiles * (i + 1) / nt,
                   -1, 0};
    std::vector<std::thread> threads;
    try {
        for (std::int64_t i = 1; i < nt; ++i)
            threads.emplace_back(&Job::run, &jobs[i]);
    } catch (...) {
        /* No more threads to be had: this one decodes what they would. */
        for (std::size_t i = threads.size() + 1; i < jobs.size(); ++i)
            jobs[i].run();
    }
    jobs[0].run();
    for (std::thread &t : threads)
        t.join();
    /* Of several damaged tiles, the first. */
    for (const Job &j : jobs)
        if (j.failed >= 0 && (*tile < 0 || j.failed < *tile)) {
            *tile = j.failed;
            *error = j.reason;
        }
    return *tile >= 0 ? IC_CORE_EDATA : 0;
}
