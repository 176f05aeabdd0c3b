/*
 * ic-check: the target side of the verifier, built for each target and run
 * there (natively, as an -m32 program, or under wine).
 *
 *   ic-check libm <needs> <libm>
 *       evaluates the listed cos, sin and tan calls with this target's own
 *       maths library, so expectations for Rotate and Tilt_spectrum use the
 *       values the library under test will see
 *   ic-check run <cases> <expect> [max-mismatches [first-case-number]]
 *       replays every case against this target's libraries and compares
 *
 * For each case it checks the returned 0, every element of the output bit
 * for bit (an expected NaN accepts any quiet NaN), that every element due
 * was written (the output is prefilled with a signalling NaN no kernel can
 * produce), that nothing is written in guard words either side of the
 * output, that the input is unchanged and is not read past either end
 * (it lies against a no-access page, alternately after and before it, and
 * is read-only), and that the call leaves the x87 control word and MXCSR
 * as it found them.  The x87 unit is set to 64-bit precision and rounding
 * to nearest first, the environment the kernels are defined in; a Win32
 * host does not get it by default.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "caseio.h"
#include "dispatch.h"
#include "guarded.h"

#if !defined(_WIN32)
#include <csignal>
#include <unistd.h>
#endif

/* Declared weak on Linux, so a library that does not (yet) export one of
 * them still links; its cases are then skipped, not failed silently. */
#if defined(_WIN32)
#define IC_WEAK
#else
#define IC_WEAK __attribute__((weak))
#endif
#if defined(IC_HAVE_BILINEAR)
extern "C" int Translate(int, int, int, const float *, const float *, float *) IC_WEAK;
extern "C" int Rotate(int, int, int, const float *, const float *, float, float *) IC_WEAK;
extern "C" int Scale(int, int, int, const float *, const float *, float, float *) IC_WEAK;
extern "C" int Tilt_spectrum(int, int, int, const float *, float, float, float *) IC_WEAK;
#endif
#if defined(IC_HAVE_ROBUSTMEAN)
extern "C" int Robust_mean(int, int, int, const float *, float, int, float *) IC_WEAK;
#endif
#if defined(IC_HAVE_SIGMA_CLIP)
float sigma_clip(float *, int, float, int) IC_WEAK;
#endif
#if defined(IC_HAVE_BINNING)
extern "C" int Binning2x2(int, int, int, const float *, float *, int) IC_WEAK;
#endif

using namespace icv;

