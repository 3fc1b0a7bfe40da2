#!/usr/bin/env python3
"""Builds epochlist and its plain baseline, writes the one-year one-second epoch list with each,
and prints times and ratios: against the baseline to /dev/null, against dd into a new file, over
an existing list, and the peak resident memory of a one-day and a one-year list. With
--windows, it also times the Windows build (cmake --workflow --preset windows) under Wine, its
start included, beside the native build.

    python3 bench/compare.py [--runs N] [--build DIR] [--windows build-windows]
"""
import argparse
import filecmp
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--windows", help="a Windows build directory holding epochlist.exe")
    args = ap.parse_args()

    subprocess.run(["cmake", "-S", ROOT, "-B", args.build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DEPOCHLIST_BENCH=ON", "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build, "-j2"], check=True, stdout=subprocess.DEVNULL)
    tool = os.path.join(args.build, "epochlist")
    baseline = os.path.join(args.build, "bench", "epochlist_baseline")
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
