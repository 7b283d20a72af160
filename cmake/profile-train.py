#!/usr/bin/env python3
"""Runs an instrumented flashsim over the jobs whose speed is measured, for the
profile-guided build (cmake/ProfileGuided.cmake).

Usage: profile-train.py FLASHSIM WORK_DIR

The images come from a fixed seed, so that the same sources give the same
profile and the same optimised flashsim. WORK_DIR is emptied first."""
import pathlib
import random
import shutil
import subprocess
import sys

MIB = 1 << 20


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    flashsim, work = sys.argv[1], pathlib.Path(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    rng = random.Random(0x5EED)

    def image(name: str, size: int) -> pathlib.Path:
        path = work / name
        path.write_bytes(rng.randbytes(size))
        return path

    def run(*args: str) -> None:
        subprocess.run([flashsim, *args, "--json", "--no-wire-log"], check=True,
                       stdout=subprocess.DEVNULL)

    # The 16 MiB part of the benchmark: an update from other contents, the
    # same image again (nothing to do), a whole read, a write to an erased part.
    chip, size = "W25Q128JV", 16 * MIB
    part = image("part.bin", size)
    new = image("new.bin", size)
    run("write", str(new), "--image", str(part), "--chip", chip)
    run("write", str(new), "--image", str(part), "--chip", chip)
    run("read", "0", str(size), "--out", str(work / "read.bin"), "--image", str(part),
        "--chip", chip)
    run("write", str(new), "--image", str(work / "erased.bin"), "--chip", chip)
    # A 32 MiB part: the upper half by SPI, with 4-byte addresses.
    big = image("big.bin", 32 * MIB)
    run("write", str(big), "--image", str(work / "erased-big.bin"), "--chip", "W25Q256JV")
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
