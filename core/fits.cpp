/*
 * FITS pixel rows to float32, and mask rows to bad-pixel flags.
 *
 * A stored value s (big-endian: BITPIX 8 unsigned bytes, 16, 32, 64 signed
 * integers, -32, -64 IEEE floats) has the physical value
 *     v = BZERO + BSCALE * s,
 * taken here as the exact real number and rounded ONCE to float32, to
 * nearest with ties to even.  An integer s equal to BLANK is no-data
 * (NaN), compared as stored, before any scaling; a NaN s stays NaN.  Each
 * case below reaches that one rounding:
 *
 *   - BITPIX -32 with BSCALE 1, BZERO 0: v = s, the bits moved.
 *   - BITPIX -64 with BSCALE 1, BZERO 0: v = s, one double-to-single
 *     rounding (single_of).
 *   - Integers with BSCALE 1 and an integral BZERO, |BZERO| <= 2^63 (how
 *     unsigned and signed types are stored: 32768, 2^31, 2^63, -128): v is
 *     an integer with |v| <= 2^64, which the 64-bit significand of long
 *     double holds, so s + BZERO there is exact and to_single rounds once.
 *     For 8- and 16-bit s with |BZERO| <= 2^31 the sum is formed in int64
 *     and converted once (single_of_int).
 *   - Anything else (a BSCALE other than 1, a fractional or huge BZERO, a
 *     scaled float image): w = BZERO + BSCALE * s in long double, two
 *     roundings of at most 2^-64 relative each, so |w - v| <= E =
 *     2^-63 (|w| + |BSCALE * s|); where double holds s exactly (BITPIX
 *     8, 16, 32, -32) w is formed in double instead, with E = 2^-51 (|w|
 *     + |BSCALE * s|) + 2^-1000.  f = single(w) is single(v) when no
 *     rounding boundary of single lies within E of w: the boundaries next
 *     to f are f -+ h, h half its ulp, when f is normal and not a power of
 *     two, and w - f is exact (Sterbenz), so h - |w - f| > E settles it.
 *     Otherwise (a value near a midpoint, a power of two, a result that is
 *     zero, subnormal or overflows) v is formed exactly (exact_value):
 *     BSCALE * s as a 117-bit integer product of the significands, added
 *     to BZERO's with the bits shifted out kept as a sticky bit, cut to 64
 *     bits rounding to odd, which rounds to single as v itself does
 *     (64 >= 24 + 2), scaled by its power of two in long double (exact:
 *     its exponent range holds every value here) and rounded once.
 *
 * A mask pixel is bad when v is not zero (a NaN is not zero) or s equals
 * BLANK: the test is on the physical value, so an unsigned mask stored
 * with BZERO is bad only where its value is nonzero.  Zero is decided
 * exactly, the same way: |w| > E proves v nonzero, else exact_is_zero.
 *
 * NaN is told by its bits and written as the default quiet NaN, with no
 * arithmetic on it, so a signalling NaN raises nothing.  Everything is
 * computed under the thread's rounding mode, which the tool leaves at its
 * default.
 *
 * raw and the output may be the same memory: a block of stored values is
 * copied aside before its results are written, and the blocks go from the
 * end when the output is wider than the stored values (BITPIX 8, 16), from
 * the start otherwise, so no stored value is overwritten before it is read.
 */
#include "core.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "export.h"
#include "numeric.h"

