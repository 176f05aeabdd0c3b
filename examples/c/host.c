/*
 * A minimal host: four 6x6 frames of a small star, each dithered by a known
 * whole-pixel offset and one of them hit by a cosmic ray, are aligned with
 * Translate, combined with Robust_mean and reduced with Binning2x2.  The host owns
 * every array; the libraries only read `in` and write `out`.
 *
 * Build against an install (see README):
 *   cc -std=c99 -Wall -Wextra -pedantic host.c $(pkg-config --cflags --libs imagecube) -o host
 */
#include <stdio.h>
#include <string.h>

#include <imagecube/imagecube.h>

enum { NF = 4, NR = 6, NC = 6 };

static void print_frame(const char *title, const float *frame, int nrows, int ncols)
{
    int r, c;
    printf("%s\n", title);
    for (r = 0; r < nrows; ++r) {
        for (c = 0; c < ncols; ++c)
            printf(" %7.2f", frame[r * ncols + c]);
        printf("\n");
    }
}

int main(void)
{
    /* The dither of each frame, in (rows, columns). */
    static const float offsets[NF][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    static float cube[NF * NR * NC], aligned[NF * NR * NC];
    float combined[NR * NC], plain[NR * NC], binned[(NR / 2) * (NC / 2)];
    int f;

    memset(cube, 0, sizeof cube);
    for (f = 0; f < NF; ++f) {
        const float star[2][2] = {{40, 20}, {20, 10}}; /* a star on a 2x2 footprint */
        float frame[NR * NC];
        int r, c;
        memset(frame, 0, sizeof frame);
        for (r = 0; r < 2; ++r)
            for (c = 0; c < 2; ++c)
                frame[(2 + r) * NC + 2 + c] = star[r][c];
        /* The observed frame: the star moved by the dither... */
        Translate(1, NR, NC, frame, offsets[f], &cube[f * NR * NC]);
    }
    cube[2 * NR * NC + 4 * NC + 1] = 1000; /* ...and a cosmic ray in frame 2 */

    /* Undo each dither.  out must not overlap in, hence a second cube. */
    for (f = 0; f < NF; ++f) {
        const float back[2] = {-offsets[f][0], -offsets[f][1]};
        Translate(1, NR, NC, &cube[f * NR * NC], back, &aligned[f * NR * NC]);
    }

    Robust_mean(NF, NR, NC, aligned, 1.5f, 3, combined);
    Robust_mean(NF, NR, NC, aligned, 1.5f, 0, plain); /* niter 0: the plain mean */
    Binning2x2(1, NR, NC, combined, binned, -9999);

    print_frame("plain mean (the cosmic ray leaks in):", plain, NR, NC);
    print_frame("clipped mean, kappa 1.5, 3 passes:", combined, NR, NC);
    print_frame("clipped mean binned 2x2:", binned, NR / 2, NC / 2);
    return 0;
}