namespace {

const std::uint32_t kUnwritten = 0x7f80deadu; /* signalling NaN */
const std::uint32_t kGuardWord = 0x7f80beefu;
const std::size_t kGuard = 16;
const int kSkipped = 77; /* ctest's SKIP_RETURN_CODE */

std::uint16_t x87_cw()
{
    std::uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
void set_x87_cw(std::uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }
/* The MXCSR settings: rounding, masks, flush-to-zero, denormals-are-zero.
 * The low six bits are sticky exception flags, which arithmetic sets. */
std::uint32_t mxcsr()
{
    std::uint32_t m;
    __asm__ volatile("stmxcsr %0" : "=m"(m));
    return m & ~0x3fu;
}

/* Called through volatile pointers so the compiler cannot merge cos and
 * sin into one sincos call or fold them: the values must be this target's
 * cos, sin and tan. */
double (*volatile p_cos)(double) = std::cos;
double (*volatile p_sin)(double) = std::sin;
double (*volatile p_tan)(double) = std::tan;

int do_libm(const char *needs, const char *out)
{
    Reader r(needs);
    Writer w(out);
    while (!r.done()) {
        std::vector<LibmCall> v = r.get_calls(kNeedMagic);
        for (auto &c : v) {
            const double a = bits_double(c.value);
            double y = 0;
            switch (c.func) {
            case kCos: y = p_cos(a); break;
            case kSin: y = p_sin(a); break;
            case kTan: y = p_tan(a); break;
            default: die("unknown libm function");
            }
            c.value = double_bits(y);
        }
        w.put_calls(kLibmMagic, v);
    }
    w.close();
    return 0;
}

/* The export's address, null when the library does not export it.  (On
 * Windows the import is strong, so the warning that it is never null is
 * accurate there.) */
#if defined(_WIN32)
#pragma GCC diagnostic ignored "-Waddress"
#endif
bool available(std::uint32_t e)
{
    switch (e) {
#if defined(IC_HAVE_BILINEAR)
    case kTranslate: return &Translate != nullptr;
    case kRotate: return &Rotate != nullptr;
    case kScale: return &Scale != nullptr;
    case kTiltSpectrum: return &Tilt_spectrum != nullptr;
#endif
#if defined(IC_HAVE_ROBUSTMEAN)
    case kRobustMean: return &Robust_mean != nullptr;
#endif
#if defined(IC_HAVE_SIGMA_CLIP)
    case kSigmaClip: return &sigma_clip != nullptr;
#endif
#if defined(IC_HAVE_BINNING)
    case kBinning2x2: return &Binning2x2 != nullptr;
#endif
    default: return false;
    }
}

[[maybe_unused]] float pf(const Case &c, std::size_t i) { return bits_float(c.params[i]); }
std::int32_t pi(const Case &c, std::size_t i) { return static_cast<std::int32_t>(c.params[i]); }

/* Calls the export; returns its result.  For sigma_clip the result goes to
 * out[0]. */
int call(const Case &c, float *in, float *out)
{
    (void)in; (void)out;
    switch (c.exp) {
#if defined(IC_HAVE_BILINEAR)
    case kTranslate: {
        const float shift[2] = {pf(c, 0), pf(c, 1)};
        return Translate(c.nframes, c.nrows, c.ncols, in, shift, out);
    }
    case kRotate: {
        const float centre[2] = {pf(c, 0), pf(c, 1)};
        return Rotate(c.nframes, c.nrows, c.ncols, in, centre, pf(c, 2), out);
    }
    case kScale: {
        const float centre[2] = {pf(c, 0), pf(c, 1)};
        return Scale(c.nframes, c.nrows, c.ncols, in, centre, pf(c, 2), out);
    }
    case kTiltSpectrum:
        return Tilt_spectrum(c.nframes, c.nrows, c.ncols, in, pf(c, 0), pf(c, 1), out);
#endif
#if defined(IC_HAVE_ROBUSTMEAN)
    case kRobustMean:
        return Robust_mean(c.nframes, c.nrows, c.ncols, in, pf(c, 0), pi(c, 1), out);
#endif
#if defined(IC_HAVE_SIGMA_CLIP)
    case kSigmaClip: {
        const float r = sigma_clip(in, c.nframes, pf(c, 0), pi(c, 1));
        std::memcpy(out, &r, sizeof r);
        return 0;
    }
#endif
#if defined(IC_HAVE_BINNING)
    case kBinning2x2:
        return Binning2x2(c.nframes, c.nrows, c.ncols, in, out, pi(c, 0));
#endif
    default:
        die(std::string(export_name(c.exp)) + " is not built for this target");
    }
}

std::string hex(std::uint32_t w)
{
    char b[32];
    std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(w));
    return b;
}
std::string show(std::uint32_t w)
{
    char b[64];
    std::snprintf(b, sizeof b, "0x%08x (%.9g)", static_cast<unsigned>(w), static_cast<double>(bits_float(w)));
    return b;
}

void report_case(std::size_t idx, const Case &c)
{
    std::printf("MISMATCH %s case %zu: nframes=%d nrows=%d ncols=%d%s\n", export_name(c.exp), idx,
                c.nframes, c.nrows, c.ncols, (c.flags & kInPlace) ? " out=in" : "");
    std::printf("  params:");
    for (auto p : c.params)
        std::printf(" %s", hex(p).c_str());
    std::printf("\n  in[%zu]:", c.in.size());
    for (std::size_t i = 0; i < c.in.size() && i < 64; ++i)
        std::printf("%s %s", i % 8 == 0 ? "\n   " : "", hex(c.in[i]).c_str());
    if (c.in.size() > 64)
        std::printf(" ...");
    std::printf("\n");
}

/* The case being replayed, for the report of a fault inside the call. */
const Case *g_case = nullptr;
std::size_t g_index = 0, g_count = 0, g_bad = 0;

void report_fault()
{
    if (g_case) {
        report_case(g_index, *g_case);
        std::printf("  memory fault inside the call: an access outside the input, or a write to it\n");
    }
    std::printf("checked %zu cases, %zu mismatches\n", g_count, g_bad + 1);
    std::fflush(stdout);
}

#if defined(_WIN32)
LONG WINAPI on_fault(EXCEPTION_POINTERS *)
{
    report_fault();
    return EXCEPTION_EXECUTE_HANDLER;
}
void catch_faults() { SetUnhandledExceptionFilter(on_fault); }
#else
void on_fault(int sig)
{
    report_fault();
    _exit(128 + sig);
}
void catch_faults()
{
    std::signal(SIGSEGV, on_fault);
    std::signal(SIGBUS, on_fault);
}
#endif

bool is_quiet_nan(std::uint32_t w) { return (w & 0x7fc00000u) == 0x7fc00000u; }

/* first: the stream number of the file's first case, so that a report
 * names the case as ic-model gen numbers it. */
int do_run(const char *cases_path, const char *expect_path, long max_mismatch, std::size_t first)
{
    Reader cr(cases_path), er(expect_path);
    const std::uint16_t cw = static_cast<std::uint16_t>((x87_cw() & ~0x0f00u) | 0x0300u); /* PC=64, RC=nearest */
    set_x87_cw(cw);
    const std::uint32_t csr = mxcsr();
    catch_faults();

    std::size_t ncases = 0, bad_cases = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (!cr.done()) {
        const Case c = cr.get_case();
        const Expect e = er.get_expect();
        const std::size_t idx = first + ncases++;
        if (!available(c.exp)) {
            std::printf("%s is not exported by this target's library: skipped\n", export_name(c.exp));
            return kSkipped;
        }
        const bool inplace = (c.flags & kInPlace) != 0;
        if (inplace && e.words.size() != c.in.size())
            die("in-place expectation does not cover the input");

        ictest::Guarded in(c.in.size(), (c.flags & kStartAtGuard) ? ictest::Guarded::kStartAtGuard
                                                                   : ictest::Guarded::kEndAtGuard);
        if (!c.in.empty())
            std::memcpy(in.data(), c.in.data(), c.in.size() * 4);
        std::vector<float> outbuf(inplace ? 0 : e.words.size() + 2 * kGuard);
        float *out;
        if (inplace) {
            out = in.data();
        } else {
            in.protect_read_only();
            for (std::size_t i = 0; i < outbuf.size(); ++i) {
                const std::uint32_t w = (i < kGuard || i >= kGuard + e.words.size()) ? kGuardWord : kUnwritten;
                std::memcpy(&outbuf[i], &w, 4);
            }
            out = outbuf.data() + kGuard;
        }

        g_case = &c;
        g_index = idx;
        g_count = ncases;
        const int rc = call(c, in.data(), out);
        g_case = nullptr;
        g_bad = bad_cases;

        std::vector<std::string> faults;
        if (rc != 0)
            faults.push_back("returned " + std::to_string(rc) + ", expected 0");
        if (x87_cw() != cw) {
            faults.push_back("x87 control word changed to " + hex(x87_cw()));
            set_x87_cw(cw);
        }
        if (mxcsr() != csr)
            faults.push_back("MXCSR changed to " + hex(mxcsr()));
        for (std::size_t i = 0; i < e.words.size(); ++i) {
            std::uint32_t a;
            std::memcpy(&a, out + i, 4);
            const bool ok = e.modes[i] == kAnyNaN ? is_quiet_nan(a) : a == e.words[i];
            if (ok)
                continue;
            std::string m = "out[" + std::to_string(i) + "]: expected " +
                            (e.modes[i] == kAnyNaN ? std::string("any quiet NaN") : show(e.words[i])) +
                            ", actual " + show(a);
            if (!inplace && a == kUnwritten)
                m += " (never written)";
            faults.push_back(m);
        }
        if (!inplace) {
            for (std::size_t i = 0; i < outbuf.size(); ++i) {
                if (i >= kGuard && i < kGuard + e.words.size())
                    continue;
                std::uint32_t a;
                std::memcpy(&a, &outbuf[i], 4);
                if (a != kGuardWord) {
                    const long off = i < kGuard ? static_cast<long>(i) - static_cast<long>(kGuard)
                                                : static_cast<long>(i - kGuard);
                    faults.push_back("wrote outside the output at out[" + std::to_string(off) + "]: " + show(a));
                }
            }
            for (std::size_t i = 0; i < c.in.size(); ++i) {
                std::uint32_t a;
                std::memcpy(&a, in.data() + i, 4);
                if (a != c.in[i])
                    faults.push_back("input changed at in[" + std::to_string(i) + "]: " + show(a));
            }
        }
        if (faults.empty())
            continue;
        ++bad_cases;
        report_case(idx, c);
        for (std::size_t i = 0; i < faults.size() && i < 12; ++i)
            std::printf("  %s\n", faults[i].c_str());
        if (faults.size() > 12)
            std::printf("  ... %zu faults in this case\n", faults.size());
        if (static_cast<long>(bad_cases) >= max_mismatch) {
            std::printf("stopping after %zu mismatching cases\n", bad_cases);
            break;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("checked %zu cases, %zu mismatches, %.2f s\n", ncases, bad_cases, secs);
    return bad_cases ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
#if defined(IC_CHECK_NEEDS_AVX2)
    /* The libraries of this checker run the AVX2 path unasked. */
    if (!ic::cpu_has_avx2_fma()) {
        std::fprintf(stderr, "skipped: this CPU has no AVX2 and FMA\n");
        return kSkipped;
    }
#endif
#if defined(IC_CHECK_NEEDS_AVX512)
    /* The resampling library of this checker runs the AVX-512 path unasked. */
    if (!ic::cpu_has_avx512()) {
        std::fprintf(stderr, "skipped: this CPU (or its OS) has no AVX-512 F, DQ, BW and VL\n");
        return kSkipped;
    }
#endif
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "libm" && argc == 4)
        return do_libm(argv[2], argv[3]);
    if (cmd == "run" && argc >= 4 && argc <= 6)
        return do_run(argv[2], argv[3], argc >= 5 ? std::strtol(argv[4], nullptr, 0) : 10,
                      argc == 6 ? std::strtoull(argv[5], nullptr, 0) : 0);
    std::fprintf(stderr, "usage: ic-check libm <needs> <libm>\n"
                         "       ic-check run <cases> <expect> [max-mismatches [first-case-number]]\n");
    return 2;
}
