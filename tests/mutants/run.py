#!/usr/bin/env python3
"""Mutation run: does each source mutant of the module fail the tests?

    tests/mutants/run.py TABLE.json [--workers N] [--jobs J] [--only NAME ...]

TABLE.json is a list of {"name", "file", "old", "new"} objects ("old" is text
found exactly once in "file"; "equivalent": "reason" marks a mutant that cannot
change behaviour). Each mutant is judged twice:

  host   the host build compiled from the mutated sources, its test binaries
         run to the first failure;
  image  the firmware image compiled from the mutated sources, the emulator's
         differential tests run against it by a host build of the unmutated
         sources.

Code built only into the image (platform/x86/, spi/ReadyWait.cpp) is the image
suite's alone. The emulator serves some primitives at their entries, so with
its hooks on the image never runs their code: a mutant of a file holding one
that the image suite misses is run once more against the differential tests
with the hooks off (FLASHPEIM_EMU_ENTRY_HOOKS=0), where the image's own loops
run. A mutant neither suite catches is a survivor; the run fails on any survivor
not marked equivalent, on an equivalent one that is caught (its reason is
wrong), on a mutant that does not build, and on a table entry whose "old" text
is not found exactly once.

Each worker keeps one scratch copy of the sources with two configured build
trees (host, image) under --scratch (default build-mutants/ in the source
tree), reused from run to run: a mutant costs an incremental rebuild of what
includes the changed file. One further tree, built once from the unmutated
sources, holds the emulator tests; it finds the image through /proc/self/cwd,
so each worker runs it in its own image tree.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
# Folders a mutant may touch, and the code built only into the image.
MODULE_DIRS = ("include", "platform", "spi", "identify", "access", "module")
IMAGE_ONLY = ("platform/x86/", "spi/ReadyWait.cpp")
# Files holding the primitives the emulator serves at their entries (the
# counter spin, the window read, the ready wait: emu/Emulator.cpp, AddHooks).
HOOK_SERVED = ("platform/x86/Primitives.cpp", "spi/ReadyWait.cpp")
HOOKS_OFF_FILTER = "--gtest_filter=*Differential*"
# What the scratch copies leave out: build trees and version control.
SKIP_TOP = {".git", ".cache"}
IMAGE_NAME = "FlashPeim.efi"
# The test binaries of the image suite; the host suite is every other one.
IMAGE_SUITE = {"emu_tests", "emu_missing_library_tests"}
# Left out of the host suite as well: the boot fuzz target's replay damages
# the image it finds where the emulator tests find theirs, which a host tree
# run from its own directory does not have.
NOT_HOST_SUITE = IMAGE_SUITE | {"fuzz_pe32"}
# The emulator tests read the image through this path; each run's working
# directory is the image tree of the worker that runs it.
IMAGE_VIA_CWD = "/proc/self/cwd/" + IMAGE_NAME
HOST_FLAGS = [
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
    "-DFLASHPEIM_PGO_TOOLS=OFF",
    "-DFLASHPEIM_LTO_TOOLS=OFF",
    "-DFLASHPEIM_BENCH=OFF",
    # Tests are listed when they are run, not after every relink.
    "-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST",
]


def log(message):
    print(message, file=sys.stderr, flush=True)


def run_checked(cmd, cwd=None, quiet=True):
    result = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.exit(f"mutants: {' '.join(map(str, cmd))} failed:\n{result.stdout[-4000:]}")
    return result.stdout


def sync_tree(src, dst):
    """Copy src to dst, writing only files whose content differs (so the build
    trees behind dst rebuild only what changed), and remove what src lost."""
    dst.mkdir(parents=True, exist_ok=True)
    for root, dirs, files in os.walk(src):
        rel = Path(root).relative_to(src)
        if rel == Path("."):
            dirs[:] = [d for d in dirs if d not in SKIP_TOP and not d.startswith("build")]
        else:
            dirs[:] = [d for d in dirs if d != "__pycache__"]
        out = dst / rel
        out.mkdir(exist_ok=True)
        wanted = set(files) | set(dirs)
        for name in os.listdir(out):
            if name not in wanted and not (rel == Path(".") and name.startswith("build")):
                path = out / name
                shutil.rmtree(path) if path.is_dir() and not path.is_symlink() else path.unlink()
        for name in files:
            s, d = Path(root) / name, out / name
            if s.is_symlink():
                continue
            data = s.read_bytes()
            if not d.exists() or d.read_bytes() != data:
                d.write_bytes(data)
                shutil.copymode(s, d)


class Suite:
    """Test commands run side by side, stopped at the first failure."""

    def __init__(self, commands, jobs, root=None):
        self.commands = commands  # [(label, argv, cwd, env, timeout)]
        self.jobs = jobs
        self.root = root  # the build tree the commands are in

    def moved(self, old, new):
        """The same suite in the build tree new, a copy of the tree old."""
        def move(text):
            return str(new) + text[len(str(old)):] if text.startswith(str(old)) else text

        return Suite([[label, [move(a) for a in argv], move(cwd), env, timeout]
                      for label, argv, cwd, env, timeout in self.commands], self.jobs, new)
        self.host_targets = ["all"]  # narrowed to the host suite's binaries once known

    def run(self, cwd_override=None):
        """Returns (caught, what): what names the first failing test, or
        'timeout', or '' when every command passed."""
        lock = threading.Lock()
        state = {"failed": None, "procs": set()}

        def one(command):
            label, argv, cwd, env, timeout = command
            with lock:
                if state["failed"]:
                    return
                proc = subprocess.Popen(argv, cwd=cwd_override or cwd, env=env, text=True,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
                state["procs"].add(proc)
                STARTED.add(proc)
            try:
                out, _ = proc.communicate(timeout=timeout)
                what = None if proc.returncode == 0 else first_failure(out, label, proc.returncode)
            except subprocess.TimeoutExpired:
                stop(proc)
                proc.communicate()
                what = f"{label}: timeout after {timeout:.0f} s"
            with lock:
                state["procs"].discard(proc)
                STARTED.discard(proc)
                if what and not state["failed"]:
                    state["failed"] = what
                    for other in state["procs"]:
                        stop(other)

        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            list(pool.map(one, self.commands))
        return (state["failed"] is not None, state["failed"] or "")


# Every test process running, so that an interrupted run stops them too.
STARTED = set()


def stop_all(signum, _frame):
    for proc in list(STARTED):
        stop(proc)
    print(f"mutants: stopped by signal {signum}; the scratch sources may hold a mutant, and the "
          "next run copies them afresh", file=sys.stderr, flush=True)
    os._exit(128 + signum)  # the worker threads end with the process


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # the group this run started for it
    except ProcessLookupError:
        pass


def first_failure(output, label, code):
    for line in output.splitlines():
        if line.startswith("[  FAILED  ]") and "listed below" not in line:
            return line[len("[  FAILED  ]"):].strip().split(", where")[0].split(" (")[0]
    if code < 0:
        return f"{label}: signal {-code}"
    return f"{label}: exit {code}"


def gtest_commands(build, exclude, cases_per_shard, default_timeout=600):
    """One command per test executable (or per plain test) that ctest knows in
    build, except those whose executable name is in exclude."""
    info = json.loads(run_checked(["ctest", "--show-only=json-v1"], cwd=build))
    commands, seen, counts = [], set(), {}
    for test in info.get("tests", []):
        argv = test.get("command")
        if not argv:
            continue
        exe = Path(argv[0]).name
        if exe in exclude:
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        cwd = props.get("WORKING_DIRECTORY", str(build))
        env = dict(os.environ)
        for item in props.get("ENVIRONMENT", []):
            key, _, value = item.partition("=")
            env[key] = value
        is_gtest = any(a.startswith("--gtest_filter=") for a in argv[1:])
        if is_gtest:
            counts[exe] = counts.get(exe, 0) + 1
            if exe in seen:
                continue
            seen.add(exe)
            cmd = [argv[0], "--gtest_fail_fast", "--gtest_brief=1"]
            label = exe
        else:
            cmd = argv
            label = test["name"]
        commands.append([label, cmd, cwd, env, default_timeout])
    # A binary of many cases is split into shards of about cases_per_shard,
    # which the worker's processes share out.
    out = []
    for command in commands:
        cases = counts.get(command[0], 0)
        out += shard(command, -(-cases // cases_per_shard)) if cases > cases_per_shard else [command]
    return out


def shard(command, count):
    label, argv, cwd, env, timeout = command
    out = []
    for index in range(count):
        e = dict(env, GTEST_TOTAL_SHARDS=str(count), GTEST_SHARD_INDEX=str(index))
        out.append([f"{label}#{index}", argv, cwd, e, timeout])
    return out


def time_healthy_run(suite, cwd_override=None):
    """Run suite on unmutated sources, and set each command's timeout from it."""
    def one(command):
        t0 = time.monotonic()
        caught, what = Suite([command], 1).run(cwd_override)
        return command, caught, what, time.monotonic() - t0

    seconds = {}
    with concurrent.futures.ThreadPoolExecutor(suite.jobs) as pool:
        for command, caught, what, took in pool.map(one, suite.commands):
            if caught:
                sys.exit(f"mutants: the unmutated sources fail: {what}")
            seconds[command[0]] = took
            # A mutant that makes a loop endless shows as a timeout: five times
            # the healthy run, and never under a minute.
            command[4] = max(60.0, 5 * took)
    # The longest first, so a worker's last command does not start late.
    suite.commands.sort(key=lambda c: -seconds[c[0]])
    return seconds


