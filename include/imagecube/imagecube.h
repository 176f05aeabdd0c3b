/*
 * imagecube: every export of the three libraries in one include.
 *
 *   libbilinear.so.1    Translate, Rotate, Scale, Tilt_spectrum
 *   librobustmean.so.1  Robust_mean (and sigma_clip for C++ hosts)
 *   libbinning.so.1     Binning2x2
 *
 * Link each library whose exports you call (pkg-config imagecube-<name>,
 * or the CMake targets imagecube::<name>).
 */
#ifndef IMAGECUBE_IMAGECUBE_H
#define IMAGECUBE_IMAGECUBE_H

#include "imagecube/bilinear.h"
#include "imagecube/binning.h"
#include "imagecube/robustmean.h"

#endif
