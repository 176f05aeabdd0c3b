/*
 * Timing driver for the three libraries, built twice by scripts/bench.sh:
 * natively (x86-64) and with -m32 (i386), so both word sizes are measured
 * on the very same cubes.
 *
 *   driver gen DATADIR
 *       writes the benchmark cubes (seeded, so every run gets the same bits).
 *   driver list
 *       names every measurement, KERNEL/DIMS, one a line.
 *   driver run DATADIR LABEL BILINEAR BINNING ROBUSTMEAN SAVEDIR|- [KERNEL/DIMS]
 *       dlopens the three given library files, times every export (or the
 *       one measurement named) on the cubes and prints one tab-separated
 *       line per measurement: label, kernel, dims, median, min and max ms,
 *       calls, output hash.  With a SAVEDIR other than "-" the outputs are
 *       also written there, for the peers' agreement check.
 *   driver sweep-cases
 *       lists the parameter sweep, one case a line: kernel, case, the two
 *       parameters (shift; factor, angle or tilt and 0), the cube.
 *   driver sweep DATADIR LABEL BILINEAR [CUBE]
 *       times every sweep case (BENCH_SWEEP_REPS calls, default 5), one
 *       line each in the format of run, with "case@cube" as dims; with
 *       CUBE, only the cases on that cube.
 *   driver handbacks DATADIR BILINEAR
 *       with a counting build of the library (bench/, never shipped),
 *       calls every sweep case once and prints the lanes its fast path
 *       handed to the reference, by cause.
 *
 * The libraries are loaded by file name rather than linked, so one driver
 * measures the shipped build and the builds with a pinned code path alike
 * (their exports have the same names).
 *
 * Each measurement: one warm-up call (it also touches the output pages),
 * then BENCH_REPS timed calls (default 11; BENCH_REPS_LARGE, default 5, for
 * the cubes of 256 MiB), CLOCK_MONOTONIC around each call alone, median.
 * The line also carries a 64-bit FNV-1a hash of the output bits, so the
 * report can tell whether two builds gave the same bits on the same cube.
 *
 * Cube file: three little-endian int32 (nframes, nrows, ncols), then the
 * float32 values.
 */
#define _DEFAULT_SOURCE /* madvise */
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

typedef int (*translate_fn)(int, int, int, const float *, const float *, float *);
/* Rotate and Scale: a centre and one scalar. */
typedef int (*centred_fn)(int, int, int, const float *, const float *, float, float *);
typedef int (*tilt_fn)(int, int, int, const float *, float, float, float *);
typedef int (*binning_fn)(int, int, int, const float *, float *, int);
typedef int (*robust_fn)(int, int, int, const float *, float, int, float *);

/* The parameters of every run; bench/peers.py uses the same ones. */
static const float SHIFT[2] = {0.37f, -1.61f};
static const float CENTER[2] = {511.5f, 511.5f};
static const float ROT_ANGLE = 17.0f;
static const float SCALE_FACTOR = 1.3f;
static const float TILT_ANGLE = 3.0f;
static const float TILT_PIVOT = 511.5f;
static const int BLANK = -32768;
static const float KAPPA = 3.0f;
static const int NITER = 3;

struct cube {
    int nframes, nrows, ncols;
    float *data;
};

static size_t cube_size(const struct cube *c)
{
    return (size_t)c->nframes * (size_t)c->nrows * (size_t)c->ncols;
}

static void die(const char *what, const char *detail)
{
    fprintf(stderr, "driver: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    exit(2);
}

static void *xmalloc(size_t n)
{
    void *p = malloc(n);
    if (!p)
        die("out of memory", NULL);
    return p;
}

/* The cubes and outputs sit on 2 MiB pages where the kernel allows it, as
 * numpy's arrays do (it asks for transparent huge pages for every large
 * array): otherwise the peers' side would be measured with far fewer TLB
 * misses than ours.  BENCH_HUGEPAGES=0 turns this off. */
static float *alloc_floats(size_t n)
{
    const size_t huge = (size_t)2 << 20;
    size_t bytes = n * sizeof(float);
    const char *env = getenv("BENCH_HUGEPAGES");
    if (bytes < huge || (env && strcmp(env, "0") == 0))
        return xmalloc(bytes ? bytes : 1);
    void *p = NULL;
    bytes = (bytes + huge - 1) / huge * huge;
    if (posix_memalign(&p, huge, bytes) != 0)
        die("out of memory", NULL);
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE); /* advice only: no error matters */
#endif
    return p;
}

