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


def load_paired(results):
    """The paired runs by name: the median ratio, its quartiles and the two
    median processor times in ms (the first command's, the gateway's)."""
    paired = {}
    for line in open(f"{results}/paired.txt"):
        name, *figures = line.split()
        median, q1, q3, before, after = map(float, figures)
        paired[name] = (median, q1, q3, before / 1e3, after / 1e3)
    return paired


def print_paired(paired, other):
    """What the paired runs measured beside their ratios."""
    for name, (_, q1, q3, before, after) in paired.items():
        print(f"  paired {name}: quartiles {q1:.3f} to {q3:.3f}; "
              f"{other} {before:.2f} ms, gateway {after:.2f} ms (median processor time)")


def print_checks(checks):
    """Each check: a label, the figure and the most it may be, met or not."""
    for label, value, limit in checks:
        shown = f"{value} KiB" if isinstance(value, int) else f"{value:.3f}"
        print(f"{label:<46}{shown:>12}   target {limit:<6} {'met' if value <= limit else 'NOT MET'}")
