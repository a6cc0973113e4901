#!/usr/bin/python3
"""`oru status` of many simulated units: wall time and CPU time (user + system) per run.

    status_bench.py --oru build/cli/oru --sim build/tools/oru-unit-sim/oru-unit-sim [--units 64] [--runs 10]

The units live on 127.81.0.1 and up (half 16-channel, half 24-channel); oru names them by address.
Run it inside a private network namespace (scripts/bench does), it only uses loopback anyway.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--oru", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--units", type=int, default=64)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    addresses = [f"127.81.0.{i}" for i in range(1, args.units + 1)]
    sim_args = [args.sim]
    for index, address in enumerate(addresses):
        sim_args += ["--unit", address, "--type", "2" if index % 2 == 0 else "4", "--name", f"Unit {index + 1}"]
    sim = subprocess.Popen(sim_args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in sim.stdout:
            if '"kind":"ready"' in line:
                break
        else:
            sys.exit("the simulator did not get ready")
        # Keep reading the simulator's event lines so its pipe never fills.
        import threading
        threading.Thread(target=lambda: [None for _ in sim.stdout], daemon=True).start()

        env = dict(os.environ, ORU_NO_LOCAL_NETWORKS="1")
        walls, cpus = [], []
        for _ in range(args.runs):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            started = time.monotonic()
            result = subprocess.run([args.oru, "status", "--json", *addresses], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            wall = time.monotonic() - started
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            if result.returncode != 0 or result.stdout.count("\n") != args.units:
                sys.exit(f"oru status failed ({result.returncode}): {result.stderr.strip()}")
            walls.append(wall)
            cpus.append((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))
        print(f"oru status of {args.units} units, {args.runs} runs")
        print(f"  wall  median {statistics.median(walls) * 1000:.0f} ms, max {max(walls) * 1000:.0f} ms")
        print(f"  cpu   median {statistics.median(cpus) * 1000:.0f} ms, max {max(cpus) * 1000:.0f} ms")
    finally:
        sim.terminate()
        sim.wait(timeout=10)


if __name__ == "__main__":
    main()
