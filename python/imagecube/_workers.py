"""The worker threads that run the parts of a split call.

`run` has threads that wait for work, and the calling thread, take the
parts of one call in turn, each the next part not yet taken, and returns
once every part has run: a thread slowed by the machine's other work takes
fewer parts.

The threads are shared by all calls: the one piece of module state, a
cache of threads and nothing else.  A pool made per call starts its
threads one after another, each start waiting for the new thread to take
the interpreter lock: on a 15-core machine the last of 14 parts began 3 ms
into the call, against 0.9 ms with threads already waiting, and the
whole of a 16 x 2048 x 2048 binning2x2 on 15 cores takes 4 to 5 ms.  So
the threads are started on first use and kept.  They hold no data: a
call's parts are taken by the calling thread and by the workers that come
free while any is left, so calls on different threads share the workers,
a call whose workers are busy with another's parts runs its own, and as a
part never waits for anything, none can deadlock.  In the child of a fork the
threads do not exist; the child forgets them and starts its own on first
use.

concurrent.futures.ThreadPoolExecutor does not fit: it starts a thread
only when it counts no idle one, and its count runs ahead of the threads
actually idle, so a burst of parts can find a few threads running them in
turn.  These threads are started all at once, as many as asked for.
"""

import collections
import concurrent.futures
import os
import queue
import threading


def run(calls, threads=None):
    """Call each of `calls` (callables of no argument) once, on `threads`
    threads (default: one per call), this one among them, and return once
    all have returned.

    Once a call raises, no thread starts another; the first exception is
    raised again once the calls still running have returned.  So is a
    KeyboardInterrupt, and one during that wait is held back until it is
    over, so the wait is bounded by one call and no thread is left writing
    into an array after this returns.  (The calls hold references to the
    arrays they use, so even a thread abandoned by an interruption at the
    wrong moment writes into live memory.)  An interrupted call leaves its
    output partly written: its contents are undefined.
    """
    threads = len(calls) if threads is None else min(threads, len(calls))
    if threads <= 1:
        for call in calls:
            call()
        return
    todo = collections.deque(calls)
    stop = []  # not empty once a call failed or this thread was interrupted

    def take():
        while not stop:
            try:
                call = todo.popleft()  # atomic: each call is taken once
            except IndexError:
                return
            try:
                call()
            except BaseException:
                stop.append(True)
                raise

    workers = _shared_workers(threads - 1)
    futures = []
    try:
        for _ in range(threads - 1):
            futures.append(workers.submit(take))
        take()
    except BaseException:
        stop.append(True)
        raise
    finally:
        # A worker that has not started finds nothing left: it is dropped.
        _wind_down(futures)
    for future in futures:
        if not future.cancelled() and future.exception() is not None:
            raise future.exception()


def _wind_down(futures):
    """Drop the calls not started and wait for the others, through
    interruptions; then raise the last interruption, if any."""
    interrupted = None
    while True:
        try:
            for future in futures:
                future.cancel()
            concurrent.futures.wait(futures)
            break
        except KeyboardInterrupt as e:
            interrupted = e
    if interrupted is not None:
        raise interrupted


class _Workers:
    """Threads taking (future, call) from one queue, for good."""

    def __init__(self):
        self._queue = queue.SimpleQueue()
        self._count = 0
        self._lock = threading.Lock()

    def grow(self, n):
        """Have at least `n` threads."""
        with self._lock:
            while self._count < n:
                # Daemon: a thread waiting for work must not hold up the
                # interpreter's exit; no call is running then.
                threading.Thread(target=self._serve, name="imagecube-%d" % self._count,
                                 daemon=True).start()
                self._count += 1

    def submit(self, call):
        future = concurrent.futures.Future()
        self._queue.put((future, call))
        return future

    def _serve(self):
        while True:
            future, call = self._queue.get()
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(call())
            except BaseException as e:
                future.set_exception(e)
            del future, call  # hold no arrays while waiting


_workers = None
_workers_lock = threading.Lock()


def _shared_workers(n):
    """The shared workers, at least `n` of them."""
    global _workers
    with _workers_lock:
        if _workers is None:
            _workers = _Workers()
        workers = _workers
    workers.grow(n)
    return workers


def _forget_workers():
    global _workers, _workers_lock
    _workers = None
    _workers_lock = threading.Lock()  # a thread of the parent may have held it


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_workers)
