/* Every input and output array of a call on its own guard pages.
 *
 * A Guarded array abuts an inaccessible page at one end only, so each call
 * is made twice: once with every array ending at its guard (a read or write
 * one element past the end faults) and once with every array starting at
 * its guard (one element before the start faults).  Inputs are made
 * read-only before the call, so a write to them faults as well.  Outputs
 * start filled with a signalling-NaN pattern that no kernel produces
 * (arithmetic quiets a NaN), which shows which elements were written. */
#ifndef IMAGECUBE_TESTS_GUARD_LAYOUT_H
#define IMAGECUBE_TESTS_GUARD_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bits.h"
#include "random_cube.h"
#include "guarded.h"

namespace ictest {

const std::uint32_t kUnwritten = 0x7fa0beefu;

struct Layout {
    Guarded::Align align;
    const char *name;
};

const Layout kLayouts[] = {{Guarded::kEndAtGuard, "arrays end at a guard page"},
                           {Guarded::kStartAtGuard, "arrays start at a guard page"}};

/* A read-only guarded copy of values. */
inline std::unique_ptr<Guarded> guarded_input(const std::vector<float> &values, Guarded::Align a)
{
    std::unique_ptr<Guarded> g(new Guarded(values.size(), a));
    g->fill(values);
    g->protect_read_only();
    return g;
}

/* A writable guarded array of n unwritten elements. */
inline std::unique_ptr<Guarded> guarded_output(std::size_t n, Guarded::Align a)
{
    std::unique_ptr<Guarded> g(new Guarded(n, a));
    /* Stored as a bit pattern: an i386 float return value travels in an
     * x87 register, whose load would quiet the signalling NaN. */
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(g->data() + i, &kUnwritten, sizeof kUnwritten);
    return g;
}

inline std::size_t count_unwritten(const std::vector<float> &v)
{
    std::size_t n = 0;
    for (float x : v)
        n += bits_of(x) == kUnwritten;
    return n;
}

inline std::size_t cube_size(int nframes, int nrows, int ncols)
{
    if (nframes <= 0 || nrows <= 0 || ncols <= 0)
        return 0;
    return static_cast<std::size_t>(nframes) * static_cast<std::size_t>(nrows) *
           static_cast<std::size_t>(ncols);
}

} // namespace ictest

#endif
