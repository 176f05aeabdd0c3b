/* The case generator: boundary tables crossed with seeded random values. */
#ifndef IMAGECUBE_VERIFY_GENERATE_H
#define IMAGECUBE_VERIFY_GENERATE_H

#include "caseio.h"

namespace icv {

/* Case number `index` of the stream for export e.  The stream opens with a
 * sweep over the parameter tables and sample styles, then draws at random;
 * every case depends only on (e, seed, index), so any slice of the stream
 * can be regenerated on its own. */
Case generate(std::uint32_t e, std::uint64_t seed, std::uint64_t index);

} // namespace icv

#endif