/* ---- seeded data ---------------------------------------------------- */

/* splitmix64: a full-period 64-bit generator, identical on every target. */
static uint64_t next_u64(uint64_t *state)
{
    uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

/* Uniform on [0, 1) with 53 random bits. */
static double next_unit(uint64_t *state) { return (double)(next_u64(state) >> 11) * 0x1p-53; }

static double next_gauss(uint64_t *state)
{
    double u = next_unit(state), v = next_unit(state);
    return sqrt(-2.0 * log(1.0 - u)) * cos(6.283185307179586 * v);
}

/* A sky-like frame: a smooth background, noise, a few hundred stars and a
 * sprinkle of blank pixels, so the resampling peers (fixed-point weights
 * in one of them) are compared on data where interpolation is meaningful.
 * level is added to every pixel; counts rounds each to a whole number, as
 * a raw CCD frame holds; blanks is the share of blank pixels. */
static void make_sky(struct cube *c, uint64_t seed, double level, int counts, double blanks)
{
    uint64_t s = seed;
    for (int f = 0; f < c->nframes; f++) {
        float *frame = c->data + (size_t)f * c->nrows * c->ncols;
        for (int r = 0; r < c->nrows; r++)
            for (int k = 0; k < c->ncols; k++)
                frame[(size_t)r * c->ncols + k] =
                    (float)(level + 100.0 + 40.0 * sin(r / 97.0 + f) * cos(k / 61.0) +
                            3.0 * next_gauss(&s));
        for (int star = 0; star < 300; star++) {
            double y0 = next_unit(&s) * c->nrows, x0 = next_unit(&s) * c->ncols;
            double peak = 200.0 + 5000.0 * next_unit(&s) * next_unit(&s);
            for (int r = (int)y0 - 6; r <= (int)y0 + 6; r++)
                for (int k = (int)x0 - 6; k <= (int)x0 + 6; k++) {
                    if (r < 0 || r >= c->nrows || k < 0 || k >= c->ncols)
                        continue;
                    double d2 = (r - y0) * (r - y0) + (k - x0) * (k - x0);
                    frame[(size_t)r * c->ncols + k] += (float)(peak * exp(-d2 / 4.5));
                }
        }
        size_t npix = (size_t)c->nrows * c->ncols;
        if (counts)
            for (size_t i = 0; i < npix; i++)
                frame[i] = (float)floor(frame[i] + 0.5);
        /* blank pixels, as a bad-pixel map would give */
        for (size_t i = 0; i < (size_t)(npix * blanks); i++)
            frame[next_u64(&s) % npix] = (float)BLANK;
    }
}

static void make_images(struct cube *c, uint64_t seed) { make_sky(c, seed, 0.0, 0, 0.001); }

/* Normal floats: mean 100, standard deviation 10, every pixel its own. */
static void make_normal(struct cube *c, uint64_t seed)
{
    uint64_t s = seed;
    for (size_t i = 0; i < cube_size(c); i++)
        c->data[i] = (float)(100.0 + 10.0 * next_gauss(&s));
}

/* A stack of exposures of one scene: every pixel is its own level plus
 * Gaussian noise; 2% of the values are outliers (cosmic-ray hits) well
 * above 3 sigma. */
static void make_stack(struct cube *c, uint64_t seed)
{
    uint64_t s = seed;
    size_t npix = (size_t)c->nrows * c->ncols;
    float *level = xmalloc(npix * sizeof(float));
    for (size_t i = 0; i < npix; i++)
        level[i] = (float)(1000.0 + 200.0 * next_unit(&s));
    for (int f = 0; f < c->nframes; f++) {
        float *frame = c->data + (size_t)f * npix;
        for (size_t i = 0; i < npix; i++) {
            double v = level[i] + 10.0 * next_gauss(&s);
            if (next_unit(&s) < 0.02)
                v += 100.0 + 5000.0 * next_unit(&s);
            frame[i] = (float)v;
        }
    }
    free(level);
}

static void write_cube(const char *dir, const char *name, const struct cube *c)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.cube", dir, name);
    FILE *fp = fopen(path, "wb");
    if (!fp)
        die("cannot write", path);
    int32_t dims[3] = {c->nframes, c->nrows, c->ncols};
    if (fwrite(dims, sizeof dims, 1, fp) != 1 ||
        fwrite(c->data, sizeof(float), cube_size(c), fp) != cube_size(c) || fclose(fp) != 0)
        die("write failed", path);
}

