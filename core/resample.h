/*
 * Within the library: ic_core_resample_rows for many frames of one call
 * (resample.cpp), its scratch kept from frame to frame and the CPU asked
 * once.
 */
#ifndef IMAGECUBE_CORE_RESAMPLE_H
#define IMAGECUBE_CORE_RESAMPLE_H

#include <cstdint>

namespace ic_core {

class FrameResampler {
public:
    FrameResampler();
    ~FrameResampler();
    FrameResampler(const FrameResampler &) = delete;
    FrameResampler &operator=(const FrameResampler &) = delete;
    /* false when no scratch could be had (a later rows() then says ENOMEM) */
    bool ok() const { return impl_ != nullptr; }
    /* ic_core_resample_rows, window no-data by NaN, no flags out. */
    int rows(int kind, const float *params, int nrows, int ncols, const float *window, int first,
             int count, int r0, int r1, float *out);

private:
    struct Impl;
    Impl *impl_;
};

} // namespace ic_core

#endif
