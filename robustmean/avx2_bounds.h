/*
 * The range in which both AVX2 paths' bounds on a single-precision sum of
 * squared deviations hold (avx2.cpp, x87_avx2.cpp): a variance q/n within
 * 2^-59 .. 2^59 keeps the absolute error terms of subnormal steps far
 * below the relative ones and every root a normal single, and a threshold
 * kappa * sqrt(q/n) within 2^-100 .. 2^100 keeps the bounds formed from
 * it normal singles.
 */
#ifndef IMAGECUBE_ROBUSTMEAN_AVX2_BOUNDS_H
#define IMAGECUBE_ROBUSTMEAN_AVX2_BOUNDS_H

#include <immintrin.h>

#include "dispatch.h"

namespace ic {

/* All ones in each lane whose variance var and threshold t are in range. */
IC_AVX2 inline __m256d bounds_in_range(__m256d var, __m256d t)
{
    return _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(var, _mm256_set1_pd(0x1p-59), _CMP_GE_OQ),
                                       _mm256_cmp_pd(var, _mm256_set1_pd(0x1p59), _CMP_LE_OQ)),
                         _mm256_and_pd(_mm256_cmp_pd(t, _mm256_set1_pd(0x1p-100), _CMP_GE_OQ),
                                       _mm256_cmp_pd(t, _mm256_set1_pd(0x1p100), _CMP_LE_OQ)));
}

} // namespace ic

#endif
