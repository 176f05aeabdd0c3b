"""Shared by the binding's tests.

IC_TEST_LIBRARIES (set by the ctest registration) names the libraries the
build tree holds: their tests must pass, the others are skipped.  Run by
hand without it, a test is skipped when its library cannot be loaded.
"""

import os
import unittest

import numpy as np

import imagecube


def available(name):
    listed = os.environ.get("IC_TEST_LIBRARIES")
    if listed is not None:
        return name in listed.split()
    try:
        imagecube._loader.load(name)
        return True
    except imagecube.LibraryNotFoundError:
        return False


def requires(name):
    return unittest.skipUnless(available(name), "lib%s.so.1 is not built in this tree" % name)


def f32(values):
    return np.array(values, dtype=np.float32)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


class BitsMixin:
    def assertBits(self, got, want):
        """Equal as 32-bit patterns, so +0 and -0 differ; a NaN matches any
        NaN (the payload is the FPU's, not part of the result)."""
        got = np.asarray(got)
        want = np.asarray(want, dtype=np.float32)
        self.assertEqual(got.dtype, np.float32)
        self.assertEqual(got.shape, want.shape)
        nan = np.isnan(want)
        same = np.where(nan, np.isnan(got), bits(got) == bits(want))
        if not same.all():
            raise AssertionError("bits differ at %s:\n got  %r\n want %r"
                                 % (np.argwhere(~same)[:5].tolist(), got, want))
