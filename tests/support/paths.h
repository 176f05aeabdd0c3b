/* The scalar reference and the AVX2 path of one export, side by side in
 * one process: each pinned build of a library (lib<name>_<path>.so, see
 * ic_add_linux_library) is loaded on its own, so the same symbol name
 * resolves to each path in turn.  A differential test feeds both the same
 * input and compares every output bit, NaN payloads included, which the
 * reference model (any NaN for NaN) does not. */
#ifndef IMAGECUBE_TESTS_PATHS_H
#define IMAGECUBE_TESTS_PATHS_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstring>

#include <string>

#include <gtest/gtest.h>

#include "dispatch.h"

namespace ictest {

/* The stack-combination library's name in each build. */
#if defined(_WIN32)
const char *const kRobustMeanLib = "robust_mean";
#else
const char *const kRobustMeanLib = "robustmean";
#endif

/* The export `symbol` of the build of `lib` with `path` pinned, or null
 * with a test failure: lib<lib>_<path>.so in IC_PATHS_DIR, or on Windows
 * <lib>_<path>.dll from the test program's directory, where the build puts
 * it, as a host would load it. */
template <class F> F pinned_export(const char *lib, const char *path, const char *symbol)
{
#if defined(_WIN32)
    const std::string file = std::string(lib) + "_" + path + ".dll";
    HMODULE handle = LoadLibraryA(file.c_str());
    if (handle == nullptr) {
        ADD_FAILURE() << "cannot load " << file << ", error " << GetLastError();
        return nullptr;
    }
    void *sym = reinterpret_cast<void *>(GetProcAddress(handle, symbol));
#else
    const std::string file = std::string(IC_PATHS_DIR) + "/lib" + lib + "_" + path + ".so";
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ADD_FAILURE() << "cannot load " << file << ": " << dlerror();
        return nullptr;
    }
    void *sym = dlsym(handle, symbol);
#endif
    if (sym == nullptr)
        ADD_FAILURE() << file << " has no " << symbol;
    F fn;
    static_assert(sizeof fn == sizeof sym, "function and object pointers differ in size");
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

/* Both paths of one export; skips the test on a CPU without AVX2 and FMA. */
template <class F> struct PathPair {
    F scalar = nullptr;
    F avx2 = nullptr;
    PathPair(const char *lib, const char *symbol)
    {
        scalar = pinned_export<F>(lib, "scalar", symbol);
        avx2 = pinned_export<F>(lib, "avx2", symbol);
    }
};

#define IC_SKIP_WITHOUT_AVX2()                                                                     \
    do {                                                                                           \
        if (!ic::cpu_has_avx2_fma())                                                               \
            GTEST_SKIP() << "this CPU has no AVX2 and FMA";                                        \
    } while (0)

} // namespace ictest

#endif
