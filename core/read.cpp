/*
 * Reading a band: the stored rows of many FITS images, read and converted
 * to float32 in one call.
 *
 * A band task reads a run of rows from every frame of the stack.  Done one
 * frame per call, each read returns to the interpreter and queues for its
 * lock: measured on 15 cores, such reads from the page cache did not get
 * faster past one thread, while the same reads from C on 8 threads ran 3.3
 * times faster.  So the task hands the whole list over at once and this
 * file does the reads, the conversions (fits.cpp, one rounding per value)
 * and the masks in one stretch without the lock.
 *
 * The stored bytes of an image of up to 4 bytes a pixel are read into the
 * float32 output itself and converted in place; 8-byte pixels and masks go
 * through a scratch buffer of the call's own.
 */
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include <unistd.h>

#include "core.h"
#include "export.h"
#include "read.h"
#include "samples.h"

namespace {

std::size_t item_size(int bitpix)
{
    switch (bitpix) {
    case 8: return 1;
    case 16: return 2;
    case 32: case -32: return 4;
    case 64: case -64: return 8;
    default: return 0;
    }
}

bool valid(const ic_core_rows &r)
{
    return r.count >= 0 && r.out != nullptr && r.fd >= 0 && item_size(r.bitpix) != 0 &&
           (r.mask_fd < 0 || item_size(r.mask_bitpix) != 0) &&
           static_cast<std::uint64_t>(r.count) <=
               std::numeric_limits<std::size_t>::max() / 8;
}

} // namespace

int ic_core_read_fully(int fd, void *buf, std::size_t n, std::int64_t offset)
{
    unsigned char *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        /* at most 1 GiB a call: Linux moves at most 2^31 - 4096 bytes */
        const std::size_t want = n > (std::size_t{1} << 30) ? std::size_t{1} << 30 : n;
        const ssize_t got = pread(fd, p, want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno ? errno : EIO;
        }
        if (got == 0)
            return -1;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return 0;
}

std::size_t ic_core_item_size(int bitpix)
{
    return item_size(bitpix);
}

std::size_t ic_core_read_scratch_bytes(const ic_core_rows &r)
{
    const std::size_t count = static_cast<std::size_t>(r.count);
    return item_size(r.bitpix) > 4 || r.mask_fd >= 0 ? count * 8 : 0;
}

bool ic_core_read_valid(const ic_core_rows &r)
{
    return valid(r);
}

int ic_core_read_one(const ic_core_rows &r, unsigned char *scratch, int *error)
{
    const std::size_t count = static_cast<std::size_t>(r.count);
    const std::size_t size = item_size(r.bitpix);
    unsigned char *raw = size <= 4 ? reinterpret_cast<unsigned char *>(r.out) : scratch;
    int rc = 0;
    int e = ic_core_read_fully(r.fd, raw, count * size, r.offset);
    if (e == 0)
        rc = ic_core_fits_to_float32(raw, r.bitpix, r.count, r.bscale, r.bzero, r.has_blank,
                                     r.blank, r.out);
    if (e == 0 && rc == 0 && r.mask_fd >= 0) {
        const std::size_t msize = item_size(r.mask_bitpix);
        e = ic_core_read_fully(r.mask_fd, scratch, count * msize, r.mask_offset);
        if (e == 0)
            rc = ic_core_fits_mask(scratch, r.mask_bitpix, r.count, r.mask_bscale, r.mask_bzero,
                                   r.mask_has_blank, r.mask_blank,
                                   reinterpret_cast<std::uint8_t *>(scratch));
        if (e == 0 && rc == 0) /* the no-data mark is NaN, as everywhere in the stack */
            ic_core::nan_where(r.out, scratch, static_cast<std::ptrdiff_t>(count), true);
    }
    if (e != 0) {
        *error = e;
        return IC_CORE_EIO;
    }
    if (rc != 0)
        *error = 0;
    return rc;
}

extern "C" IC_EXPORT int ic_core_read_rows(int n, const ic_core_rows *reads, int *failed, int *error)
{
    if (n < 0 || (n > 0 && reads == nullptr) || failed == nullptr || error == nullptr)
        return IC_CORE_EINVAL;
    std::size_t scratch_bytes = 0;
    for (int i = 0; i < n; ++i) {
        if (!valid(reads[i]))
            return IC_CORE_EINVAL;
        const std::size_t need = ic_core_read_scratch_bytes(reads[i]);
        if (need > scratch_bytes)
            scratch_bytes = need;
    }
    unsigned char *scratch = nullptr;
    if (scratch_bytes) {
        scratch = new (std::nothrow) unsigned char[scratch_bytes];
        if (scratch == nullptr)
            return IC_CORE_ENOMEM;
    }
    int rc = 0;
    for (int i = 0; i < n && rc == 0; ++i) {
        rc = ic_core_read_one(reads[i], scratch, error);
        if (rc != 0)
            *failed = i;
    }
    delete[] scratch;
    return rc;
}
