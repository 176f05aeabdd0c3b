// robust_mean.dll as a Windows host sees it: loaded by name from the
// program's directory, where no runtime DLL lies beside it; its one export
// found by name and by ordinal 1; sigma_clip unreachable under any name;
// and Robust_mean called with the C convention, the caller removing the
// seven 32-bit arguments and kappa passed as a float.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bits.h"
#include "fpu.h"

namespace {

typedef int (*RobustMeanFn)(int, int, int, const float *, float, int, float *);

class RobustMeanDll : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = ictest::x87_control();
        ictest::set_x87_extended_nearest();
        dll_ = LoadLibraryA("robust_mean.dll");
        ASSERT_NE(nullptr, dll_) << "LoadLibrary failed, error " << GetLastError();
    }
    void TearDown() override
    {
        if (dll_ != nullptr)
            FreeLibrary(dll_);
        ictest::set_x87_control(saved_);
    }
    void *lookup(const char *name) const
    {
        return reinterpret_cast<void *>(GetProcAddress(dll_, name));
    }

    HMODULE dll_ = nullptr;

private:
    std::uint16_t saved_ = 0;
};

// This program is linked statically, so any runtime DLL in the process
// would have come with robust_mean.dll; the load succeeded without them.
TEST_F(RobustMeanDll, LoadsWithoutRuntimeDlls)
{
    const char *runtime[] = {"libstdc++-6.dll", "libgcc_s_dw2-1.dll", "libgcc_s_sjlj-1.dll",
                             "libwinpthread-1.dll"};
    for (const char *name : runtime)
        EXPECT_EQ(nullptr, GetModuleHandleA(name)) << name;
}

TEST_F(RobustMeanDll, RobustMeanByNameAndByOrdinalOne)
{
    void *by_name = lookup("Robust_mean");
    void *by_ordinal = lookup(MAKEINTRESOURCEA(1));
    ASSERT_NE(nullptr, by_name);
    EXPECT_EQ(by_name, by_ordinal);
    EXPECT_EQ(nullptr, lookup(MAKEINTRESOURCEA(2)));
}

TEST_F(RobustMeanDll, NothingElseByAnyName)
{
    const char *names[] = {
        "sigma_clip",           "_sigma_clip",          "_Z10sigma_clipPfifi",
        "__Z10sigma_clipPfifi", "sigma_clip@16",        "_sigma_clip@16",
        "?sigma_clip@@YAMPAMHMH@Z", "?sigma_clip@@YA_TPAMHMH@Z",
        "_Robust_mean",         "Robust_mean@28",       "_Robust_mean@28",
        "DllMain",              "DllMain@12",           "_DllMain@12",
    };
    for (const char *name : names)
        EXPECT_EQ(nullptr, lookup(name)) << name;
}

// Pushes the seven arguments as 32-bit words, first at the lowest address,
// calls, and reports how far the callee moved the stack pointer: 0 when
// the caller removes the arguments, 28 for the callee-cleans convention.
int call_pushing_words(void *fn, const std::uint32_t (&args)[7], std::uint32_t *moved)
{
    std::uintptr_t eax = reinterpret_cast<std::uintptr_t>(fn);
    std::uint32_t ecx;
    __asm__ __volatile__(
        "movl %%esp, %%edi\n\t"
        "andl $-16, %%esp\n\t"
        "subl $4, %%esp\n\t"
        "pushl 24(%%ebx)\n\t"
        "pushl 20(%%ebx)\n\t"
        "pushl 16(%%ebx)\n\t"
        "pushl 12(%%ebx)\n\t"
        "pushl 8(%%ebx)\n\t"
        "pushl 4(%%ebx)\n\t"
        "pushl (%%ebx)\n\t"
        "movl %%esp, %%esi\n\t"
        "call *%%eax\n\t"
        "movl %%esp, %%ecx\n\t"
        "subl %%esi, %%ecx\n\t"
        "movl %%edi, %%esp\n\t"
        : "+a"(eax), "=c"(ecx)
        : "b"(args)
        : "edx", "esi", "edi", "memory", "cc");
    *moved = ecx;
    return static_cast<int>(eax);
}

std::uint32_t word(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

TEST_F(RobustMeanDll, CallerRemovesArgumentsAndKappaIsAFloat)
{
    void *fn = lookup("Robust_mean");
    ASSERT_NE(nullptr, fn);
    // Two 1 x 1 pixels of -1, 1 side by side (2 frames of 1 x 2): mean 0,
    // sd 1.  At kappa 1 both stay and the result is 0; at kappa 0.5 both go
    // and it is NaN.  A kappa read as a double, or any argument read from
    // the wrong slot, gives something else or faults.
    const std::vector<float> cube = {-1, 5, 1, 5};
    const struct {
        float kappa;
        float pixel0;
    } cases[] = {{1.0f, 0.0f}, {0.5f, std::nanf("")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kappa);
        float out[2] = {-7, -7};
        const std::uint32_t args[7] = {2, 1, 2, word(cube.data()), ictest::bits_of(c.kappa), 1,
                                       word(out)};
        std::uint32_t moved = 99;
        EXPECT_EQ(0, call_pushing_words(fn, args, &moved));
        EXPECT_EQ(0u, moved) << "the callee removed its arguments";
        if (std::isnan(c.pixel0))
            EXPECT_TRUE(std::isnan(out[0])) << ictest::describe(out[0]);
        else
            EXPECT_BITS(c.pixel0, out[0]);
        EXPECT_BITS(5.0f, out[1]);
    }
}

// The values the Windows build owes its extended sums, by the documented
// calling convention (RobustMeanFn is the compiler's default, cdecl).
TEST_F(RobustMeanDll, ExtendedSums)
{
    RobustMeanFn fn = reinterpret_cast<RobustMeanFn>(lookup("Robust_mean"));
    ASSERT_NE(nullptr, fn);
    // Seven 0.1f sum exactly in extended precision: the mean is 0.1f, the
    // sd 0, and nothing goes at either kappa.
    const std::vector<float> tenth(7, 0x1.99999ap-4f);
    for (float kappa : {3.0f, 0.5f}) {
        SCOPED_TRACE(kappa);
        float out = -7;
        EXPECT_EQ(0, fn(7, 1, 1, tenth.data(), kappa, 1, &out));
        EXPECT_BITS(0x1.99999ap-4f, out);
    }
    // 2^24 + 1 + 1 is exact, and (2^24 + 2)/3 = 5592406 is a float.
    const std::vector<float> big = {0x1p24f, 1, 1};
    float out = -7;
    EXPECT_EQ(0, fn(3, 1, 1, big.data(), 1, 0, &out));
    EXPECT_BITS(5592406.0f, out);
}

// The DLL computes at whatever precision the calling thread has set and
// never loads a control word of its own.  At 24-bit precision every x87
// addition rounds to a float's significand: 2^24 + 1 + 1 loses both ones
// and the mean is 2^24/3 rounded, 5592405.5, not 5592406.
TEST_F(RobustMeanDll, FollowsTheThreadsPrecision)
{
    RobustMeanFn fn = reinterpret_cast<RobustMeanFn>(lookup("Robust_mean"));
    ASSERT_NE(nullptr, fn);
    const std::vector<float> big = {0x1p24f, 1, 1};
    ictest::set_x87_control(
        static_cast<std::uint16_t>(ictest::x87_control() & ~ictest::kX87PrecisionMask));
    float out = -7;
    EXPECT_EQ(0, fn(3, 1, 1, big.data(), 1, 0, &out));
    ictest::set_x87_extended_nearest();
    EXPECT_BITS(5592405.5f, out);
}

} // namespace
