/*
 * Row ranges of the four resampling exports, for native code inside the
 * project (the tool's core library) that splits one frame over threads or
 * tiles.  Internal: these names are hidden in every shared object that
 * links them (static library icbl_kernels) and are no part of the C
 * interface.
 *
 * Each function computes output rows [r0, r1) of one nrows x ncols frame,
 * bit for bit what the export writes for those rows of that frame: the
 * same dispatch (the scalar reference or a fast path, chosen per call as
 * the export chooses it), the same coordinate formulas of the ABSOLUTE row
 * and column, the same cosine, sine and slope.  So the bits do not depend
 * on how a frame is cut into ranges, nor on the windows.
 *
 * The source need not be the whole frame: a window holds some of its rows.
 * The window must hold every in-frame source row the output rows read,
 * which *_source_rows gives (a wider window is fine).  Taps outside the
 * frame read nothing, as in the export.  A range with r0 >= r1, or outside
 * [0, nrows], writes nothing and reads nothing.
 *
 * Nothing here allocates, keeps state or throws; calls on different
 * outputs may run at once.
 */
#ifndef IMAGECUBE_BILINEAR_ROWS_H
#define IMAGECUBE_BILINEAR_ROWS_H

namespace icbl {

// A window holds source rows [first, first + count) of one frame of nrows x ncols;
// pixel (i, j) of the frame, first <= i < first + count, is at rows[(i - first) * ncols + j].
struct SourceWindow {
    const float *rows;
    int first;
    int count;
};

// Output rows [r0, r1) of one frame, out holding (r1 - r0) * ncols floats (row r0 first),
// bit for bit what the export writes for those rows of that frame, provided the window
// holds every in-frame source row those output rows read (see *_source_rows).
void translate_rows(int nrows, int ncols, SourceWindow w, const float *shift, int r0, int r1,
                    float *out) noexcept;
void rotate_rows(int nrows, int ncols, SourceWindow w, const float *center, float angle, int r0,
                 int r1, float *out) noexcept;
void scale_rows(int nrows, int ncols, SourceWindow w, const float *center, float factor, int r0,
                int r1, float *out) noexcept;
void tilt_rows(int nrows, int ncols, SourceWindow w, float angle, float pivot, int r0, int r1,
               float *out) noexcept;

// Beyond the interface asked for: asking the CPU which fast paths it has (CPUID and XCR0)
// costs about 25 us in a virtual machine, a tenth of a small range's work.  cpu_paths()
// asks once; the overloads taking it choose their path from it without asking again, and
// still check the calling thread's floating-point environment, as every call must (it is
// per thread).  Same bits as the overloads above on the same machine.
struct CpuPaths {
    int level;
};
CpuPaths cpu_paths() noexcept;
void translate_rows(CpuPaths cpu, int nrows, int ncols, SourceWindow w, const float *shift, int r0,
                    int r1, float *out) noexcept;
void rotate_rows(CpuPaths cpu, int nrows, int ncols, SourceWindow w, const float *center,
                 float angle, int r0, int r1, float *out) noexcept;
void scale_rows(CpuPaths cpu, int nrows, int ncols, SourceWindow w, const float *center,
                float factor, int r0, int r1, float *out) noexcept;
void tilt_rows(CpuPaths cpu, int nrows, int ncols, SourceWindow w, float angle, float pivot, int r0,
               int r1, float *out) noexcept;

// The in-frame source rows [*s0, *s1) that any tap of output rows [r0, r1) can read
// (conservative is fine, exact-or-wider; clamped to [0, nrows); *s0 == *s1 when none).
void translate_source_rows(int nrows, int ncols, const float *shift, int r0, int r1, int *s0,
                           int *s1) noexcept;
void rotate_source_rows(int nrows, int ncols, const float *center, float angle, int r0, int r1,
                        int *s0, int *s1) noexcept;
void scale_source_rows(int nrows, int ncols, const float *center, float factor, int r0, int r1,
                       int *s0, int *s1) noexcept;
void tilt_source_rows(int nrows, int ncols, float angle, float pivot, int r0, int r1, int *s0,
                      int *s1) noexcept;

} // namespace icbl

#endif
