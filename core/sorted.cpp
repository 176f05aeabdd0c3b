/*
 * The combination methods by sorted keys: what the network (network.cpp)
 * sorts, read back as each method's per-pixel definition in methods.cpp
 * would have it, with the same bits.
 *
 * Why the keys give those bits.  Equal keys are equal bits except for the
 * two zeros (kZeroKey), so the key at a sorted position is the sample of
 * that rank by value then frame, as methods.cpp ranks them; only a zero
 * there leaves the sample's sign open.  Where a sign could show (the
 * median's middle samples both zeros) the pixel is ranked alone.  Minmax
 * needs, beyond the keys, which of equal samples at its two cut-offs are
 * dropped: ranks break ties by frame, so the first at the low end and the
 * last at the high end.  A clipping pass keeps the survivors within a
 * distance of a centre, and equal values share their fate, so survivors
 * are always a run of sorted keys: the median-centred clip's median is the
 * run's middle, and the clipped mean's mask, given its survivor count and
 * result, is the one run whose mean has the result's bits.
 */
#include "combine.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "numeric.h"
#include "samples.h"

namespace ic_core {
namespace combine {

/* The median of the unscaled pixels [px, px + lanes) (lanes <= 16), by
 * the networks: the scalar ranks' bits (network.cpp says why), but for a
 * middle sample that is a zero, whose sign the keys lose; such a pixel is
 * ranked alone (combine_column).  The uncertainty of a pixel with every
 * sample comes from s.sq (complete_columns from chunk pixel c0 on), of the
 * others from its compacted samples. */
void median_lanes(int level, int nframes, std::int64_t npix, std::ptrdiff_t plane, const float *in,
                  std::int64_t px, int lanes, const Params &p, const MedianLanes &m,
                  const Scratch &s, std::int64_t c0, float *mean, std::int32_t *nvalid,
                  std::int32_t *nkept, float *uncertainty, std::uint8_t *rejected)
{
    using ic_core::kLanes;
    int count[kLanes];
    ic_core::keys_of_rows(level, nframes, plane, in + px, lanes, m.keys, count, m.raw);
    bool complete = true;
    for (int l = 0; l < lanes; ++l)
        complete = complete && count[l] == nframes;
    ic_core::sort_lanes(level, complete ? m.middle : m.full, complete ? m.nmiddle : m.nfull,
                        m.keys);
    for (int l = 0; l < lanes; ++l) {
        const std::int64_t q = px + l;
        const int n = count[l];
        const std::uint32_t hi = n > 0 ? m.keys[(n / 2) * kLanes + l] : 0;
        const std::uint32_t lo = n > 0 ? m.keys[((n - 1) / 2) * kLanes + l] : 0;
        if (n > 0 && hi == ic_core::kZeroKey && lo == ic_core::kZeroKey) {
            combine_column(nframes, npix, m.raw + l, kLanes, q, p, false, s, mean, nvalid, nkept,
                           uncertainty, rejected);
            continue;
        }
        nvalid[q] = nkept[q] = n;
        if (n == 0) {
            mean[q] = std::numeric_limits<float>::quiet_NaN();
        } else if (n % 2 == 1) {
            const std::uint32_t b = ic_core::bits_of_key(hi);
            std::memcpy(mean + q, &b, sizeof b);
        } else {
            middle_pair(ic_core::value_of_key(lo), ic_core::value_of_key(hi), mean + q);
        }
        if (uncertainty == nullptr)
            continue;
        if (n == nframes) {
            uncertainty[q] = complete_uncertainty(s, static_cast<int>(q - c0), nframes);
        } else {
            compact_column(nframes, m.raw + l, kLanes, nullptr, nullptr, s);
            for (int i = 0; i < n; ++i)
                s.mask[i] = 0;
            uncertainty[q] = survivor_uncertainty(s, n);
        }
    }
}

/* Wire r of a lane's keys sorted by the network (network.h). */
inline std::uint32_t sorted_key(const std::uint32_t *sorted, int r)
{
    return sorted[r * ic_core::kLanes];
}

/* s.mask of the pixel's n samples: 0 for those whose keys lie in
 * [klo, khi], the run the survivors make, 1 for the rest. */
void mask_outside_run(const Scratch &s, int n, std::uint32_t klo, std::uint32_t khi)
{
    for (int i = 0; i < n; ++i) {
        const std::uint32_t key = key_of(s.x + i);
        s.mask[i] = !(key >= klo && key <= khi);
    }
}

/* minmax's mask from the pixel's sorted keys (nlow + nhigh < n): the
 * samples below the lowest survivor's key and above the highest's go, and
 * of those equal to it, as ranks by frame order have it, the first (at the
 * low end) or the last (at the high end) that make up nlow and nhigh. */
void minmax_sorted(const Scratch &s, int n, int nlow, int nhigh, const std::uint32_t *sorted)
{
    const std::uint32_t lo = sorted_key(sorted, nlow), hi = sorted_key(sorted, n - 1 - nhigh);
    int first = nlow, last = n - 1 - nhigh;
    while (first > 0 && sorted_key(sorted, first - 1) == lo)
        --first;
    while (last < n - 1 && sorted_key(sorted, last + 1) == hi)
        ++last;
    int drop_lo = nlow - first, drop_hi = nhigh - (n - 1 - last);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t k = key_of(s.x + i);
        s.mask[i] = k < lo || k > hi;
        if (k == lo && drop_lo > 0) {
            s.mask[i] = 1;
            --drop_lo;
        }
    }
    for (int i = n - 1; i >= 0 && drop_hi > 0; --i)
        if (s.mask[i] == 0 && key_of(s.x + i) == hi) {
            s.mask[i] = 1;
            --drop_hi;
        }
}

/* median_clip from the pixel's sorted keys (n >= 1).  A pass keeps the
 * survivors within a distance of a centre, and equal values share their
 * fate, so the survivors are always a run [lo, hi) of the sorted keys: a
 * pass's median is the run's middle, and what it rejects is where the run
 * shrinks from either end (|x - c| > t, x - c rounded monotonically in x,
 * holds for a prefix and a suffix of the run).  The same expressions on
 * the same values, and the sums in frame order, as median_clip; the sign
 * of a zero centre is never seen (|x - c| is the same for either). */
void median_clip_sorted(const Scratch &s, int n, float kappa, int niter,
                        const std::uint32_t *sorted)
{
    auto value = [sorted](int r) { return ic_core::value_of_key(sorted_key(sorted, r)); };
    int lo = 0, hi = n;
    for (int pass = 0; pass < niter && hi > lo; ++pass) {
        const int k = hi - lo;
        mask_outside_run(s, n, sorted_key(sorted, lo), sorted_key(sorted, hi - 1));
        float unused;
        const long double centre =
            k % 2 == 1 ? static_cast<long double>(value(lo + k / 2))
                       : static_cast<long double>(
                             middle_pair(value(lo + k / 2 - 1), value(lo + k / 2), &unused));
        const long double threshold = clip_distance(s, n, k, kappa);
        const int lo0 = lo, hi0 = hi;
        while (lo < hi && std::fabs(value(lo) - centre) > threshold)
            ++lo;
        while (hi > lo && std::fabs(value(hi - 1) - centre) > threshold)
            --hi;
        if (lo == lo0 && hi == hi0)
            break;
    }
    if (hi > lo)
        mask_outside_run(s, n, sorted_key(sorted, lo), sorted_key(sorted, hi - 1));
    else
        mask_outside_run(s, n, 1, 0); /* nothing survived */
}

/* Rejected samples up to which clip_mask_from_runs looks for the mask. */
const int kMaskRuns = 8;

/* The m smallest keys of the pixel's n samples in ascending order into
 * low, and the m largest in descending order into high (m <= n). */
void extreme_keys(const Scratch &s, int n, int m, std::uint32_t *low, std::uint32_t *high)
{
    int nl = 0, nh = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t k = key_of(s.x + i);
        if (nl < m || k < low[nl - 1]) {
            int at = nl < m ? nl++ : m - 1;
            for (; at > 0 && low[at - 1] > k; --at)
                low[at] = low[at - 1];
            low[at] = k;
        }
        if (nh < m || k > high[nh - 1]) {
            int at = nh < m ? nh++ : m - 1;
            for (; at > 0 && high[at - 1] < k; --at)
                high[at] = high[at - 1];
            high[at] = k;
        }
    }
}

