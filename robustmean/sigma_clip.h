/*
 * The one internal function of the stack-combination library, and the
 * build-time choice of the precision it keeps its sums in.
 *
 * clip_real is the type of the running sums, the mean, the variance and the
 * result.  The Linux library holds them in single precision, each rounded
 * as it is formed; the Windows DLL (IC_CLIP_EXTENDED) holds them in x87
 * extended precision and hands the unrounded mean to Robust_mean.  Both
 * builds run the same statements.
 */
#ifndef IMAGECUBE_ROBUSTMEAN_SIGMA_CLIP_H
#define IMAGECUBE_ROBUSTMEAN_SIGMA_CLIP_H

#include <cstddef>
#include <limits>
#include <new>

#if defined(IC_CLIP_EXTENDED)
typedef long double clip_real;
#else
typedef float clip_real;
#endif

/* Mean of samples[0..nsamples) after niter passes of kappa-sigma rejection;
 * NaN when nothing survives or the scratch mask cannot be allocated. */
clip_real sigma_clip(float *samples, int nsamples, float kappa, int niter);

namespace ic {

/* sigma_clip's passes with the caller's scratch mask (nsamples ints, whose
 * contents are overwritten): its result, bit for bit, and in *kept the
 * number of survivors after the last pass, 0 when none.  Internal: hidden
 * in every shared object that compiles it. */
clip_real clip_counted(const float *samples, int nsamples, float kappa, int niter, int *mask,
                       int *kept);

/* The mean of the unmarked samples (mask[i] == 0), kept of them, formed
 * as clip_counted forms its result from its final mask: the same bits for
 * the same survivors. */
clip_real clip_survivor_mean(const float *samples, const int *mask, int nsamples, int kept);

/* Per-call scratch of n elements, or null when it cannot be had.  Never
 * throws: no C++ exception may reach a C host.  A negative n is outside
 * the callers' contract and gets null.  So does an array larger than
 * PTRDIFF_MAX bytes (2^29 floats on i386), for which g++ would throw
 * std::bad_array_new_length even from a nothrow new. */
template <class T> T *scratch(int n)
{
    if (n < 0 || static_cast<std::size_t>(n) >
                     static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T))
        return nullptr;
    return new (std::nothrow) T[n];
}

} // namespace ic

#endif
