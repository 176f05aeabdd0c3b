// robust_mean.dll loaded and unloaded again and again, as a plug-in host or
// an interpreter session that reloads it would: each cycle must give back
// everything the load took.  A TLS index that a load allocates and the
// unload keeps is lost for good, and the process has only about a
// thousand (64 on the first page, 1024 on the expansion page), so a leak
// of one per cycle ends the process within the 2000 cycles run here.
//
// Free TLS indices are counted by taking them all (TlsAlloc until
// TLS_OUT_OF_INDEXES) and handing them back.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "fpu.h"

namespace {

typedef int (*RobustMeanFn)(int, int, int, const float *, float, int, float *);

int free_tls_indices()
{
    std::vector<DWORD> taken;
    for (DWORD i; (i = TlsAlloc()) != TLS_OUT_OF_INDEXES;)
        taken.push_back(i);
    for (DWORD i : taken)
        TlsFree(i);
    return static_cast<int>(taken.size());
}

TEST(RobustMeanDllReload, EveryCycleGivesBackItsTlsIndices)
{
    const std::uint16_t saved = ictest::x87_control();
    ictest::set_x87_extended_nearest();
    // This program holds no reference of its own: every FreeLibrary below
    // unloads the DLL, which the test checks.
    ASSERT_EQ(nullptr, GetModuleHandleA("robust_mean.dll"));

    const int before = free_tls_indices();
    const int kCycles = 2000;
    // Two frames of 1 x 3 pixels; the mean of {1, 3} is 2 in every pixel.
    const float in[6] = {1, 1, 1, 3, 3, 3};
    int cycles = 0;
    for (; cycles < kCycles; ++cycles) {
        HMODULE dll = LoadLibraryA("robust_mean.dll");
        ASSERT_NE(nullptr, dll) << "load " << cycles + 1 << " failed, error " << GetLastError();
        const RobustMeanFn fn = reinterpret_cast<RobustMeanFn>(
            reinterpret_cast<void *>(GetProcAddress(dll, "Robust_mean")));
        ASSERT_NE(nullptr, fn);
        float out[3] = {0, 0, 0};
        ASSERT_EQ(0, fn(2, 1, 3, in, 3.0f, 5, out));
        ASSERT_TRUE(out[0] == 2 && out[1] == 2 && out[2] == 2) << "cycle " << cycles + 1;
        ASSERT_TRUE(FreeLibrary(dll));
        ASSERT_EQ(nullptr, GetModuleHandleA("robust_mean.dll")) << "cycle " << cycles + 1;
    }
    const int after = free_tls_indices();
    ictest::set_x87_control(saved);

    EXPECT_EQ(kCycles, cycles);
    EXPECT_EQ(before, after) << "free TLS indices before " << before << ", after " << cycles
                             << " load/unload cycles " << after;
    std::printf("free TLS indices: %d before, %d after %d load/unload cycles\n", before, after,
                cycles);
}

} // namespace
