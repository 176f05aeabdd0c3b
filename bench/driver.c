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
 * in one of them) are compared on data where interpolation is meaningful. */
static void make_images(struct cube *c, uint64_t seed)
{
    uint64_t s = seed;
    for (int f = 0; f < c->nframes; f++) {
        float *frame = c->data + (size_t)f * c->nrows * c->ncols;
        for (int r = 0; r < c->nrows; r++)
            for (int k = 0; k < c->ncols; k++)
                frame[(size_t)r * c->ncols + k] =
                    (float)(100.0 + 40.0 * sin(r / 97.0 + f) * cos(k / 61.0) +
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
        /* 0.1% blank pixels, as a bad-pixel map would give. */
        size_t npix = (size_t)c->nrows * c->ncols;
        for (size_t i = 0; i < npix / 1000; i++)
            frame[next_u64(&s) % npix] = (float)BLANK;
    }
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
    die("usage: driver gen DATADIR | driver list | driver run DATADIR LABEL BILINEAR BINNING "
        "ROBUSTMEAN SAVEDIR|- [KERNEL/DIMS]",
        NULL);
    return 2;
}
