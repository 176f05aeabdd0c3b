# The floating-point flags of every target, pinned in one place.
#
# -ffp-contract=off   no fused multiply-add: each product is rounded where the
#                     source rounds it.
# -msse2 -mfpmath=sse (32-bit x86 only) float and double arithmetic in SSE
#                     registers, which hold exactly those formats, so their
#                     casts and assignments round.  Plain -m32 uses x87
#                     registers, where g++ 12 keeps excess precision across
#                     casts in C++.  long double still uses the x87 unit, with
#                     its 64-bit significand.  CPU baseline: SSE2 (Pentium 4,
#                     Athlon 64 and every later x86 CPU).
# -fno-fast-math and -frounding-math are left at their safe defaults; no
# flag may let the compiler reassociate or drop a rounding.
set(IC_FP_FLAGS -ffp-contract=off -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  list(APPEND IC_FP_FLAGS -msse2 -mfpmath=sse)
endif()

add_compile_options(${IC_FP_FLAGS})
