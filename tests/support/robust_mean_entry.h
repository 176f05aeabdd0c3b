/* Robust_mean as the tests call it.  On Linux it is the linked export; on
 * Windows robust_mean.dll (or the build named by IC_ROBUST_MEAN_DLL, one
 * with a code path pinned) is loaded by name from the test programs'
 * directory and the export found by name, as a host would do it. */
#ifndef IMAGECUBE_TESTS_ROBUST_MEAN_ENTRY_H
#define IMAGECUBE_TESTS_ROBUST_MEAN_ENTRY_H

#include "imagecube/robustmean.h"

#if defined(_WIN32)
#include <windows.h>
#if !defined(IC_ROBUST_MEAN_DLL)
#define IC_ROBUST_MEAN_DLL "robust_mean.dll"
#endif
#endif

namespace ictest {

typedef int (*RobustMeanFn)(int, int, int, const float *, float, int, float *);

/* Null when the DLL or its export cannot be found. */
inline RobustMeanFn robust_mean()
{
#if defined(_WIN32)
    static const RobustMeanFn fn = reinterpret_cast<RobustMeanFn>(
        reinterpret_cast<void *>(GetProcAddress(LoadLibraryA(IC_ROBUST_MEAN_DLL), "Robust_mean")));
    return fn;
#else
    return &Robust_mean;
#endif
}

} // namespace ictest

#endif
