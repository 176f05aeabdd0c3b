/*
 * The files that carry cases between the host side (generator, reference
 * model) and the target side (checker) of the verifier.
 *
 * Every file is a stream of little-endian 32-bit words, so the same bytes
 * are read by the x86-64 host tools and by the i386 and Win32 checkers.
 * Values travel as their bit patterns, never as text: a NaN payload, the
 * sign of a zero and a subnormal all arrive unchanged.
 *
 *   cases   : per case  'CASE' export flags nframes nrows ncols
 *                       nparams params... nin in...
 *   needs   : per case  'NEED' n { func lo hi } x n      (args of libm calls)
 *   libm    : per case  'LIBM' n { func lo hi } x n      (their results)
 *   expect  : per case  'EXPT' nout words... modes...
 *
 * A mode is kExact (the bits must agree) or kAnyNaN (the element must be a
 * quiet NaN; which NaN an arithmetic result carries is not fixed).
 */
#ifndef IMAGECUBE_VERIFY_CASEIO_H
#define IMAGECUBE_VERIFY_CASEIO_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace icv {

enum Export : std::uint32_t {
    kTranslate = 1,
    kRotate = 2,
    kScale = 3,
    kTiltSpectrum = 4,
    kRobustMean = 5,
    kSigmaClip = 6,
    kBinning2x2 = 7,
};

inline const char *export_name(std::uint32_t e)
{
    switch (e) {
    case kTranslate: return "Translate";
    case kRotate: return "Rotate";
    case kScale: return "Scale";
    case kTiltSpectrum: return "Tilt_spectrum";
    case kRobustMean: return "Robust_mean";
    case kSigmaClip: return "sigma_clip";
    case kBinning2x2: return "Binning2x2";
    }
    return "?";
}

inline std::uint32_t export_by_name(const std::string &s)
{
    for (std::uint32_t e = kTranslate; e <= kBinning2x2; ++e)
        if (s == export_name(e))
            return e;
    return 0;
}

/* Case flags. */
enum : std::uint32_t {
    kInPlace = 1u,      /* out is the input array itself (Binning2x2, Robust_mean) */
    kStartAtGuard = 2u, /* input placed against the guard page before it, not after */
};

enum : std::uint32_t { kCaseMagic = 0x45534143u, kNeedMagic = 0x4445454eu,
                       kLibmMagic = 0x4d42494cu, kExpectMagic = 0x54505845u };

enum LibmFunc : std::uint32_t { kCos = 1, kSin = 2, kTan = 3 };
enum Mode : std::uint32_t { kExact = 0, kAnyNaN = 1 };

struct Case {
    std::uint32_t exp = 0, flags = 0;
    std::int32_t nframes = 0, nrows = 0, ncols = 0;
    std::vector<std::uint32_t> params;
    std::vector<std::uint32_t> in;
};

struct LibmCall {
    std::uint32_t func;
    std::uint64_t value; /* argument in a needs file, result in a libm file */
};

struct Expect {
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> modes;
};

inline std::uint32_t float_bits(float v) { std::uint32_t b; std::memcpy(&b, &v, 4); return b; }
inline float bits_float(std::uint32_t b) { float v; std::memcpy(&v, &b, 4); return v; }
inline std::uint64_t double_bits(double v) { std::uint64_t b; std::memcpy(&b, &v, 8); return b; }
inline double bits_double(std::uint64_t b) { double v; std::memcpy(&v, &b, 8); return v; }

[[noreturn]] inline void die(const std::string &msg)
{
    std::fprintf(stderr, "verify: %s\n", msg.c_str());
    std::exit(2);
}

class Writer {
public:
    explicit Writer(const std::string &path) : f_(std::fopen(path.c_str(), "wb"))
    {
        if (!f_) die("cannot write " + path);
    }
    ~Writer() { if (f_) std::fclose(f_); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    void word(std::uint32_t w)
    {
        unsigned char b[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                              static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
        if (std::fwrite(b, 1, 4, f_) != 4) die("write failed");
    }
    void words(const std::vector<std::uint32_t> &v) { word(static_cast<std::uint32_t>(v.size())); for (auto w : v) word(w); }
    void close() { if (f_ && std::fclose(f_) != 0) die("close failed"); f_ = nullptr; }

    void put(const Case &c)
    {
        word(kCaseMagic); word(c.exp); word(c.flags);
        word(static_cast<std::uint32_t>(c.nframes)); word(static_cast<std::uint32_t>(c.nrows));
        word(static_cast<std::uint32_t>(c.ncols));
        words(c.params); words(c.in);
    }
    void put_calls(std::uint32_t magic, const std::vector<LibmCall> &v)
    {
        word(magic); word(static_cast<std::uint32_t>(v.size()));
        for (const auto &c : v) { word(c.func); word(static_cast<std::uint32_t>(c.value)); word(static_cast<std::uint32_t>(c.value >> 32)); }
    }
    void put(const Expect &e)
    {
        word(kExpectMagic); words(e.words);
        for (auto m : e.modes) word(m);
    }

private:
    std::FILE *f_;
};

class Reader {
public:
    explicit Reader(const std::string &path)
    {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) die("cannot read " + path);
        unsigned char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes_.insert(bytes_.end(), buf, buf + n);
        std::fclose(f);
        if (bytes_.size() % 4) die(path + ": truncated");
    }
    bool done() const { return pos_ >= bytes_.size(); }
    std::uint32_t word()
    {
        if (pos_ + 4 > bytes_.size()) die("unexpected end of file");
        const unsigned char *b = &bytes_[pos_];
        pos_ += 4;
        return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    std::vector<std::uint32_t> words()
    {
        std::uint32_t n = word();
        if (n > (bytes_.size() - pos_) / 4) die("bad length");
        std::vector<std::uint32_t> v(n);
        for (auto &w : v) w = word();
        return v;
    }
    void expect_magic(std::uint32_t m) { if (word() != m) die("bad record"); }

    Case get_case()
    {
        expect_magic(kCaseMagic);
        Case c;
        c.exp = word(); c.flags = word();
        c.nframes = static_cast<std::int32_t>(word()); c.nrows = static_cast<std::int32_t>(word());
        c.ncols = static_cast<std::int32_t>(word());
        c.params = words(); c.in = words();
        return c;
    }
    std::vector<LibmCall> get_calls(std::uint32_t magic)
    {
        expect_magic(magic);
        std::uint32_t n = word();
        std::vector<LibmCall> v(n);
        for (auto &c : v) { c.func = word(); std::uint64_t lo = word(); std::uint64_t hi = word(); c.value = lo | (hi << 32); }
        return v;
    }
    Expect get_expect()
    {
        expect_magic(kExpectMagic);
        Expect e;
        e.words = words();
        e.modes.resize(e.words.size());
        for (auto &m : e.modes) m = word();
        return e;
    }

private:
    std::vector<unsigned char> bytes_;
    std::size_t pos_ = 0;
};

} // namespace icv

#endif
