/*
 * Inside the combination methods (methods.cpp, sorted.cpp): the per-call
 * scratch, the parameters, and the steps the two files share.  Internal
 * to the core, like methods.h's conventions.
 */
#ifndef IMAGECUBE_CORE_COMBINE_H
#define IMAGECUBE_CORE_COMBINE_H

#include <cstddef>
#include <cstdint>

#include "network.h"
#include "samples.h"
#include "sigma_clip.h"

namespace ic_core {
namespace combine {

/* Pixels combined per band clip call: 1024 pixels of 40 frames are 160 KiB,
 * still in L2 when each pixel is compacted after the clip. */
const int kChunkPixels = 1024;

struct Scratch {
    float *x = nullptr;                                    /* the valid samples, compacted */
    int *frame = nullptr;                                  /* their frames */
    int *mask = nullptr;                                   /* 1 = rejected */
    std::uint64_t *keys = nullptr;                         /* rank keys of the samples ranked */
    float *y = nullptr;                                    /* median-clip's survivors */
    int *rank = nullptr;                                   /* counted ranks */
    double *sum = nullptr, *wsum = nullptr, *sq = nullptr; /* a chunk's columns */
    bool ok = false;
    explicit Scratch(int nframes)
    {
        x = ic::scratch<float>(nframes);
        frame = ic::scratch<int>(nframes);
        mask = ic::scratch<int>(nframes);
        keys = ic::scratch<std::uint64_t>(nframes);
        y = ic::scratch<float>(nframes);
        rank = ic::scratch<int>(nframes);
        sum = ic::scratch<double>(kChunkPixels);
        wsum = ic::scratch<double>(kChunkPixels);
        sq = ic::scratch<double>(kChunkPixels);
        ok = x != nullptr && frame != nullptr && mask != nullptr && keys != nullptr &&
             y != nullptr && rank != nullptr && sum != nullptr && wsum != nullptr && sq != nullptr;
    }
    ~Scratch()
    {
        delete[] x;
        delete[] frame;
        delete[] mask;
        delete[] keys;
        delete[] y;
        delete[] rank;
        delete[] sum;
        delete[] wsum;
        delete[] sq;
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

struct Params {
    int method;
    float kappa;
    int niter, nlow, nhigh;
    const double *scale, *zero, *weights;
};

/* The median's sorting networks (network.h) for nframes wires: the whole
 * one, and the one pruned to the two middle wires for lanes that have
 * every sample; and the keys of sixteen pixels. */
struct MedianLanes {
    ic_core::Comparator *full = nullptr, *middle = nullptr;
    int nfull = 0, nmiddle = 0;
    std::uint32_t *keys = nullptr;
    float *raw = nullptr; /* the samples in the keys' layout */
    std::uint8_t *live = nullptr;
    bool ok = false;
    explicit MedianLanes(int nframes)
    {
        const std::size_t bound = ic_core::sorting_network_bound(nframes);
        full = ic::scratch<ic_core::Comparator>(static_cast<int>(bound));
        middle = ic::scratch<ic_core::Comparator>(static_cast<int>(bound));
        keys = ic::scratch<std::uint32_t>(nframes * ic_core::kLanes);
        raw = ic::scratch<float>(nframes * ic_core::kLanes);
        live = ic::scratch<std::uint8_t>(nframes);
        ok = full != nullptr && middle != nullptr && keys != nullptr && raw != nullptr &&
             live != nullptr;
        if (!ok)
            return;
        nfull = ic_core::sorting_network(nframes, full);
        nmiddle = ic_core::prune_network(full, nfull, nframes, (nframes - 1) / 2, nframes / 2,
                                         middle, live);
    }
    ~MedianLanes()
    {
        delete[] full;
        delete[] middle;
        delete[] keys;
        delete[] raw;
        delete[] live;
    }
    MedianLanes(const MedianLanes &) = delete;
    MedianLanes &operator=(const MedianLanes &) = delete;
};

/* Up to this many frames the median sorts sixteen pixels at a time (the
 * keys, 16 KiB, stay in L1); beyond, each pixel is ranked alone. */
const int kNetworkFrames = 256;

/* A sample's order key (network.h). */
inline std::uint32_t key_of(const float *x) { return order_key(bits_of(x)); }

/* The mean of the two middle samples of an even count (methods.cpp). */
double middle_pair(float lo, float hi, float *middle);

/* The population standard deviation of the unmasked samples of s.x over
 * the square root of their number. */
float survivor_uncertainty(const Scratch &s, int n);

/* kappa times the standard deviation of the k unmasked samples of s.x
 * about their mean, in extended precision and frame order: the distance a
 * median-centred clipping pass keeps (median_clip, median_clip_sorted). */
long double clip_distance(const Scratch &s, int n, int k, float kappa);

/* survivor_uncertainty of a pixel with all nframes samples kept, from its
 * squares s.sq[q] (complete_columns): the same operations. */
float complete_uncertainty(const Scratch &s, int q, int nframes);

/* A pixel's valid samples (frame f's at column[f * step]), scaled and
 * offset, into s.x in frame order, their frames into s.frame; returns
 * their number. */
int compact_column(int nframes, const float *column, std::ptrdiff_t step, const double *scale,
                   const double *zero, const Scratch &s);

/* One pixel of the band (frame f's sample at column[f * step]) combined
 * by p into its outputs at px; clipped: the band clip gave its result and
 * counts, and only its mask (uncertainty, weights, flags) is wanted;
 * sorted, unless null, its samples' keys sorted by the network. */
void combine_column(int nframes, std::int64_t npix, const float *column, std::ptrdiff_t step,
                    std::int64_t px, const Params &p, bool clipped, const Scratch &s, float *mean,
                    std::int32_t *nvalid, std::int32_t *nkept, float *uncertainty,
                    std::uint8_t *rejected, const std::uint32_t *sorted = nullptr);

/* By sorted keys (sorted.cpp). */
void median_lanes(int level, int nframes, std::int64_t npix, std::ptrdiff_t plane, const float *in,
                  std::int64_t px, int lanes, const Params &p, const MedianLanes &m,
                  const Scratch &s, std::int64_t c0, float *mean, std::int32_t *nvalid,
                  std::int32_t *nkept, float *uncertainty, std::uint8_t *rejected);
void minmax_sorted(const Scratch &s, int n, int nlow, int nhigh, const std::uint32_t *sorted);
void median_clip_sorted(const Scratch &s, int n, float kappa, int niter,
                        const std::uint32_t *sorted);
bool clip_mask_from_runs(const Scratch &s, int n, int kept, float result);

} // namespace combine
} // namespace ic_core

#endif
