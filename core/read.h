/*
 * Reading a band of FITS rows in one call (read.cpp).
 */
#ifndef IMAGECUBE_CORE_READ_H
#define IMAGECUBE_CORE_READ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IC_CORE_EIO (-3) /* a read failed or the file ended too soon */

/* One frame's rows: count stored values at byte offset of the open file
 * fd, converted into out as ic_core_fits_to_float32 converts them; with
 * mask_fd >= 0, the mask image's count values at mask_offset of mask_fd
 * judged as ic_core_fits_mask judges them, and out set to NaN where bad. */
typedef struct ic_core_rows {
    int32_t fd, bitpix, has_blank, mask_fd;
    int64_t blank, offset, count;
    double bscale, bzero;
    float *out;
    int32_t mask_bitpix, mask_has_blank;
    int64_t mask_blank, mask_offset;
    double mask_bscale, mask_bzero;
} ic_core_rows;

/* Reads and converts reads[0..n) in order.  0 when all succeed; otherwise
 * the code of the first failure, *failed its index and *error its errno
 * (-1: the file ends inside the rows; 0: a conversion refused its
 * arguments).  Frames before the failed one are complete, the rest
 * unspecified. */
int ic_core_read_rows(int n, const ic_core_rows *reads, int *failed, int *error);

#ifdef __cplusplus
}

/* Within the library: one read of ic_core_read_rows, given scratch of
 * ic_core_read_scratch_bytes(r) bytes; *error as there.  r must be
 * ic_core_read_valid. */
#include <cstddef>
#include <cstdint>
std::size_t ic_core_item_size(int bitpix); /* 0 for no BITPIX */
/* Reads exactly n bytes at offset of fd: 0, or the errno (-1: the file
 * ends first). */
int ic_core_read_fully(int fd, void *buf, std::size_t n, std::int64_t offset);
bool ic_core_read_valid(const ic_core_rows &r);
std::size_t ic_core_read_scratch_bytes(const ic_core_rows &r);
int ic_core_read_one(const ic_core_rows &r, unsigned char *scratch, int *error);
#endif

#endif
