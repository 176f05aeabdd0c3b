/* Robust_mean as the tests call it.  On Linux it is the linked export; on
 * Windows robust_mean.dll is loaded by name from the test programs'
 * directory and the export found by name, as a host would do it. */
#ifndef IMAGECUBE_TESTS_ROBUST_MEAN_ENTRY_H
#define IMAGECUBE_TESTS_ROBUST_MEAN_ENTRY_H

#include "imagecube/robustmean.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ictest {

typedef int (*RobustMeanFn)(int, int, int, const float *, float, int, float *);

/* Null when the DLL or its export cannot be found. */
inline RobustMeanFn robust_mean()
{
#if defined(_WIN32)
    static const RobustMeanFn fn = reinterpret_cast<RobustMeanFn>(
        reinterpret_cast<void *>(GetProcAddress(LoadLibraryA("robust_mean.dll"), "Robust_mean")));
    return fn;
#else
    return &Robust_mean;
#endif
}

} // namespace ictest

#endif
