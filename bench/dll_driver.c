/*
 * Timing driver for robust_mean.dll, built for Win32 by scripts/bench-dll.sh
 * and run under wine, on the cube files that driver.c writes.
 *
 *   dll_driver DLL... CUBEFILE [REPS]
 *
 * Each DLL is loaded by file name and its Robust_mean timed on the cube
 * with the Linux driver's parameters (kappa 3, niter 3): one warm-up call,
 * then REPS timed calls (default 11), QueryPerformanceCounter around each
 * call alone, median.  One tab-separated line per DLL: file, median, min
 * and max ms, calls, and the FNV-1a hash of the output bits, so that two
 * builds can be seen to give the same bits.
 *
 * The x87 unit is set to 64-bit precision and rounding to nearest first,
 * as a host of the DLL must (a Win32 thread may start at 53 bits).
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*robust_fn)(int, int, int, const float *, float, int, float *);

static void die(const char *what, const char *arg)
{
    fprintf(stderr, "dll_driver: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
    exit(1);
}

static int compare(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc < 3)
        die("usage: dll_driver DLL... CUBEFILE [REPS]", NULL);
    int reps = 11, last = argc - 1;
    /* A trailing number is the repetition count. */
    if (argc >= 4 && strspn(argv[last], "0123456789") == strlen(argv[last])) {
        reps = atoi(argv[last]);
        last--;
    }
    if (reps < 1 || reps > 1000)
        die("REPS must be 1 to 1000", NULL);
    const char *cubefile = argv[last];

    FILE *fp = fopen(cubefile, "rb");
    if (!fp)
        die("cannot read", cubefile);
    int32_t dims[3];
    if (fread(dims, sizeof dims, 1, fp) != 1 || dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0)
        die("bad header", cubefile);
    const size_t n = (size_t)dims[0] * dims[1] * dims[2], nout = (size_t)dims[1] * dims[2];
    float *in = malloc(n * sizeof(float)), *out = malloc(nout * sizeof(float));
    if (!in || !out)
        die("out of memory", NULL);
    if (fread(in, sizeof(float), n, fp) != n)
        die("short file", cubefile);
    fclose(fp);

    unsigned short cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    cw = (unsigned short)((cw & ~0x0f00u) | 0x0300u);
    __asm__ __volatile__("fldcw %0" : : "m"(cw));

    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    double *ms = malloc((size_t)reps * sizeof(double));
    if (!ms)
        die("out of memory", NULL);
    for (int a = 1; a < last; a++) {
        HMODULE lib = LoadLibraryA(argv[a]);
        if (!lib)
            die("cannot load", argv[a]);
        robust_fn fn = (robust_fn)(void *)GetProcAddress(lib, "Robust_mean");
        if (!fn)
            die("no Robust_mean in", argv[a]);
        fn(dims[0], dims[1], dims[2], in, 3.0f, 3, out);
        for (int r = 0; r < reps; r++) {
            LARGE_INTEGER t0, t1;
            QueryPerformanceCounter(&t0);
            fn(dims[0], dims[1], dims[2], in, 3.0f, 3, out);
            QueryPerformanceCounter(&t1);
            ms[r] = 1e3 * (double)(t1.QuadPart - t0.QuadPart) / (double)freq.QuadPart;
        }
        uint64_t hash = 1469598103934665603ull;
        for (size_t i = 0; i < nout; i++) {
            uint32_t bits;
            memcpy(&bits, out + i, sizeof bits);
            for (int k = 0; k < 4; k++) {
                hash ^= (bits >> (8 * k)) & 0xffu;
                hash *= 1099511628211ull;
            }
        }
        qsort(ms, (size_t)reps, sizeof(double), compare);
        printf("%s\t%.3g\t%.3g\t%.3g\t%d\t%016llx\n", argv[a], ms[reps / 2], ms[0], ms[reps - 1],
               reps, (unsigned long long)hash);
        FreeLibrary(lib);
    }
    free(ms);
    free(in);
    free(out);
    return 0;
}