namespace {

/* One rounding of a double to single: with SSE maths (x86-64, and i386
 * built with -mfpmath=sse) the cast is one cvtsd2ss. */
inline float single_of(double v) { return static_cast<float>(v); }
/* One rounding of an integer below 2^63 in magnitude to single: cvtsi2ss
 * on x86-64, an exact x87 load and one store on i386. */
inline float single_of_int(std::int64_t v) { return static_cast<float>(v); }

const std::uint32_t kQuietNaN = 0x7fc00000u;

inline float quiet_nan()
{
    float f;
    std::memcpy(&f, &kQuietNaN, sizeof f);
    return f;
}

/* Stored values, big-endian. */
inline std::uint16_t be16(const unsigned char *p)
{
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
inline std::uint32_t be32(const unsigned char *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline std::uint64_t be64(const unsigned char *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

/* ---- exact arithmetic for the rare values the filter cannot settle ---- */

struct U128 {
    std::uint64_t hi, lo;
};

inline U128 mul64(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xffffffffu)};
}
inline int bit_length(const U128 &x)
{
    if (x.hi != 0)
        return 128 - __builtin_clzll(x.hi);
    return x.lo != 0 ? 64 - __builtin_clzll(x.lo) : 0;
}
inline U128 shl(const U128 &x, int n) /* 0 <= n < 128 */
{
    if (n == 0)
        return x;
    if (n >= 64)
        return {x.lo << (n - 64), 0};
    return {(x.hi << n) | (x.lo >> (64 - n)), x.lo << n};
}
/* x >> n, and whether a nonzero bit was shifted out. */
inline U128 shr(const U128 &x, int n, bool &lost)
{
    if (n == 0)
        return x;
    if (n >= 128) {
        lost = lost || x.hi != 0 || x.lo != 0;
        return {0, 0};
    }
    if (n >= 64) {
        lost = lost || x.lo != 0 || (n > 64 && (x.hi << (128 - n)) != 0);
        return {0, x.hi >> (n - 64)};
    }
    lost = lost || (x.lo << (64 - n)) != 0;
    return {x.hi >> n, (x.lo >> n) | (x.hi << (64 - n))};
}
inline bool less(const U128 &a, const U128 &b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
inline U128 add(const U128 &a, const U128 &b)
{
    const std::uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo), lo};
}
inline U128 sub(const U128 &a, const U128 &b) /* a >= b */
{
    return {a.hi - b.hi - (a.lo < b.lo), a.lo - b.lo};
}

/* A finite real (-1)^neg * mag * 2^exp. */
struct Term {
    bool neg;
    U128 mag;
    int exp;
};

inline Term of_double(double d)
{
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    const int field = static_cast<int>((b >> 52) & 0x7ff);
    std::uint64_t m = b & 0xfffffffffffffULL;
    int e = -1074;
    if (field != 0) {
        m |= 1ULL << 52;
        e = field - 1075;
    }
    return {(b >> 63) != 0, {0, m}, e};
}
inline Term of_int(std::int64_t s)
{
    const std::uint64_t mag = s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
    return {s < 0, {0, mag}, 0};
}
inline Term product(const Term &a, const Term &b) /* a, b below 2^64 */
{
    return {a.neg != b.neg, mul64(a.mag.lo, b.mag.lo), a.exp + b.exp};
}

/* a + b as an integer r, a sign, an exponent and a sticky flag: the exact
 * sum lies strictly between r and r + 1 (times 2^exp) when sticky, else
 * equals r. */
struct Sum {
    bool neg;
    U128 r;
    int exp;
    bool sticky;
};

Sum exact_sum(Term a, Term b)
{
    const bool az = a.mag.hi == 0 && a.mag.lo == 0, bz = b.mag.hi == 0 && b.mag.lo == 0;
    if (az || bz) {
        const Term &t = az ? b : a;
        return {t.neg, t.mag, t.exp, false};
    }
    /* Both with their top bit at bit 124: a sum cannot carry out. */
    const int la = bit_length(a.mag), lb = bit_length(b.mag);
    a.mag = shl(a.mag, 125 - la);
    a.exp -= 125 - la;
    b.mag = shl(b.mag, 125 - lb);
    b.exp -= 125 - lb;
    if (a.exp < b.exp) {
        const Term t = a;
        a = b;
        b = t;
    }
    bool lost = false;
    const int gap = a.exp - b.exp;
    b.mag = shr(b.mag, gap > 128 ? 128 : gap, lost);
    if (a.neg == b.neg)
        return {a.neg, add(a.mag, b.mag), a.exp, lost};
    if (lost) /* b < 2^124 <= a here: a - b lies in (a - b' - 1, a - b') */
        return {a.neg, sub(sub(a.mag, b.mag), U128{0, 1}), a.exp, true};
    if (less(a.mag, b.mag))
        return {b.neg, sub(b.mag, a.mag), a.exp, false};
    return {a.neg, sub(a.mag, b.mag), a.exp, false};
}

/* single() of the exact sum: cut to 64 bits rounding to odd, which keeps
 * the rounding to single that of the sum (64 >= 24 + 2), then scaled in
 * long double, exactly, and rounded once. */
float round_sum(const Sum &s)
{
    if (s.r.hi == 0 && s.r.lo == 0 && !s.sticky)
        return 0.0f;
    const int len = bit_length(s.r);
    const int shift = len > 64 ? len - 64 : 0;
    bool lost = s.sticky;
    std::uint64_t top = shr(s.r, shift, lost).lo;
    if (lost)
        top |= 1;
    const long double v = std::ldexp(static_cast<long double>(top), s.exp + shift);
    return ic::to_single(s.neg ? -v : v);
}

/* BZERO + BSCALE * s, every term finite. */
struct Scaling {
    double bscale, bzero;
    long double b, z;
};

inline Sum exact_value(const Scaling &k, const Term &s)
{
    return exact_sum(of_double(k.bzero), product(of_double(k.bscale), s));
}
inline Term term_of(std::int64_t s) { return of_int(s); }
inline Term term_of(double s) { return of_double(s); }

/* Half an ulp of a normal single given its exponent field. */
inline long double half_ulp(std::uint32_t field)
{
    const std::uint64_t b = static_cast<std::uint64_t>(field - 151 + 1023) << 52;
    double h;
    std::memcpy(&h, &b, sizeof h);
    return h;
}

/* single(BZERO + BSCALE * s) for a finite s: the long double value when
 * no boundary lies within its error bound, else the exact one. */
template <class S> float scaled(const Scaling &k, S s)
{
    const long double prod = k.b * static_cast<long double>(s);
    const long double w = k.z + prod;
    const float f = ic::to_single(w);
    std::uint32_t fb;
    std::memcpy(&fb, &f, sizeof fb);
    const std::uint32_t field = (fb >> 23) & 0xff;
    if (field != 0 && field != 0xff && (fb & 0x7fffffu) != 0) {
        const long double r = w - static_cast<long double>(f); /* exact */
        const long double e = (std::fabs(w) + std::fabs(prod)) * 0x1p-62L;
        if (half_ulp(field) - std::fabs(r) > e)
            return f;
    }
    return round_sum(exact_value(k, term_of(s)));
}

/* The same in double, for a stored value that double holds exactly (BITPIX
 * 8, 16, 32 and -32), in SSE registers rather than x87 ones: two roundings
 * of at most 2^-53 relative each, or 2^-1075 absolute below the normal
 * doubles, and an overflow that ends in the exact path, so |w - v| <= e =
 * 2^-51 (|w| + |prod|) + 2^-1000; w - f is exact in double as in long
 * double. */
float scaled_narrow(const Scaling &k, double s)
{
    const double prod = k.bscale * s;
    const double w = k.bzero + prod;
    const float f = single_of(w);
    std::uint32_t fb;
    std::memcpy(&fb, &f, sizeof fb);
    const std::uint32_t field = (fb >> 23) & 0xff;
    if (field != 0 && field != 0xff && (fb & 0x7fffffu) != 0) {
        const double r = w - static_cast<double>(f); /* exact */
        const double e = (std::fabs(w) + std::fabs(prod)) * 0x1p-51 + 0x1p-1000;
        if (static_cast<double>(half_ulp(field)) - std::fabs(r) > e)
            return f;
    }
    return round_sum(exact_value(k, of_double(s)));
}

/* Whether BZERO + BSCALE * s is not zero, for a finite s. */
template <class S> bool nonzero(const Scaling &k, S s)
{
    const long double prod = k.b * static_cast<long double>(s);
    const long double w = k.z + prod;
    if (std::fabs(w) > (std::fabs(w) + std::fabs(prod)) * 0x1p-62L)
        return true;
    const Sum v = exact_value(k, term_of(s));
    return v.sticky || v.r.hi != 0 || v.r.lo != 0;
}


inline bool nan_bits32(std::uint32_t b) { return (b & 0x7fffffffu) > 0x7f800000u; }
inline bool nan_bits64(std::uint64_t b) { return (b & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL; }
inline bool finite_bits64(std::uint64_t b) { return (b & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL; }

inline double double_of(std::uint64_t b)
{
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}
inline float float_of(std::uint32_t b)
{
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

/* The stored value i of a block as an integer (BITPIX > 0). */
inline std::int64_t stored_int(int bitpix, const unsigned char *p)
{
    switch (bitpix) {
    case 8:
        return *p;
    case 16:
        return static_cast<std::int16_t>(be16(p));
    case 32:
        return static_cast<std::int32_t>(be32(p));
    default:
        return static_cast<std::int64_t>(be64(p));
    }
}
/* ... and as a double (BITPIX < 0), its bits. */
inline std::uint64_t stored_float_bits(int bitpix, const unsigned char *p)
{
    if (bitpix == -64)
        return be64(p);
    const std::uint32_t f = be32(p);
    if (nan_bits32(f)) /* a NaN, not converted: a signalling one would raise */
        return 0x7ff8000000000000ULL;
    const double d = float_of(f); /* exact */
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

/* How a call converts: which of the cases of the opening comment. */
enum Kind { kCopy32, kRound64, kIntSmall, kIntWide, kIntScaled, kFloatScaled };

struct Plan {
    int bitpix, size;
    Kind kind;
    Scaling k;
    bool has_blank;
    std::int64_t blank;
    std::int64_t zint; /* BZERO as an integer, for kIntSmall */
};

bool plan_for(int bitpix, double bscale, double bzero, int has_blank, std::int64_t blank, Plan &p)
{
    switch (bitpix) {
    case 8: p.size = 1; break;
    case 16: p.size = 2; break;
    case 32: case -32: p.size = 4; break;
    case 64: case -64: p.size = 8; break;
    default: return false;
    }
    if (!std::isfinite(bscale) || !std::isfinite(bzero))
        return false;
    p.bitpix = bitpix;
    p.k = {bscale, bzero, bscale, bzero};
    p.has_blank = bitpix > 0 && has_blank != 0;
    p.blank = blank;
    p.zint = 0;
    const bool identity = bscale == 1.0 && bzero == 0.0;
    const bool integral = bscale == 1.0 && bzero == std::floor(bzero);
    if (bitpix < 0)
        p.kind = identity ? (bitpix == -32 ? kCopy32 : kRound64) : kFloatScaled;
    else if (integral && bitpix <= 32 && std::fabs(bzero) <= 0x1p31)
        p.kind = kIntSmall, p.zint = static_cast<std::int64_t>(bzero);
    else if (integral && std::fabs(bzero) <= 0x1p63)
        p.kind = kIntWide;
    else
        p.kind = kIntScaled;
    return true;
}

inline float convert_one(const Plan &p, const unsigned char *q)
{
    switch (p.kind) {
    case kCopy32:
        return float_of(be32(q));
    case kRound64: {
        const std::uint64_t b = be64(q);
        return nan_bits64(b) ? quiet_nan() : single_of(double_of(b));
    }
    case kFloatScaled: {
        const std::uint64_t b = stored_float_bits(p.bitpix, q);
        if (nan_bits64(b))
            return quiet_nan();
        const double x = double_of(b);
        if (!finite_bits64(b))
            return ic::to_single(p.k.z + p.k.b * static_cast<long double>(x));
        return p.bitpix == -32 ? scaled_narrow(p.k, x) : scaled(p.k, x);
    }
    default:
        break;
    }
    const std::int64_t s = stored_int(p.bitpix, q);
    if (p.has_blank && s == p.blank)
        return quiet_nan();
    if (p.kind == kIntSmall)
        return single_of_int(s + p.zint);
    if (p.kind == kIntWide)
        return ic::to_single(static_cast<long double>(s) + p.k.z);
    return p.bitpix <= 32 ? scaled_narrow(p.k, static_cast<double>(s)) : scaled(p.k, s);
}

inline std::uint8_t bad_one(const Plan &p, const unsigned char *q)
{
    if (p.bitpix < 0) {
        const std::uint64_t b = stored_float_bits(p.bitpix, q);
        if (!finite_bits64(b)) /* NaN, or an infinity whose value is not 0 */
            return 1;
        if (p.kind == kCopy32 || p.kind == kRound64)
            return (b & 0x7fffffffffffffffULL) != 0;
        return nonzero(p.k, double_of(b));
    }
    const std::int64_t s = stored_int(p.bitpix, q);
    if (p.has_blank && s == p.blank)
        return 1;
    if (p.kind == kIntSmall)
        return s + p.zint != 0;
    if (p.kind == kIntWide)
        return static_cast<long double>(s) != -p.k.z;
    return nonzero(p.k, s);
}

/* Stored values per block: 16 KiB of them aside at most. */
const int kBlock = 2048;

/* Runs fn(block of stored bytes, first index, count) over all blocks, from
 * the end when `backward`, each block's bytes copied aside first. */
template <class F>
void by_blocks(const unsigned char *raw, int size, std::int64_t count, bool backward, F fn)
{
    alignas(16) unsigned char aside[kBlock * 8];
    const std::int64_t nblocks = (count + kBlock - 1) / kBlock;
    for (std::int64_t j = 0; j < nblocks; ++j) {
        const std::int64_t b = backward ? nblocks - 1 - j : j;
        const std::int64_t i0 = b * kBlock;
        const int n = static_cast<int>(count - i0 < kBlock ? count - i0 : kBlock);
        std::memcpy(aside, raw + i0 * size, static_cast<std::size_t>(n) * size);
        fn(aside, i0, n);
    }
}

} // namespace

extern "C" IC_EXPORT int ic_core_fits_to_float32(const void *raw, int bitpix, std::int64_t count,
                                                 double bscale, double bzero, int has_blank,
                                                 std::int64_t blank, float *out)
{
    Plan p;
    if (count < 0 || !plan_for(bitpix, bscale, bzero, has_blank, blank, p))
        return IC_CORE_EINVAL;
    const unsigned char *bytes = static_cast<const unsigned char *>(raw);
    by_blocks(bytes, p.size, count, p.size < 4, [&](const unsigned char *q, std::int64_t i0, int n) {
        float *o = out + i0;
        switch (p.kind) { /* the common cases in loops of their own */
        case kCopy32:
            for (int i = 0; i < n; ++i) {
                const std::uint32_t b = be32(q + 4 * i);
                std::memcpy(o + i, &b, 4);
            }
            return;
        case kIntSmall:
            if (!p.has_blank && p.bitpix == 16) {
                for (int i = 0; i < n; ++i)
                    o[i] = single_of_int(static_cast<std::int16_t>(be16(q + 2 * i)) + p.zint);
                return;
            }
            break;
        default:
            break;
        }
        for (int i = 0; i < n; ++i)
            o[i] = convert_one(p, q + static_cast<std::ptrdiff_t>(i) * p.size);
    });
    return 0;
}

extern "C" IC_EXPORT int ic_core_fits_mask(const void *raw, int bitpix, std::int64_t count,
                                           double bscale, double bzero, int has_blank,
                                           std::int64_t blank, std::uint8_t *bad)
{
    Plan p;
    if (count < 0 || !plan_for(bitpix, bscale, bzero, has_blank, blank, p))
        return IC_CORE_EINVAL;
    const unsigned char *bytes = static_cast<const unsigned char *>(raw);
    /* The common masks, integers offset by an integral BZERO and without
     * BLANK, in loops of their own: bad where the stored value is not
     * -BZERO, everywhere when no stored value is. */
    const std::int64_t zero = -p.zint;
    const bool plain_int = p.kind == kIntSmall && !p.has_blank;
    if (plain_int && p.bitpix == 8 && !(zero >= 0 && zero <= 255)) {
        std::memset(bad, 1, static_cast<std::size_t>(count));
        return 0;
    }
    by_blocks(bytes, p.size, count, false, [&](const unsigned char *q, std::int64_t i0, int n) {
        std::uint8_t *o = bad + i0;
        if (plain_int && p.bitpix == 8) {
            const unsigned char z = static_cast<unsigned char>(zero);
            for (int i = 0; i < n; ++i)
                o[i] = q[i] != z;
            return;
        }
        if (plain_int && p.bitpix == 16 && zero >= -32768 && zero <= 32767) {
            /* compared as stored: the big-endian bits of -BZERO */
            const std::uint16_t z = static_cast<std::uint16_t>(zero);
            const std::uint16_t zs = static_cast<std::uint16_t>((z >> 8) | (z << 8));
            for (int i = 0; i < n; ++i) {
                std::uint16_t v;
                std::memcpy(&v, q + 2 * i, sizeof v);
                o[i] = v != zs;
            }
            return;
        }
        for (int i = 0; i < n; ++i)
            o[i] = bad_one(p, q + static_cast<std::ptrdiff_t>(i) * p.size);
    });
    return 0;
}
