/* The reference model: expected output bits of every export for one case. */
#ifndef IMAGECUBE_VERIFY_MODEL_H
#define IMAGECUBE_VERIFY_MODEL_H

#include "caseio.h"

namespace icv {

enum class Variant { kLinux, kWin32 };

/* The maths-library calls whose results the case depends on, with their
 * arguments; the checker evaluates them on the target. */
std::vector<LibmCall> libm_needs(const Case &c);

/* Expected contents of the output array (or of the input array, for an
 * in-place case) after the call.  libm holds the target's results for
 * libm_needs(c), in that order. */
Expect model(const Case &c, const std::vector<LibmCall> &libm, Variant v);

} // namespace icv

#endif