static struct cube read_cube(const char *dir, const char *name)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.cube", dir, name);
    FILE *fp = fopen(path, "rb");
    if (!fp)
        die("cannot read (run `driver gen` first)", path);
    int32_t dims[3];
    if (fread(dims, sizeof dims, 1, fp) != 1)
        die("short file", path);
    struct cube c = {dims[0], dims[1], dims[2], NULL};
    c.data = alloc_floats(cube_size(&c));
    if (fread(c.data, sizeof(float), cube_size(&c), fp) != cube_size(&c))
        die("short file", path);
    fclose(fp);
    return c;
}

/* ---- timing --------------------------------------------------------- */

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static int cmp_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static uint64_t fnv1a(const float *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n * sizeof(float); i++)
        h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

static int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v && atoi(v) > 0 ? atoi(v) : fallback;
}

/* One measurement: a closure over the call, its output and the report. */
struct job {
    const char *label, *kernel, *data;
    const struct cube *in;
    float *out;
    size_t nout;
    void (*call)(const struct job *);
    void *fn;
    const void *param; /* the sweep case, for call_sweep */
};

static void run_job(const struct job *j, int reps, const char *savedir)
{
    memset(j->out, 0, j->nout * sizeof(float));
    j->call(j); /* warm-up */
    double *t = xmalloc((size_t)reps * sizeof(double));
    for (int i = 0; i < reps; i++) {
        double t0 = now();
        j->call(j);
        t[i] = now() - t0;
    }
    qsort(t, (size_t)reps, sizeof(double), cmp_double);
    double median = reps % 2 ? t[reps / 2] : 0.5 * (t[reps / 2 - 1] + t[reps / 2]);
    printf("%s\t%s\t%s\t%.6f\t%.6f\t%.6f\t%d\t%016llx\n", j->label, j->kernel, j->data,
           1e3 * median, 1e3 * t[0], 1e3 * t[reps - 1], reps,
           (unsigned long long)fnv1a(j->out, j->nout));
    fflush(stdout);
    free(t);
    if (savedir) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s-%s.f32", savedir, j->kernel, j->data);
        FILE *fp = fopen(path, "wb");
        if (!fp || fwrite(j->out, sizeof(float), j->nout, fp) != j->nout || fclose(fp) != 0)
            die("cannot save", path);
    }
}

static void call_translate(const struct job *j)
{
    ((translate_fn)j->fn)(j->in->nframes, j->in->nrows, j->in->ncols, j->in->data, SHIFT, j->out);
}
static void call_rotate(const struct job *j)
{
    ((centred_fn)j->fn)(j->in->nframes, j->in->nrows, j->in->ncols, j->in->data, CENTER, ROT_ANGLE,
                        j->out);
}
static void call_scale(const struct job *j)
{
    ((centred_fn)j->fn)(j->in->nframes, j->in->nrows, j->in->ncols, j->in->data, CENTER,
                        SCALE_FACTOR, j->out);
}
static void call_tilt(const struct job *j)
{
    ((tilt_fn)j->fn)(j->in->nframes, j->in->nrows, j->in->ncols, j->in->data, TILT_ANGLE,
                     TILT_PIVOT, j->out);
}
static void call_binning(const struct job *j)
{
    ((binning_fn)j->fn)(j->in->nframes, j->in->nrows, j->in->ncols, j->in->data, j->out, BLANK);
}
static void call_robust(const struct job *j)
{
    ((robust_fn)j->fn)(j->in->nframes, j->in->nrows, j->in->ncols, j->in->data, KAPPA, NITER,
                       j->out);
}
/* The memory-bandwidth floor: one read and one write of the cube. */
static void call_copy(const struct job *j) { memcpy(j->out, j->in->data, j->nout * sizeof(float)); }

