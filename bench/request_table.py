"""The figures of a request run (bench/request_runs.sh): hyperfine's means
and the peak sizes, and the table that prints them beside the gateway's."""
import json


def load(results):
    times = {}
    for size in ("10k", "64m"):
        for r in json.load(open(f"{results}/{size}.json"))["results"]:
            times[r["command"]] = (r["mean"], r["stddev"])
    peak = {}
    for line in open(f"{results}/peak.txt"):
        tool, size, kib = line.split()
        peak[f"{tool} {size}"] = int(kib)
    return times, peak


def print_table(title, tools, times, peak):
    print(f"{title:<14}{'mean':>12}{'± σ':>10}{'gateway / it':>14}{'peak RSS':>12}")
    for size in ("10k", "64m"):
        gateway = times[f"gateway {size}"][0]
        for tool in tools:
            name = f"{tool} {size}"
            mean, sd = times[name]
            print(f"{name:<14}{mean * 1e3:>10.3f}ms{sd * 1e3:>8.3f}ms{gateway / mean:>14.2f}{peak[name]:>9} KiB")
