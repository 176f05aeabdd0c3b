/*
 * Rows of a RICE_1 tile-compressed integer image, decoded to its stored
 * values (rice.cpp).  Internal to the package, like core.h, with its
 * conventions (nothing kept, per-call scratch, 0 or a negative IC_CORE_E*
 * code, nothing written on IC_CORE_EINVAL).
 */
#ifndef IMAGECUBE_CORE_RICE_H
#define IMAGECUBE_CORE_RICE_H

#include <stdint.h>

#include "core.h"
#include "read.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IC_CORE_EDATA (-4) /* a tile is malformed */

/* Why a tile was refused (*error with IC_CORE_EDATA). */
#define IC_RICE_OUTSIDE 1   /* its bytes lie outside the heap, or a descriptor is negative */
#define IC_RICE_TOO_LONG 2  /* it holds more bytes than its pixels can take */
#define IC_RICE_TRUNCATED 3 /* its codes run past its last byte */
#define IC_RICE_BAD_CODE 4  /* a block's code is none the encoding defines */
#define IC_RICE_TRAILING 5  /* bytes are left after its last pixel */

/* A RICE_1 image HDU: a binary table of one variable-length byte column,
 * one row (descriptor) per tile, the tiles in row-major order of the tile
 * grid and each tile's pixels row-major. */
typedef struct ic_core_rice_image {
    int32_t fd;         /* the open FITS file */
    int32_t bytepix;    /* 1, 2 or 4: the width of a stored value (BYTEPIX) */
    int32_t blocksize;  /* pixels per coding block (BLOCKSIZE), >= 1 */
    int32_t descriptor; /* bytes per table row: 8 (P descriptors) or 16 (Q) */
    int64_t nrows, ncols;         /* ZNAXIS2, ZNAXIS1 */
    int64_t tile_rows, tile_cols; /* ZTILE2, ZTILE1 */
    int64_t table;                /* file offset of the table's first row */
    int64_t heap, heap_size;      /* file offset of the heap, its bytes */
} ic_core_rice_image;

/* Rows [r0, r1) of the image's stored values into out ((r1 - r0) * ncols
 * values of bytepix bytes, big-endian, as a plain FITS file holds them),
 * decoding every tile those rows touch on up to nthreads threads (1: the
 * calling thread alone).
 *
 * 0 on success.  IC_CORE_EIO when a read fails (*error its errno, or -1
 * when the file ends too soon); IC_CORE_EDATA when a tile is malformed
 * (*tile its index, *error an IC_RICE_* reason); in both cases out is
 * unspecified. */
int ic_core_rice_rows(const ic_core_rice_image *image, int64_t r0, int64_t r1, void *out,
                      int nthreads, int64_t *tile, int *error);

/* One tile's bytes decoded to npix stored values (out, bytepix bytes each,
 * big-endian): 0, or an IC_RICE_* reason.  Reads in[0..len) and nothing
 * else, whatever the bytes. */
int ic_core_rice_tile(const unsigned char *in, int64_t len, int bytepix, int blocksize,
                      int64_t npix, unsigned char *out);

#ifdef __cplusplus
}
#endif

#endif
