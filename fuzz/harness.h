/* What every fuzz harness shares: the decoding of a fuzz input into the
 * arguments of one call, the invariants checked after it, and the writing
 * of the seed corpus from the boundary tables.
 *
 * Input layout (missing bytes read as zero):
 *   one byte per dimension   0x00-0xef: 0 to 17 (byte % 18);
 *                            0xf0-0xff: a negative from kNegativeDims
 *   four bytes per parameter the 32-bit pattern, little-endian: every float,
 *                            NaN payloads, infinities and subnormals included
 *   the rest                 the cube, four bytes per element, repeated from
 *                            its start when the input runs out
 * Dimensions stay small so that one execution is cheap; the kernels' loop
 * structure does not change with size.
 *
 * Invariants, each a trap (a crash report) when broken: the export returns
 * 0; the input is unchanged; no element outside the output is touched
 * (every array is a heap block of exactly its size, so AddressSanitizer
 * reports the first byte outside it); every output element the export
 * owns is written; and a second call with a fresh output gives the same
 * bits, so nothing depends on state left by a call.  A third call runs the
 * scalar reference (ic_harness_scalar, common/dispatch.h) and must give
 * those bits too, NaN payloads included: the fast paths are held to the
 * reference on every input the fuzzer finds. */
#ifndef IMAGECUBE_FUZZ_HARNESS_H
#define IMAGECUBE_FUZZ_HARNESS_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/* Read by the library sources at every call: nonzero runs the scalar
 * reference, zero lets the call take its fast path. */
extern "C" int ic_harness_scalar;
int ic_harness_scalar = 0;

namespace icfuzz {

/* call() once on the scalar reference path. */
template <class Call> auto on_scalar_path(Call call) -> decltype(call())
{
    ic_harness_scalar = 1;
    auto r = call();
    ic_harness_scalar = 0;
    return r;
}

const int kNegativeDims[16] = {-1, -2, -3, -4, -5, -7, -8, -16, -100, -65536,
                               -(1 << 30), -2147483647, INT_MIN, -17, -6, -9};

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : p_(data), n_(size) {}

    int dim()
    {
        const std::uint8_t b = byte();
        return b < 0xf0 ? b % 18 : kNegativeDims[b - 0xf0];
    }
    std::uint32_t u32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }
    float real()
    {
        const std::uint32_t b = u32();
        float v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
    int integer() { return static_cast<int>(u32()); }

    /* count elements from the rest of the input. */
    std::vector<float> cube(std::size_t count)
    {
        std::vector<float> v(count, 0.0f);
        const std::size_t start = pos_;
        const std::size_t avail = n_ > start ? (n_ - start) / 4 : 0;
        for (std::size_t i = 0; i < count && avail > 0; ++i)
            std::memcpy(&v[i], p_ + start + 4 * (i % avail), 4);
        return v;
    }

private:
    std::uint8_t byte() { return pos_ < n_ ? p_[pos_++] : 0; }
    const std::uint8_t *p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

/* Elements of a cube with these dimensions; 0 when any is 0 or negative. */
inline std::size_t count(int a, int b, int c)
{
    if (a <= 0 || b <= 0 || c <= 0)
        return 0;
    return static_cast<std::size_t>(a) * static_cast<std::size_t>(b) * static_cast<std::size_t>(c);
}

inline void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}