static void *load(const char *path, const char *symbol)
{
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        die("dlopen failed", dlerror());
    void *fn = dlsym(lib, symbol);
    if (!fn)
        die("missing export", symbol);
    return fn;
}

/* Every measurement, in the order of the report.  out: the number of output
 * values, from the input's dimensions. */
enum out_shape { SAME, BINNED, ONE_FRAME };
struct entry {
    const char *kernel, *cube;
    int large;
    const char *symbol;
    int lib; /* argv index of the library file; 0 for the copy */
    void (*call)(const struct job *);
    enum out_shape out;
};
static const struct entry ENTRIES[] = {
    {"copy", "images-8x1024x1024", 0, NULL, 0, call_copy, SAME},
    {"Translate", "images-8x1024x1024", 0, "Translate", 4, call_translate, SAME},
    {"Rotate", "images-8x1024x1024", 0, "Rotate", 4, call_rotate, SAME},
    {"Scale", "images-8x1024x1024", 0, "Scale", 4, call_scale, SAME},
    {"Tilt_spectrum", "images-8x1024x1024", 0, "Tilt_spectrum", 4, call_tilt, SAME},
    {"Binning2x2", "images-8x1024x1024", 0, "Binning2x2", 5, call_binning, BINNED},
    {"Robust_mean", "stack-32x512x512", 0, "Robust_mean", 6, call_robust, ONE_FRAME},
    {"copy", "stack-64x1024x1024", 1, NULL, 0, call_copy, SAME},
    {"Binning2x2", "stack-64x1024x1024", 1, "Binning2x2", 5, call_binning, BINNED},
    {"Robust_mean", "stack-64x1024x1024", 1, "Robust_mean", 6, call_robust, ONE_FRAME},
};
#define NENTRIES (sizeof ENTRIES / sizeof ENTRIES[0])

/* The dimensions part of a cube's name, as the report shows it. */
static const char *dims_of(const char *cube)
{
    const char *dash = strchr(cube, '-');
    return dash ? dash + 1 : cube;
}

static int cmd_list(void)
{
    for (size_t i = 0; i < NENTRIES; i++)
        printf("%s/%s\n", ENTRIES[i].kernel, dims_of(ENTRIES[i].cube));
    return 0;
}

static int cmd_run(int argc, char **argv)
{
    if (argc < 8)
        die("usage: driver run DATADIR LABEL BILINEAR BINNING ROBUSTMEAN SAVEDIR|- [KERNEL/DIMS]",
            NULL);
    const char *dir = argv[2], *label = argv[3];
    const char *savedir = strcmp(argv[7], "-") ? argv[7] : NULL;
    const char *only = argc > 8 ? argv[8] : NULL;
    int reps = env_int("BENCH_REPS", 11), reps_large = env_int("BENCH_REPS_LARGE", 5);

    int matched = 0;
    for (size_t i = 0; i < NENTRIES; i++) {
        const struct entry *e = &ENTRIES[i];
        char name[256];
        snprintf(name, sizeof name, "%s/%s", e->kernel, dims_of(e->cube));
        if (only && strcmp(only, name) != 0)
            continue;
        matched++;
        /* Each measurement reads its cube afresh, so one run of the driver
         * never holds more than one input and one output. */
        struct cube in = read_cube(dir, e->cube);
        size_t n = cube_size(&in);
        size_t nout = e->out == SAME     ? n
                      : e->out == BINNED ? (size_t)in.nframes * (in.nrows / 2) * (in.ncols / 2)
                                         : (size_t)in.nrows * in.ncols;
        struct job j = {.label = label,
                        .kernel = e->kernel,
                        .data = dims_of(e->cube),
                        .in = &in,
                        .out = alloc_floats(nout),
                        .nout = nout,
                        .call = e->call,
                        .fn = e->lib ? load(argv[e->lib], e->symbol) : NULL};
        run_job(&j, e->large ? reps_large : reps, savedir);
        free(j.out);
        free(in.data);
    }
    if (!matched)
        die("no such measurement (see `driver list`)", only);
    return 0;
}