/* sigma_clip's final mask of a pixel (its n compacted samples) from the
 * survivor count kept (0 < kept < n) and the result the band clip gave,
 * without replaying the passes.  A pass keeps the survivors within a
 * distance of their mean (|x - m| > t, x - m rounded monotonically in x,
 * holds for a prefix and a suffix of them in order of value) and equal
 * values share their fate, so the survivors are a run of kept keys in
 * sorted order that splits no group of equal ones: the j lowest and the
 * n - kept - j highest samples go, for some j.  Only the n - kept + 1
 * lowest and highest keys are needed to list those runs, and the true one
 * gives the result's bits (clip_survivor_mean, the passes' own last step).
 * When exactly one run does, it is the mask; when none or several do, the
 * result is NaN or more than kMaskRuns samples went, this returns false
 * and the caller replays the passes. */
bool clip_mask_from_runs(const Scratch &s, int n, int kept, float result)
{
    const int gone = n - kept;
    if (kept <= 0 || gone <= 0 || gone > kMaskRuns || ic_core::is_nan(&result))
        return false;
    const std::uint32_t want = ic_core::bits_of(&result);
    std::uint32_t low[kMaskRuns + 1], high[kMaskRuns + 1];
    extreme_keys(s, n, gone + 1, low, high);
    /* Sorted key r, for r <= gone or r >= kept - 1. */
    auto sorted = [&](int r) { return r <= gone ? low[r] : high[n - 1 - r]; };
    auto mark = [&](int j) { mask_outside_run(s, n, sorted(j), sorted(j + kept - 1)); };
    int found = -1;
    for (int j = 0; j <= gone; ++j) {
        if ((j > 0 && sorted(j - 1) == sorted(j)) ||
            (j < gone && sorted(j + kept) == sorted(j + kept - 1)))
            continue; /* the run would split equal values */
        mark(j);
        const float m = ic::to_single(ic::clip_survivor_mean(s.x, s.mask, n, kept));
        if (ic_core::bits_of(&m) != want)
            continue;
        if (found >= 0)
            return false;
        found = j;
    }
    if (found < 0)
        return false;
    mark(found);
    return true;
}

} // namespace combine
} // namespace ic_core