inline void require(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

const std::uint32_t kUnwritten = 0x7fa0beefu; /* a signalling NaN: arithmetic never yields it */

/* An output array of exactly n elements, each holding kUnwritten. */
class Output {
public:
    explicit Output(std::size_t n) : n_(n), p_(new float[n])
    {
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(p_ + i, &kUnwritten, 4);
    }
    ~Output() { delete[] p_; }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    float *data() { return p_; }
    bool all_written() const
    {
        for (std::size_t i = 0; i < n_; ++i)
            if (std::memcmp(p_ + i, &kUnwritten, 4) == 0)
                return false;
        return true;
    }
    bool same_bits(const Output &o) const
    {
        return n_ == o.n_ && (n_ == 0 || std::memcmp(p_, o.p_, n_ * 4) == 0);
    }
    bool same_bits(const float *v, std::size_t n) const
    {
        return n_ == n && (n == 0 || std::memcmp(p_, v, n * 4) == 0);
    }

private:
    std::size_t n_;
    float *p_;
};

/* A read-only input of exactly the values' size; unchanged() compares
 * with the values it was made from. */
class Cube {
public:
    explicit Cube(const std::vector<float> &v) : v_(v), p_(new float[v.size()])
    {
        if (!v.empty())
            std::memcpy(p_, v.data(), v.size() * 4);
    }
    ~Cube() { delete[] p_; }
    Cube(const Cube &) = delete;
    Cube &operator=(const Cube &) = delete;
    const float *data() const { return p_; }
    bool unchanged() const { return v_.empty() || std::memcmp(p_, v_.data(), v_.size() * 4) == 0; }

private:
    std::vector<float> v_;
    float *p_;
};

/* ---- seeds -------------------------------------------------------------- */

/* Boundary values of the float parameters and the cube contents. */
inline std::vector<std::uint32_t> boundary_floats()
{
    return {
        0x00000000u, 0x80000000u,             /* +0, -0 */
        0x3f800000u, 0xbf800000u,             /* 1, -1 */
        0x3f000000u, 0xbf000000u,             /* 0.5, -0.5 */
        0x3f400000u, 0x40000000u, 0x40400000u, /* 0.75, 2, 3 */
        0x40a00000u, 0x41880000u, 0x41900000u, /* 5, 17, 18: at and past the largest frame */
        0xc1880000u, 0xc1900000u,             /* -17, -18 */
        0x33000000u, 0xb3000000u, 0xb2800000u, /* 2^-25, -2^-25, -2^-26 */
        0x42340000u, 0x42b40000u, 0x43340000u, 0x43870000u, /* 45, 90, 180, 270 */
        0x42b3fffeu, 0x42b40001u,             /* either side of 90 */
        0x4b800000u, 0x4b800001u,             /* 2^24, 2^24 + 2 */
        0x4f000000u, 0xcf000000u,             /* 2^31, -2^31 */
        0x4f32d05eu,                          /* 3e9 */
        0x7f7fffffu, 0xff7fffffu,             /* largest finite */
        0x00800000u, 0x00000001u, 0x807fffffu, /* smallest normal, subnormals */
        0x7f800000u, 0xff800000u,             /* infinities */
        0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fa0beefu, 0x7fffffffu, /* NaNs, signalling too */
    };
}

/* Dimension bytes: 0, 1, 2, odd and even sizes, the largest, negatives. */
inline std::vector<std::uint8_t> boundary_dims()
{
    return {0, 1, 2, 3, 4, 5, 16, 17, 0xf0, 0xf1, 0xfc};
}

class SeedWriter {
public:
    explicit SeedWriter(const char *dir) : dir_(dir) {}
    void begin() { buf_.clear(); }
    void dims(std::uint8_t a, std::uint8_t b, std::uint8_t c) { buf_ = {a, b, c}; }
    void dim(std::uint8_t a) { buf_.push_back(a); }
    void word(std::uint32_t w)
    {
        for (int i = 0; i < 4; ++i)
            buf_.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    /* Cube contents cycling through the boundary floats from offset k. */
    void contents(std::size_t k, std::size_t n)
    {
        const std::vector<std::uint32_t> f = boundary_floats();
        for (std::size_t i = 0; i < n; ++i)
            word(f[(k + i * 7) % f.size()]);
    }
    /* Finite ordinary contents: 1, 2, 3, ... */
    void ramp(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const float v = static_cast<float>(i + 1);
            std::uint32_t w;
            std::memcpy(&w, &v, 4);
            word(w);
        }
    }
    void emit()
    {
        const std::string path = dir_ + "/seed-" + std::to_string(count_++);
        if (FILE *f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(buf_.data(), 1, buf_.size(), f);
            std::fclose(f);
        }
    }
    int written() const { return count_; }

private:
    std::string dir_;
    std::vector<std::uint8_t> buf_;
    int count_ = 0;
};

} // namespace icfuzz

/* Each harness defines write_seeds(); with IC_FUZZ_WRITE_SEEDS=<dir> in the
 * environment the program writes its seed corpus there and exits. */
void write_seeds(icfuzz::SeedWriter &w);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *dir = std::getenv("IC_FUZZ_WRITE_SEEDS")) {
        icfuzz::SeedWriter w(dir);
        write_seeds(w);
        std::printf("%d seeds written to %s\n", w.written(), dir);
        std::exit(0);
    }
    return 0;
}

#endif
