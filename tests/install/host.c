/*
 * An external host of the installed libraries, built once through
 * pkg-config and once through find_package, as C and as C++.  It includes
 * the installed headers only and checks results derived by hand, so a
 * wrong header, a missing C linkage guard or a wrong library fails here.
 * IC_HAVE_<name> says which libraries this install holds.
 */
#include <stdio.h>

#if IC_HAVE_BINNING
#include <imagecube/binning.h>
#endif
#if IC_HAVE_BILINEAR
#include <imagecube/bilinear.h>
#endif
#if IC_HAVE_ROBUSTMEAN
#include <imagecube/robustmean.h>
#endif
#if IC_HAVE_BINNING && IC_HAVE_BILINEAR && IC_HAVE_ROBUSTMEAN
#include <imagecube/imagecube.h> /* the umbrella repeats them harmlessly */
#endif

static int failures = 0;

static void expect(const char *what, const float *got, const float *want, int n)
{
    int i;
    for (i = 0; i < n; ++i) {
        if (!(got[i] == want[i])) {
            printf("FAIL %s[%d]: got %.9g, want %.9g\n", what, i, got[i], want[i]);
            ++failures;
        }
    }
}

int main(void)
{
#if IC_HAVE_BINNING
    {
        /* One 2x4 frame: blocks {1,2,3,4} and {5,6,7,8} average to 2.5 and
         * 6.5; a second frame whose first block holds -5.7, which truncates
         * to the blank -5, yields -5. */
        const float in[16] = {1, 2, 5, 6, 3, 4, 7, 8, -5.7f, 0, 1, 1, 0, 0, 3, 3};
        const float want[4] = {2.5f, 6.5f, -5.0f, 2.0f};
        float out[4] = {0};
        if (Binning2x2(2, 2, 4, in, out, -5) != 0)
            ++failures;
        expect("Binning2x2", out, want, 4);
    }
#endif
#if IC_HAVE_ROBUSTMEAN
    {
        /* Five frames of one pixel, 0 2 4 10 104, kappa 1: the plain mean
         * 24; one pass rejects 104 (mean 24, sd ~40.1) giving 4; a second
         * (mean 4, sd ~3.74) rejects 0 and 10, giving 3. */
        const float in[5] = {0, 2, 4, 10, 104};
        const float want[3] = {24, 4, 3};
        float out[3];
        int niter;
        for (niter = 0; niter < 3; ++niter)
            Robust_mean(5, 1, 1, in, 1.0f, niter, &out[niter]);
        expect("Robust_mean", out, want, 3);
    }
#endif
#if IC_HAVE_BILINEAR
    {
        /* One 3x2 frame of even values.  shift (1, 0) moves the rows down
         * and clears row 0; shift (0.5, 0) averages each row with the one
         * above, row 0 fading to half.  All values are exact. */
        const float in[6] = {2, 4, 6, 8, 10, 12};
        const float down[2] = {1.0f, 0.0f}, half[2] = {0.5f, 0.0f};
        const float want_down[6] = {0, 0, 2, 4, 6, 8};
        const float want_half[6] = {1, 2, 4, 6, 8, 10};
        const float center[2] = {1.0f, 0.5f};
        float out[6];
        Translate(1, 3, 2, in, down, out);
        expect("Translate(1,0)", out, want_down, 6);
        Translate(1, 3, 2, in, half, out);
        expect("Translate(0.5,0)", out, want_half, 6);
        /* The identities: angle 0, factor 1, tilt 0 copy the frame. */
        Rotate(1, 3, 2, in, center, 0.0f, out);
        expect("Rotate(0)", out, in, 6);
        Scale(1, 3, 2, in, center, 1.0f, out);
        expect("Scale(1)", out, in, 6);
        Tilt_spectrum(1, 3, 2, in, 0.0f, 1.0f, out);
        expect("Tilt_spectrum(0)", out, in, 6);
    }
#endif
    if (failures == 0)
        printf("host: all checks passed\n");
    return failures != 0;
}
