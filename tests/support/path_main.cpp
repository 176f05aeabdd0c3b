/* The main of every test program.  A program built for a fast path the CPU
 * lacks reports itself skipped (ctest's SKIP_RETURN_CODE) instead of dying
 * on an illegal instruction or passing without having run that path. */
#include <cstdio>

#include <gtest/gtest.h>

#include "dispatch.h"

int main(int argc, char **argv)
{
#if defined(IC_TEST_NEEDS_AVX2)
    if (!ic::cpu_has_avx2_fma()) {
        std::puts("skipped: this CPU has no AVX2 and FMA");
        return 77;
    }
#endif
#if defined(IC_TEST_NEEDS_AVX512)
    if (!ic::cpu_has_avx512()) {
        std::puts("skipped: this CPU (or its OS) has no AVX-512 F, DQ, BW and VL");
        return 77;
    }
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
