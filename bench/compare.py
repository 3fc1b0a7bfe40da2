#!/usr/bin/env python3
"""Builds epochlist and its plain baseline, writes the one-year one-second epoch list with each,
and prints times and ratios: against the baseline to /dev/null, against dd into a new file, over
an existing list, and the peak resident memory of a one-day and a one-year list. With
--windows, it also times the Windows build (cmake --workflow --preset windows) under Wine, its
start included, beside the native build.

With --paired, it times the lists people and scripts make most, a day at 30 s and a day at 6 h
(4 lines), whole processes in pairs with the plain loop, into a new file and over an existing
one, and the one-year list in pairs with dd writing the same bytes, into a new file and over an
existing one. The two runs of a pair follow each other, in turns first, so that load from
elsewhere falls on both alike; each pair gives one ratio, and a row takes pairs until the
median ratio is known to within about +-0.05 (its 95% confidence interval) or --max-pairs is
reached. It prints a Markdown table.

With --module --callgrind, it counts instead the instructions each function of the module and
of the conventional conversion executes per call, under valgrind's callgrind: a measure that
the load from elsewhere does not move.

With --module, it times the time module per call (bench/time_micro.cpp) beside the
conventional 1970-based conversion doing the same jobs, in rounds: each round runs every
benchmark once, in the opposite order from the round before, so that each pair's ratio is taken
from runs a moment apart; the median of the rounds' ratios is reported. With --against, each
round also runs another build of the same benchmarks (an earlier version of the module), and
the table gives this build's time over that one's.

    python3 bench/compare.py [--runs N] [--build DIR] [--windows build-windows]
    python3 bench/compare.py --paired [--min-pairs N] [--max-pairs N] [--year-pairs N] [--build DIR]
    python3 bench/compare.py --module [--rounds N] [--against OTHER/epochlist_time_bench] [--build DIR]
    python3 bench/compare.py --module --callgrind [--against OTHER/epochlist_time_bench] [--build DIR]
"""
import argparse
import filecmp
import json
import math
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
YEAR = ["20100101", "20101231", "0", "1"]
DAY = ["20100101", "20100101", "0", "1"]


