/*
 * A Win32 host as dist/windows-i686/ serves it: the header from there,
 * linked against the import library, run with robust_mean.dll beside it.
 * The result is worked by hand, so a wrong import or calling convention
 * fails here.
 */
#include <stdio.h>

#include "robustmean.h"

int main(void)
{
    /* Four frames of one row of two pixels.  Pixel 0: 1 2 3 10, mean 4,
     * population deviation sqrt(12.5) = 3.54; at kappa 1.5 the threshold is
     * 5.30, so 10 (6 away) goes and 1 2 3 average to 2.  Pixel 1: all 5. */
    const float in[8] = {1, 5, 2, 5, 3, 5, 10, 5};
    float out[2] = {0, 0};
    int rc = Robust_mean(4, 1, 2, in, 1.5f, 1, out);
    if (rc != 0 || out[0] != 2.0f || out[1] != 5.0f) {
        printf("FAIL: Robust_mean returned %d, out = %.9g %.9g, want 0, 2 5\n", rc, out[0], out[1]);
        return 1;
    }
    printf("ok\n");
    return 0;
}
