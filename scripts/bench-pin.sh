# Sourced by the benchmark scripts: one CPU for every measurement, when
# taskset is there, by default the one of those this process may use that
# was idlest over the last second (IC_BENCH_CPU picks another).  Sets pin
# (a command prefix), cpu and load (the load average at the start).
pin=""
cpu=none
if command -v taskset >/dev/null 2>&1; then
  cpu=${IC_BENCH_CPU:-$(/usr/bin/python3 "$root/bench/idle_cpu.py")}
  pin="taskset -c $cpu"
fi
load=$(cut -d' ' -f1-3 /proc/loadavg)