/* ---- the parameter sweep --------------------------------------------- */

/* The parameters users pass every day: half-pixel and other dyadic shifts,
 * factors of two, small field rotations and spectral tilts, beside the
 * headline parameters above.  Centre and pivot are those of the headline. */
struct sweep_case {
    const char *kernel, *name;
    float a, b; /* shift (a, b); or factor, angle, tilt in a */
};
static const struct sweep_case SWEEP[] = {
    {"Translate", "(0.37,-1.61)", 0.37f, -1.61f},
    {"Translate", "(0.5,0.5)", 0.5f, 0.5f},
    {"Translate", "(0.5,0)", 0.5f, 0.0f},
    {"Translate", "(0.25,0.75)", 0.25f, 0.75f},
    {"Translate", "(1e-6,1e-6)", 1e-6f, 1e-6f},
    {"Translate", "(3,-2)", 3.0f, -2.0f},
    {"Rotate", "0.5", 0.5f, 0},
    {"Rotate", "1", 1.0f, 0},
    {"Rotate", "5", 5.0f, 0},
    {"Rotate", "17", 17.0f, 0},
    {"Rotate", "45", 45.0f, 0},
    {"Rotate", "90", 90.0f, 0},
    {"Scale", "1.3", 1.3f, 0},
    {"Scale", "2", 2.0f, 0},
    {"Scale", "3", 3.0f, 0},
    {"Scale", "4", 4.0f, 0},
    {"Scale", "0.5", 0.5f, 0},
    {"Scale", "0.25", 0.25f, 0},
    {"Scale", "-1", -1.0f, 0},
    {"Tilt_spectrum", "0.5", 0.5f, 0},
    {"Tilt_spectrum", "1", 1.0f, 0},
    {"Tilt_spectrum", "3", 3.0f, 0},
    {"Tilt_spectrum", "7", 7.0f, 0},
    {"Tilt_spectrum", "15", 15.0f, 0},
};
#define NSWEEP (sizeof SWEEP / sizeof SWEEP[0])
static const char *const SWEEP_CUBES[] = {"normal-4x1024x1024", "counts-4x1024x1024",
                                          "sky-4x1024x1024"};
#define NSWEEP_CUBES (sizeof SWEEP_CUBES / sizeof SWEEP_CUBES[0])

static void call_sweep(const struct job *j)
{
    const struct sweep_case *k = (const struct sweep_case *)j->param;
    const struct cube *in = j->in;
    if (strcmp(k->kernel, "Translate") == 0) {
        const float shift[2] = {k->a, k->b};
        ((translate_fn)j->fn)(in->nframes, in->nrows, in->ncols, in->data, shift, j->out);
    } else if (strcmp(k->kernel, "Tilt_spectrum") == 0) {
        ((tilt_fn)j->fn)(in->nframes, in->nrows, in->ncols, in->data, k->a, TILT_PIVOT, j->out);
    } else {
        ((centred_fn)j->fn)(in->nframes, in->nrows, in->ncols, in->data, CENTER, k->a, j->out);
    }
}

static int cmd_sweep_cases(void)
{
    for (size_t c = 0; c < NSWEEP_CUBES; c++)
        for (size_t i = 0; i < NSWEEP; i++)
            printf("%s\t%s\t%.9g\t%.9g\t%s\n", SWEEP[i].kernel, SWEEP[i].name, SWEEP[i].a,
                   SWEEP[i].b, SWEEP_CUBES[c]);
    return 0;
}

/* The tallies of a counting build (bilinear/avx2.cpp, IC_COUNT_HANDBACKS). */
struct handbacks {
    unsigned long long elements, coordinate, tie, nan, sign, gathered, second;
};

