/*
 * One sub-band of a combination in one call: for every frame, the rows its
 * step reads, read and converted as ic_core_read_rows does (read.cpp),
 * resampled with their no-data as ic_core_resample_frames does
 * (resample.cpp), into the band; then the band clipped as
 * ic_core_clip_band does (clip.cpp).
 *
 * The same functions run in the same order on the same bytes, so the bits
 * are those of the three calls.  What one call saves is the trips through
 * the interpreter: a band task made one per step, and per frame one to
 * bound its rows and one to fill its entries, and with a dozen threads
 * each trip back queued for the interpreter lock, which set how far the
 * combination scaled with threads.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core.h"
#include "export.h"
#include "read.h"
#include "resample.h"
#include "samples.h"

namespace {

bool frame_ok(const ic_core_band_frame &f)
{
    ic_core_rows r = f.rows;
    r.count = 0;
    r.out = reinterpret_cast<float *>(&r); /* any non-null: the check wants one */
    return f.kind >= -1 && f.kind <= IC_CORE_TILT && ic_core_read_valid(r) &&
           r.offset >= 0 && (r.mask_fd < 0 || r.mask_offset >= 0);
}

} // namespace

extern "C" IC_EXPORT int ic_core_combine_rows(int nframes, const ic_core_band_frame *frames,
                                              int nrows, int ncols, int r0, int r1, float *cube,
                                              int64_t frame_stride, float kappa, int niter,
                                              float *mean, int32_t *nvalid, int32_t *nkept,
                                              int *failed, int *error)
{
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(r1 - r0) * ncols;
    if (nframes < 0 || (nframes > 0 && frames == nullptr) || nrows <= 0 || ncols <= 0 ||
        r0 < 0 || r1 > nrows || r0 > r1 || cube == nullptr || failed == nullptr ||
        error == nullptr || (nframes > 1 && frame_stride < plane) ||
        (mean != nullptr && (nvalid == nullptr || nkept == nullptr)))
        return IC_CORE_EINVAL;
    for (int f = 0; f < nframes; ++f)
        if (!frame_ok(frames[f]))
            return IC_CORE_EINVAL;
    if (r0 == r1)
        return 0;
    ic_core::FrameResampler resampler;
    std::vector<float> window;
    std::vector<unsigned char> scratch;
    for (int f = 0; f < nframes; ++f) {
        const ic_core_band_frame &fr = frames[f];
        float *into = cube + static_cast<std::ptrdiff_t>(f) * frame_stride;
        int s0 = r0, s1 = r1;
        if (fr.kind >= 0) {
            if (ic_core_source_rows(fr.kind, fr.params, nrows, ncols, r0, r1, &s0, &s1) != 0) {
                *failed = f, *error = 0;
                return IC_CORE_EINVAL;
            }
            if (s1 <= s0) { /* no source row reaches these rows: every tap lies outside */
                ic_core::fill_nan(into, plane);
                continue;
            }
        }
        const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(s1 - s0) * ncols;
        ic_core_rows r = fr.rows;
        r.count = count;
        r.offset += static_cast<std::int64_t>(s0) * ncols *
                    static_cast<std::int64_t>(ic_core_item_size(r.bitpix));
        if (r.mask_fd >= 0)
            r.mask_offset += static_cast<std::int64_t>(s0) * ncols *
                             static_cast<std::int64_t>(ic_core_item_size(r.mask_bitpix));
        try {
            if (fr.kind >= 0 && window.size() < static_cast<std::size_t>(count))
                window.resize(static_cast<std::size_t>(count));
            const std::size_t need = ic_core_read_scratch_bytes(r);
            if (scratch.size() < need)
                scratch.resize(need);
        } catch (...) {
            return IC_CORE_ENOMEM;
        }
        r.out = fr.kind >= 0 ? window.data() : into;
        int rc = ic_core_read_one(r, scratch.data(), error);
        if (rc == 0 && fr.kind >= 0) {
            rc = resampler.rows(fr.kind, fr.params, nrows, ncols, window.data(), s0, s1 - s0, r0,
                                r1, into);
            *error = 0;
        }
        if (rc != 0) {
            *failed = f;
            return rc;
        }
    }
    if (mean == nullptr)
        return 0;
    *failed = -1, *error = 0;
    return ic_core_clip_band(nframes, plane, nframes > 1 ? frame_stride : plane, cube, kappa,
                             niter, mean, nvalid, nkept);
}