def run(cmd):
    """Runs cmd with its output discarded; returns its wall time in seconds."""
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_kib(launcher, cmd):
    """Returns the peak resident set of cmd in KiB, measured by the small launcher."""
    out = subprocess.run([launcher, *cmd], check=True, capture_output=True, text=True).stdout
    return int(out.split()[0])


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def spawn(cmd):
    """Runs cmd with its output discarded; returns the wall time from its start to its end and
    the processor time it used, in seconds. posix_spawn and wait4 add less around the process
    than subprocess.run does."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawnp(cmd[0], cmd, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return elapsed, usage.ru_utime + usage.ru_stime


def median_interval(xs):
    """Returns the median of xs and its distribution-free 95% confidence interval, from the order
    statistics n/2 -+ 0.98 sqrt(n)."""
    s = sorted(xs)
    n = len(s)
    half = 0.98 * math.sqrt(n)
    lo = max(0, math.floor(n / 2 - half))
    hi = min(n - 1, math.ceil(n / 2 + half))
    return statistics.median(s), s[lo], s[hi]


def paired_row(tool, peer, target, fresh, min_pairs, max_pairs):
    """Times tool and peer (argument lists that write target) in pairs; with fresh, target is
    removed before every run, else it holds the list already. Returns both sides' wall times and
    the ratios tool / peer of the wall times and of the processor times, one per pair."""
    if not fresh:
        spawn(peer)
    t_tool, t_peer, ratios, cpu_ratios = [], [], [], []
    while len(ratios) < max_pairs:
        for _ in range(min(50, max_pairs - len(ratios))):
            pair = {}
            order = [("tool", tool), ("peer", peer)]
            if len(ratios) % 2 == 1:
                order.reverse()
            for name, cmd in order:
                if fresh:
                    remove(target)
                pair[name] = spawn(cmd)
            t_tool.append(pair["tool"][0])
            t_peer.append(pair["peer"][0])
            ratios.append(pair["tool"][0] / pair["peer"][0])
            # The kernel counts processor time in steps; a pair with a zero has no ratio.
            if pair["peer"][1] > 0:
                cpu_ratios.append(pair["tool"][1] / pair["peer"][1])
        med, lo, hi = median_interval(ratios)
        if len(ratios) >= min_pairs and hi - lo <= 0.1:
            break
    return t_tool, t_peer, ratios, cpu_ratios


def ms(seconds):
    return f"{seconds * 1000:.2f} ms" if seconds < 0.1 else f"{seconds:.3f} s"


def paired(args, tool, baseline):
    """The --paired table: see the top of this file."""
    work = os.path.join(args.build, "compare")
    os.makedirs(work, exist_ok=True)
    ours = os.path.join(work, "epochlist.txt")
    theirs = os.path.join(work, "peer.txt")
    rows = []
    load_before = os.getloadavg()
    for label, span in (("one day at 30 s (2,880 lines)", ["20101022", "20101022", "0", "30"]),
                        ("one day at 6 h (4 lines)", ["20101022", "20101022", "0", "21600"])):
        remove(ours)
        remove(theirs)
        spawn([tool, *span, ours])
        spawn([baseline, *span, theirs])
        if not filecmp.cmp(ours, theirs, shallow=False):
            sys.exit(f"{label}: the lists differ")
        for fresh, into in ((True, "a new file"), (False, "an existing list")):
            remove(ours)
            remove(theirs)
            # Both write the same path, so that both meet the same directory and the same old file.
            result = paired_row([tool, *span, ours], [baseline, *span, ours], ours, fresh,
                                args.min_pairs, args.max_pairs)
            rows.append((label, into, "plain loop", *result))
    if args.year_pairs > 0:
        reference = os.path.join(work, "reference.txt")
        remove(reference)
        spawn([baseline, *YEAR, reference])
        spawn([tool, *YEAR, ours])
        if not filecmp.cmp(ours, reference, shallow=False):
            sys.exit("one year: the lists differ")
        for fresh, into in ((True, "a new file"), (False, "an existing list")):
            remove(ours)
            result = paired_row([tool, *YEAR, ours], ["dd", f"if={reference}", f"of={ours}", "bs=1M"], ours,
                                fresh, args.year_pairs, args.year_pairs)
            rows.append(("one year at 1 s (31,536,000 lines)", into, "dd bs=1M", *result))
        remove(reference)
    load_after = os.getloadavg()
    remove(ours)
    remove(theirs)

    print("| list | into | epochlist | peer | peer's time | ratio (95% CI) | processor time ratio | pairs |")
    print("|---|---|---|---|---|---|---|---|")
    worst = 0.0
    for label, into, peer, t_tool, t_peer, ratios, cpu_ratios in rows:
        med, lo, hi = median_interval(ratios)
        worst = max(worst, med)
        cpu = f"{statistics.median(cpu_ratios):.2f}" if cpu_ratios else "-"
        print(f"| {label} | {into} | {ms(statistics.median(t_tool))} | {peer} | {ms(statistics.median(t_peer))} "
              f"| {med:.2f} ({lo:.2f} to {hi:.2f}) | {cpu} | {len(ratios)} |")
    print()
    print("Times are medians of whole processes, from start to end; the ratios are medians of the pairs'")
    print("ratios, epochlist / peer, want <= 1.2. The processor time (user and system) moves less with")
    print("the load from elsewhere than the time from start to end does.")
    print(f"load average (1, 5, 15 min) before: {' '.join(f'{x:.2f}' for x in load_before)}, "
          f"after: {' '.join(f'{x:.2f}' for x in load_after)}; {os.cpu_count()} CPUs")
    return 0 if worst <= 1.2 else 1


# The compound uses: the module's benchmark beside the conventional one doing the same job.
MODULE_PAIRS = [
    ("a date to GPS week and seconds of week", "module/date_to_gps_week", "conventional/date_to_gps_week"),
    ("a step of 30 s, then the date and seconds of week", "module/step_and_read/30",
     "conventional/step_and_read/30"),
    ("a step of 1 day + 17 s, then the same", "module/step_and_read/86417", "conventional/step_and_read/86417"),
    ("a step of 3 days + 17 s, then the same", "module/step_and_read/259217",
     "conventional/step_and_read/259217"),
]
YARDSTICK = "conventional/epoch_to_time"
STEPS = [30, -30, 86417, -86417, 259217, -259217, 20000000]  # the Increase_Clock benchmarks


def module_round(binary, reversed_order, min_time):
    """Runs every benchmark of binary once; returns {name: processor ns per call}."""
    cmd = [binary, "--benchmark_format=json", f"--benchmark_min_time={min_time}"]
    if reversed_order:
        cmd.append("--reversed")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["cpu_time"] for b in json.loads(out)["benchmarks"]}


def table_head(*columns):
    """Prints the head of a Markdown table of these columns."""
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))


def instructions_per_call(binary, only=None):
    """Runs binary's module benchmarks (those matching the regular expression only) under
    callgrind; returns {function: instructions per call} for the functions of the time module
    and of the conventional conversion, their callees included."""
    out = os.path.join(os.path.dirname(os.path.abspath(binary)), "callgrind.out")
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--compress-strings=no",
           "--compress-pos=no", binary, "--benchmark_min_time=0.02"]
    if only:
        cmd.append(f"--benchmark_filter={only}")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    calls, cost = {}, {}
    callee, pending = None, None
    with open(out) as f:
        for line in f:
            if line.startswith("cfn="):
                callee = line[4:].strip()
            elif line.startswith("calls="):
                pending = (callee, int(line.split()[0][6:]))
            elif pending and line[:1].isdigit():
                name, n = pending
                calls[name] = calls.get(name, 0) + n
                cost[name] = cost.get(name, 0) + int(line.split()[1])
                pending = None
    os.remove(out)
    names = ("Time_init", "Set_yyyy_mm_dd", "Week_culc", "yyyymmdd_to_Julius", "Date2ddd", "Date2GPSweek",
             "Count_to_Clock", "Clock_to_Count", "Is_real_date", "Increase_Clock", "conventional_")
    return {n: cost[n] / calls[n] for n in calls
            if calls[n] > 0 and any(n == k or (k.endswith("_") and n.startswith(k)) for k in names)}


def module_callgrind(args):
    """--module --callgrind: see the top of this file."""
    binary = os.path.join(args.build, "bench", "epochlist_time_bench")
    ours = instructions_per_call(binary)
    other = instructions_per_call(args.against) if args.against else {}
    against = ["the other build's"] if args.against else []
    table_head("function", "instructions per call", *against)
    for name in sorted(ours, key=lambda n: (n.startswith("conventional"), n)):
        row = f"| {name} | {ours[name]:.1f} |"
        if args.against:
            row += f" {other[name]:.1f} |" if name in other else " - |"
        print(row)
    print()
    table_head("Increase_Clock, step of", "instructions per call", *against)
    for step in STEPS:
        only = f"^module/Increase_Clock/{step}$"
        row = f"| {step} s | {instructions_per_call(binary, only)['Increase_Clock']:.1f} |"
        if args.against:
            row += f" {instructions_per_call(args.against, only)['Increase_Clock']:.1f} |"
        print(row)
    print()
    print("Callees included; the first table's Increase_Clock is the mean over every step the benchmarks make.")
    return 0


def module(args):
    """The --module table: see the top of this file."""
    binary = os.path.join(args.build, "bench", "epochlist_time_bench")
    rounds = []  # (this build's times, the other build's times or None)
    load_before = os.getloadavg()
    for r in range(args.rounds):
        ours = module_round(binary, r % 2 == 1, args.min_time)
        other = module_round(args.against, r % 2 == 0, args.min_time) if args.against else None
        rounds.append((ours, other))
    load_after = os.getloadavg()

    table_head("use", "module", "conventional", "ratio (95% CI)")
    worst = 0.0
    for label, mine, theirs in MODULE_PAIRS:
        rs = [o[mine] / o[theirs] for o, _ in rounds]
        med, lo, hi = median_interval(rs)
        worst = max(worst, med)
        print(f"| {label} | {statistics.median(o[mine] for o, _ in rounds):.2f} ns "
              f"| {statistics.median(o[theirs] for o, _ in rounds):.2f} ns | {med:.2f} ({lo:.2f} to {hi:.2f}) |")
    print()
    table_head("benchmark", "ns per call", "over the conventional date to seconds (95% CI)",
               *(["over the other build (95% CI)"] if args.against else []))
    slower = []
    for name in rounds[0][0]:
        if not name.startswith("module/"):
            continue
        med, lo, hi = median_interval([o[name] / o[YARDSTICK] for o, _ in rounds])
        row = f"| {name[len('module/'):]} | {statistics.median(o[name] for o, _ in rounds):.2f} | {med:.2f} ({lo:.2f} to {hi:.2f}) |"
        if args.against and name in rounds[0][1]:
            amed, alo, ahi = median_interval([o[name] / x[name] for o, x in rounds])
            row += f" {amed:.2f} ({alo:.2f} to {ahi:.2f}) |"
            if alo > 1.0:
                slower.append(name)
        print(row)
    print()
    print(f"{args.rounds} rounds; processor time per call, medians; the conventional date to seconds "
          f"({YARDSTICK}) took {statistics.median(o[YARDSTICK] for o, _ in rounds):.2f} ns.")
    print(f"load average (1, 5, 15 min) before: {' '.join(f'{x:.2f}' for x in load_before)}, "
          f"after: {' '.join(f'{x:.2f}' for x in load_after)}; {os.cpu_count()} CPUs")
    if slower:
        print(f"slower than the other build, the whole interval above 1: {', '.join(slower)}")
    print(f"compound uses: worst ratio {worst:.2f}; want <= 1.0")
    return 0 if worst <= 1.0 and not slower else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--windows", help="a Windows build directory holding epochlist.exe")
    ap.add_argument("--paired", action="store_true", help="time the small lists in pairs with their peers")
    ap.add_argument("--min-pairs", type=int, default=100)
    ap.add_argument("--max-pairs", type=int, default=1000)
    ap.add_argument("--year-pairs", type=int, default=11, help="pairs for the one-year list; 0 leaves it out")
    ap.add_argument("--module", action="store_true", help="time the time module beside the conventional conversion")
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--min-time", type=float, default=0.05, help="seconds per benchmark and round, for --module")
    ap.add_argument("--against", help="another build's epochlist_time_bench, for --module")
    ap.add_argument("--callgrind", action="store_true", help="with --module, count instructions under callgrind")
    args = ap.parse_args()

    subprocess.run(["cmake", "-S", ROOT, "-B", args.build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DEPOCHLIST_BENCH=ON", "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build, "-j2"], check=True, stdout=subprocess.DEVNULL)
    tool = os.path.join(args.build, "epochlist")
    baseline = os.path.join(args.build, "bench", "epochlist_baseline")
    if args.module:
        return module_callgrind(args) if args.callgrind else module(args)
    if args.paired:
        return paired(args, tool, baseline)
    launcher = os.path.join(args.build, "bench", "peak_rss")
    work = os.path.join(args.build, "compare")
    os.makedirs(work, exist_ok=True)
    reference = os.path.join(work, "reference.txt")
    fresh = os.path.join(work, "fresh.txt")

    remove(reference)
    run([baseline, *YEAR, reference])
    lines = sum(1 for _ in open(reference, "rb"))
    size = os.path.getsize(reference)

    t = {"baseline /dev/null": [], "epochlist /dev/null": [], "dd new file": [], "epochlist new file": [],
         "epochlist over a list": [], "dd over a list": []}
    if args.windows:
        exe = os.path.join(os.path.abspath(args.windows), "epochlist.exe")
        wine = ["env", f"WINEPREFIX={os.path.abspath(args.windows)}/wine-prefix", "WINEDEBUG=-all", "wine"]
        # Wine's server stays up between runs, as Windows itself would be; each run still starts
        # a Wine process and loads the program.
        subprocess.run([*wine[:-1], "wineserver", "-p"], check=True)
        subprocess.run([*wine, exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t["wine epochlist.exe new file"] = []
    rss = {"day": [], "year": []}
    for _ in range(args.runs):
        t["baseline /dev/null"].append(run([baseline, *YEAR, "/dev/null"]))
        t["epochlist /dev/null"].append(run([tool, *YEAR, "/dev/null"]))
        remove(fresh)
        t["dd new file"].append(run(["dd", f"if={reference}", f"of={fresh}", "bs=1M"]))
        remove(fresh)
        t["epochlist new file"].append(run([tool, *YEAR, fresh]))
        t["epochlist over a list"].append(run([tool, *YEAR, fresh]))
        t["dd over a list"].append(run(["dd", f"if={reference}", f"of={fresh}", "bs=1M"]))
        if args.windows:
            remove(fresh)
            t["wine epochlist.exe new file"].append(run([*wine, exe, *YEAR, "Z:" + fresh]))
    rss["year"].append(peak_kib(launcher, [tool, *YEAR, "/dev/null"]))
    rss["day"].append(peak_kib(launcher, [tool, *DAY, "/dev/null"]))
    if args.windows:
        subprocess.run([*wine[:-1], "wineserver", "-k"])
        # The same lines with CR LF.
        crlf_ok = os.path.getsize(fresh) == size + lines
        remove(fresh)
        run([tool, *YEAR, fresh])
    identical = filecmp.cmp(reference, fresh, shallow=False)
    remove(fresh)
    remove(reference)

    print(f"list: epochlist {' '.join(YEAR)}: {lines} lines, {size} bytes; {args.runs} runs each")
    print(f"{'':24}{'min s':>10}{'median s':>10}")
    for name, xs in t.items():
        print(f"{name:24}{min(xs):10.3f}{statistics.median(xs):10.3f}")
    speedup = min(t["baseline /dev/null"]) / min(t["epochlist /dev/null"])
    speedup_med = statistics.median(t["baseline /dev/null"]) / statistics.median(t["epochlist /dev/null"])
    vs_dd = min(t["epochlist new file"]) / min(t["dd new file"])
    vs_dd_med = statistics.median(t["epochlist new file"]) / statistics.median(t["dd new file"])
    print(f"speed-up over the baseline to /dev/null: {speedup:.1f}x (min), {speedup_med:.1f}x (median); want >= 10")
    print(f"new file, epochlist / dd bs=1M: {vs_dd:.2f} (min), {vs_dd_med:.2f} (median); want <= 2.5")
    vs_dd_over = min(t["epochlist over a list"]) / min(t["dd over a list"])
    print(f"over an existing list, epochlist / dd bs=1M: {vs_dd_over:.2f} (min)")
    print(f"peak RSS: one day {max(rss['day']) / 1024:.1f} MiB, one year {max(rss['year']) / 1024:.1f} MiB; want <= 8")
    if args.windows:
        vs_native = min(t["wine epochlist.exe new file"]) / min(t["epochlist new file"])
        vs_native_med = statistics.median(t["wine epochlist.exe new file"]) / statistics.median(t["epochlist new file"])
        print(f"new file, Windows build under Wine / native: {vs_native:.2f} (min), {vs_native_med:.2f} (median); want <= 4")
        print(f"Windows output is the list with CR LF: {'yes' if crlf_ok else 'NO'}")
        identical = identical and crlf_ok
    print(f"output identical to the baseline's: {'yes' if identical else 'NO'}")
    return 0 if identical else 1


if __name__ == "__main__":
    sys.exit(main())