static int cmd_sweep(int argc, char **argv, int counting)
{
    if (argc < (counting ? 4 : 5))
        die(counting ? "usage: driver handbacks DATADIR BILINEAR"
                     : "usage: driver sweep DATADIR LABEL BILINEAR [CUBE]",
            NULL);
    const char *dir = argv[2];
    const char *label = counting ? "handbacks" : argv[3];
    const char *path = counting ? argv[3] : argv[4];
    const char *only = !counting && argc > 5 ? argv[5] : NULL;
    int reps = env_int("BENCH_SWEEP_REPS", 5);
    struct handbacks *tally = NULL;
    if (counting) {
        void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            die("dlopen failed", dlerror());
        tally = dlsym(lib, "ic_handbacks");
        if (!tally)
            die("not a counting build (no ic_handbacks)", path);
        printf("kernel\tcase\tcube\telements\tcoordinate\ttie\tnan\tsign\tgathered\tsecond\n");
    }
    for (size_t c = 0; c < NSWEEP_CUBES; c++) {
        if (only && strcmp(only, SWEEP_CUBES[c]) != 0)
            continue;
        struct cube in = read_cube(dir, SWEEP_CUBES[c]);
        size_t n = cube_size(&in);
        float *out = alloc_floats(n);
        for (size_t i = 0; i < NSWEEP; i++) {
            char data[256];
            snprintf(data, sizeof data, "%s@%s", SWEEP[i].name, SWEEP_CUBES[c]);
            struct job j = {.label = label,
                            .kernel = SWEEP[i].kernel,
                            .data = data,
                            .in = &in,
                            .out = out,
                            .nout = n,
                            .call = call_sweep,
                            .fn = load(path, SWEEP[i].kernel),
                            .param = &SWEEP[i]};
            if (counting) {
                memset(tally, 0, sizeof *tally);
                call_sweep(&j);
                printf("%s\t%s\t%s\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\n", SWEEP[i].kernel,
                       SWEEP[i].name, SWEEP_CUBES[c], tally->elements, tally->coordinate,
                       tally->tie, tally->nan, tally->sign, tally->gathered, tally->second);
                fflush(stdout);
            } else {
                run_job(&j, reps, NULL);
            }
        }
        free(out);
        free(in.data);
    }
    return 0;
}

static int cmd_gen(int argc, char **argv)
{
    if (argc < 3)
        die("usage: driver gen DATADIR", NULL);
    struct cube images = {8, 1024, 1024, NULL};
    struct cube stack = {32, 512, 512, NULL};
    struct cube large = {64, 1024, 1024, NULL};
    images.data = xmalloc(cube_size(&images) * sizeof(float));
    stack.data = xmalloc(cube_size(&stack) * sizeof(float));
    large.data = xmalloc(cube_size(&large) * sizeof(float));
    make_images(&images, 1);
    make_stack(&stack, 2);
    make_stack(&large, 3);
    write_cube(argv[2], "images-8x1024x1024", &images);
    /* The sweep's cubes: 4 frames each of normal floats, raw counts (a sky
     * 900 counts higher, in whole numbers, no blanks) and the sky. */
    struct cube sweep = {4, 1024, 1024, images.data};
    make_normal(&sweep, 4);
    write_cube(argv[2], "normal-4x1024x1024", &sweep);
    make_sky(&sweep, 5, 900.0, 1, 0.0);
    write_cube(argv[2], "counts-4x1024x1024", &sweep);
    make_sky(&sweep, 6, 0.0, 0, 0.001);
    write_cube(argv[2], "sky-4x1024x1024", &sweep);
    write_cube(argv[2], "stack-32x512x512", &stack);
    write_cube(argv[2], "stack-64x1024x1024", &large);
    free(images.data);
    free(stack.data);
    free(large.data);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "gen") == 0)
        return cmd_gen(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "run") == 0)
        return cmd_run(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "list") == 0)
        return cmd_list();
    if (argc >= 2 && strcmp(argv[1], "sweep-cases") == 0)
        return cmd_sweep_cases();
    if (argc >= 2 && strcmp(argv[1], "sweep") == 0)
        return cmd_sweep(argc, argv, 0);
    if (argc >= 2 && strcmp(argv[1], "handbacks") == 0)
        return cmd_sweep(argc, argv, 1);
    die("usage: driver gen DATADIR | driver list | driver run DATADIR LABEL BILINEAR BINNING "
        "ROBUSTMEAN SAVEDIR|- [KERNEL/DIMS] | driver sweep-cases | driver sweep DATADIR LABEL "
        "BILINEAR | driver handbacks DATADIR BILINEAR",
        NULL);
    return 2;
}
