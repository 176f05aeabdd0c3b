"""Print the CPU, of those this process may use, that was idlest over one
second: the one scripts/bench.sh and scripts/bench-dll.sh pin their
measurements to unless IC_BENCH_CPU names one."""
import os
import time


def idle_ticks():
    """Idle plus iowait ticks of every CPU, from /proc/stat."""
    ticks = {}
    with open("/proc/stat") as stat:
        for line in stat:
            f = line.split()
            if f[0].startswith("cpu") and f[0] != "cpu":
                ticks[int(f[0][3:])] = int(f[4]) + int(f[5])
    return ticks


if __name__ == "__main__":
    before = idle_ticks()
    time.sleep(1)
    after = idle_ticks()
    print(max(sorted(os.sched_getaffinity(0)),
              key=lambda c: after.get(c, 0) - before.get(c, 0)))