class Worker:
    def __init__(self, root, index, jobs):
        self.dir = root / f"w{index}"
        self.src = self.dir / "src"
        self.host = self.dir / "host"
        self.image = self.dir / "image"
        self.jobs = jobs
        self.host_targets = ["all"]  # narrowed to the host suite's binaries once known

    def prepare(self):
        sync_tree(SOURCE, self.src)
        if not (self.host / "build.ninja").exists():
            # A prebuilt image path keeps the image's own sub-build out of
            # this tree; its emulator tests are not built or run here.
            run_checked(["cmake", "-S", self.src, "-B", self.host, "-G", "Ninja", *HOST_FLAGS,
                         f"-DFLASHPEIM_PE32_IMAGE={IMAGE_VIA_CWD}"])
        if not (self.image / "build.ninja").exists():
            run_checked(["cmake", "-S", self.src, "-B", self.image, "-G", "Ninja",
                         f"-DCMAKE_TOOLCHAIN_FILE={self.src}/cmake/i686-pe32.cmake",
                         "-DFLASHPEIM_PE32=ON", "-DCMAKE_BUILD_TYPE=MinSizeRel"])
        for build, target in ((self.host, "all"), (self.image, IMAGE_NAME)):
            ok, out = self.build(build, target)
            if not ok:
                sys.exit(f"mutants: the unmutated sources do not build in {build}:\n{out[-4000:]}")

    def build(self, build, *targets):
        result = subprocess.run(["ninja", "-C", build, f"-j{self.jobs}", *targets],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return result.returncode == 0, result.stdout


def judge(worker, mutant, host_suite, image_suite, unhooked_suite):
    start = time.monotonic()
    path = worker.src / mutant["file"]
    original = path.read_bytes()
    text = original.decode()
    mutated = text.replace(mutant["old"], mutant["new"], 1)
    image_only = mutant["file"].startswith(IMAGE_ONLY)
    row = {"name": mutant["name"], "file": mutant["file"], "host": "n/a", "image": "",
           "failure": "", "equivalent": mutant.get("equivalent", "")}
    try:
        path.write_text(mutated)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            image_build = pool.submit(worker.build, worker.image, IMAGE_NAME)
            if not image_only:
                ok, out = worker.build(worker.host, *worker.host_targets)
                if not ok:
                    row["host"] = "no build"
                    row["failure"] = build_error(out)
                else:
                    caught, what = host_suite.moved(host_suite.root, worker.host).run()
                    row["host"] = "caught" if caught else "-"
                    row["failure"] = what
            ok, out = image_build.result()
            if not ok:
                row["image"] = "no build"
                row["failure"] = row["failure"] or build_error(out)
            else:
                # The emulator serves three routines at their entry (the
                # counter spin, the window read, the ready wait); the suite's
                # own EntryHooksTest runs them as the image's code, which
                # catches most of their mutants, and the differential tests
                # with the hooks off catch the rest (a bound that only a
                # part that never gets ready reaches).
                caught, what = image_suite.run(cwd_override=str(worker.image))
                if not caught and unhooked_suite and mutant["file"].startswith(HOOK_SERVED):
                    caught, what = unhooked_suite.run(cwd_override=str(worker.image))
                row["image"] = "caught" if caught else "-"
                row["failure"] = row["failure"] or what
    finally:
        path.write_bytes(original)  # the next build compiles it back
    row["seconds"] = time.monotonic() - start
    return row


def build_error(output):
    errors = [line for line in output.splitlines() if ": error:" in line or "error:" in line[:8]]
    return (errors or ["build failed"])[0].strip()


def load_table(table_path):
    table = json.loads(Path(table_path).read_text())
    problems, names = [], set()
    for i, m in enumerate(table):
        where = f"entry {i} ({m.get('name', '?')})"
        for key in ("name", "file", "old", "new"):
            if not isinstance(m.get(key), str):
                problems.append(f"{where}: no string '{key}'")
        if problems:
            continue
        if m["name"] in names:
            problems.append(f"{where}: the name is used twice")
        names.add(m["name"])
        if not m["file"].startswith(tuple(d + "/" for d in MODULE_DIRS)):
            problems.append(f"{where}: {m['file']} is not in a module folder")
            continue
        path = SOURCE / m["file"]
        if not path.is_file():
            problems.append(f"{where}: no file {m['file']}")
            continue
        count = path.read_text().count(m["old"])
        if count != 1:
            problems.append(f"{where}: 'old' found {count} times in {m['file']}")
        if m["old"] == m["new"]:
            problems.append(f"{where}: 'new' equals 'old'")
    if problems:
        sys.exit("mutants: the table has problems:\n  " + "\n  ".join(problems))
    return table


def verdict(row):
    caught = "caught" in (row["host"], row["image"])
    broken = "no build" in (row["host"], row["image"])
    if broken:
        return "does not build"
    if row["equivalent"]:
        return "equivalent but caught" if caught else "equivalent"
    return "" if caught else "SURVIVED"


def print_table(rows, out):
    widths = [max(len("mutant"), *(len(r["name"]) for r in rows)), 6, 6, 7]
    head = f"{'mutant':<{widths[0]}}  {'host':<6}  {'image':<6}  {'time s':>7}  verdict / first failure"
    print(head, file=out)
    print("-" * len(head), file=out)
    for r in rows:
        note = verdict(r)
        if note == "equivalent":
            detail = f"equivalent: {r['equivalent']}"
        else:
            detail = f"{note}  {r['failure']}".strip()
        print(f"{r['name']:<{widths[0]}}  {r['host']:<6}  {r['image']:<6}  {r['seconds']:>7.1f}  {detail}",
              file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("table")
    parser.add_argument("--workers", type=int, default=4, help="mutants judged at once (default 4)")
    parser.add_argument("--jobs", type=int, default=4,
                        help="build jobs and test processes per worker (default 4)")
    parser.add_argument("--image-shards", type=int, default=3,
                        help="processes the emulator tests are split over (default 3)")
    parser.add_argument("--cases-per-shard", type=int, default=100,
                        help="host test cases per process (default 100)")
    parser.add_argument("--scratch", default=str(SOURCE / "build-mutants"),
                        help="where the scratch trees live (default build-mutants/)")
    parser.add_argument("--only", nargs="*", help="judge only the mutants of these names")
    parser.add_argument("--json", help="write every row, with its figures, to this file")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, stop_all)
    signal.signal(signal.SIGINT, stop_all)
    began = time.monotonic()
    table = load_table(args.table)
    if args.only:
        unknown = set(args.only) - {m["name"] for m in table}
        if unknown:
            sys.exit(f"mutants: no such mutant: {', '.join(sorted(unknown))}")
        table = [m for m in table if m["name"] in args.only]
    root = Path(args.scratch).resolve()
    workers = [Worker(root, i, args.jobs) for i in range(max(1, min(args.workers, len(table))))]

    # The emulator tests, built once from unmutated sources.
    clean = Worker(root, "clean", max(args.jobs, 8))
    sync_tree(SOURCE, clean.src)
    if not (clean.host / "build.ninja").exists():
        run_checked(["cmake", "-S", clean.src, "-B", clean.host, "-G", "Ninja", *HOST_FLAGS,
                     f"-DFLASHPEIM_PE32_IMAGE={IMAGE_VIA_CWD}"])
    log(f"mutants: preparing {len(workers)} worker trees and the emulator tests in {root}")
    with concurrent.futures.ThreadPoolExecutor(len(workers) + 1) as pool:
        jobs = [pool.submit(w.prepare) for w in workers]
        jobs.append(pool.submit(lambda: clean.build(clean.host, "emu_tests")))
        for job in jobs:
            result = job.result()
            if isinstance(result, tuple) and not result[0]:
                sys.exit(f"mutants: the emulator tests do not build:\n{result[1][-4000:]}")

    host_suite = Suite(gtest_commands(workers[0].host, NOT_HOST_SUITE, args.cases_per_shard),
                       args.jobs, workers[0].host)
    targets = sorted({Path(c[1][0]).name for c in host_suite.commands})
    for w in workers:
        w.host_targets = targets
    emu = [c for c in gtest_commands(clean.host, set(), 10**9) if c[0] == "emu_tests"]
    if not emu:
        sys.exit("mutants: the unmutated tree has no emu_tests (no unicorn or clang?)")
    image_suite = Suite(shard(emu[0], args.image_shards), args.image_shards)
    unhooked_suite = None
    if any(m["file"].startswith(HOOK_SERVED) for m in table):
        label, argv, cwd, env, timeout = emu[0]
        unhooked = [label + "-hooks-off", argv + [HOOKS_OFF_FILTER], cwd,
                    dict(env, FLASHPEIM_EMU_ENTRY_HOOKS="0"), timeout]
        unhooked_suite = Suite(shard(unhooked, args.image_shards), args.image_shards)
    log("mutants: checking that the unmutated sources pass both suites")
    base_host = time_healthy_run(host_suite)
    base_image = time_healthy_run(image_suite, cwd_override=str(workers[0].image))
    if unhooked_suite:
        base_image.update(time_healthy_run(unhooked_suite, cwd_override=str(workers[0].image)))
    log(f"mutants: healthy run: host {sum(base_host.values()):.1f} s over {len(base_host)} processes "
        f"(longest {max(base_host, key=base_host.get)} {max(base_host.values()):.1f} s), "
        f"image {sum(base_image.values()):.1f} s over {len(base_image)}")
    prepared = time.monotonic() - began

    rows, pending = [], list(table)
    lock = threading.Lock()

    def work(worker):
        while True:
            with lock:
                if not pending:
                    return
                mutant = pending.pop(0)
            row = judge(worker, mutant, host_suite, image_suite, unhooked_suite)
            with lock:
                rows.append(row)
                log(f"mutants: [{len(rows)}/{len(table)}] {row['name']}: host {row['host']}, "
                    f"image {row['image']}, {row['seconds']:.1f} s {verdict(row)}")

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(work, workers))
    for w in workers:  # leave each tree built from unmutated sources
        w.build(w.host, *w.host_targets)
        w.build(w.image, IMAGE_NAME)

    order = {m["name"]: i for i, m in enumerate(table)}
    rows.sort(key=lambda r: order[r["name"]])
    print_table(rows, sys.stdout)
    total = time.monotonic() - began
    counts = {
        "mutants": len(rows),
        "caught_host": sum(r["host"] == "caught" for r in rows),
        "caught_image": sum(r["image"] == "caught" for r in rows),
        "caught_image_only": sum(r["image"] == "caught" and r["host"] != "caught" for r in rows),
        "equivalent": sum(verdict(r) == "equivalent" for r in rows),
        "survivors": [r["name"] for r in rows if verdict(r) == "SURVIVED"],
        "bad": [r["name"] for r in rows if verdict(r) in ("does not build", "equivalent but caught")],
        "workers": len(workers),
        "jobs": args.jobs,
        "prepare_seconds": round(prepared, 1),
        "total_seconds": round(total, 1),
        "load_average": os.getloadavg(),
    }
    print(f"\n{counts['mutants']} mutants: {counts['caught_host']} caught by the host tests, "
          f"{counts['caught_image']} by the image tests ({counts['caught_image_only']} by them alone), "
          f"{counts['equivalent']} equivalent, {len(counts['survivors'])} survived; "
          f"{total:.0f} s with {len(workers)} workers ({prepared:.0f} s preparing), "
          f"load average {counts['load_average'][0]:.1f}")
    if args.json:
        Path(args.json).write_text(json.dumps({"summary": counts, "rows": rows}, indent=2) + "\n")
    failed = counts["survivors"] + counts["bad"]
    if failed:
        print(f"mutants: FAILED: {', '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
