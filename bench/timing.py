"""Contenders timed in turn, round after round, for the interleaved
benchmarks (resample_, binning_ and robustmean_interleaved.py): a drift in
the machine's load then shifts every contender alike."""

import statistics
import time


def interleaved(calls, rounds):
    """The fastest and the median of `rounds` calls of each contender, called in turn.

    Parameters
    ----------
    calls : dict of str to callable
        The contenders by label.
    rounds : int
        How many times each is timed, after one warm-up call.

    Returns
    -------
    dict of str to (float, float)
        Seconds, by label, in the order of `calls`.
    """
    for call in calls.values():
        call()
    times = {label: [] for label in calls}
    for _ in range(rounds):
        for label, call in calls.items():
            start = time.perf_counter()
            call()
            times[label].append(time.perf_counter() - start)
    return {label: (min(t), statistics.median(t)) for label, t in times.items()}


def interleaved_minimum(calls, rounds):
    """The fastest of `rounds` calls of each contender, called in turn
    (`interleaved`'s first figure)."""
    return {label: best for label, (best, _) in interleaved(calls, rounds).items()}
