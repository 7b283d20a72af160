#!/usr/bin/env python3
"""Boots a copy of 32-bit OVMF that carries the flash module and the probe PEIM
under qemu-system-i386 (TCG, no display) and checks the debug console for the
module's calls. The probe installs the trigger twice, so the module's
notification runs twice: GetVariable of "Setup" with a data size of 1134,
answered with the whole variable, then SetBool(231, byte 238); GetVariable
again, answered with a variable of 238 bytes (too short to hold byte 238), then
SetBool(231, 1), the default the module publishes for such a variable.

The Setup bytes reach the probe through fw_cfg. QEMU ends itself: the probe
writes to isa-debug-exit at the end of PEI. The timeout is only a backstop
against a firmware that never gets there; QEMU is killed then.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

EXIT_OPTION_PUBLISHED = (0x10 << 1) | 1
EXIT_OPTION_MISSING = (0x11 << 1) | 1
GET_SETUP = re.compile(r'^probe: GetVariable\("Setup", EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9, '
                       r'DataSize (\d+)\) = (0x[0-9A-F]{8}), (\d+) bytes$', re.M)
# What the probe serves: the whole variable, then one too short for byte 238.
SERVED_SIZES = ("1134", "238")
# The option a variable too short to hold byte 238 publishes.
SHORT_VARIABLE_OPTION = 1
SET_BOOL = re.compile(r"^probe: SetBool\(231, (\d+)\)$", re.M)
CALL = re.compile(r'^probe: (?:GetVariable\("Setup"|SetBool\(231).*$', re.M)


def qemu_path(path: str) -> str:
    """A path as one QEMU option value: a comma would start the next option,
    so it is doubled, which is QEMU's escape for it."""
    return os.path.abspath(path).replace(",", ",,")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--qemu", default="qemu-system-i386")
    parser.add_argument("--code", required=True, help="OVMF code image with the module")
    parser.add_argument("--vars", required=True, help="variable store template (copied)")
    parser.add_argument("--byte237", type=int, required=True)
    parser.add_argument("--byte238", type=int, required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--timeout", type=float, default=150)
    parser.add_argument("--without-module", action="store_true",
                        help="the image holds the probe alone: expect no calls at all")
    args = parser.parse_args()
    for value in (args.byte237, args.byte238):
        if not 0 <= value <= 255:
            parser.error("Setup bytes are 0 to 255")

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    variables = os.path.join(args.workdir, "vars.fd")
    shutil.copyfile(args.vars, variables)
    setup = os.path.join(args.workdir, "setup.bin")
    with open(setup, "wb") as handle:
        handle.write(bytes([args.byte237, args.byte238]))
    console = os.path.join(args.workdir, "console.log")

    command = [
        args.qemu, "-machine", "q35,smm=on,accel=tcg", "-m", "256",
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={qemu_path(args.code)}",
        "-drive", f"if=pflash,format=raw,unit=1,file={qemu_path(variables)}",
        "-nodefaults", "-display", "none", "-serial", "none", "-monitor", "none",
        "-no-reboot",
        "-chardev", f"file,id=debugcon,path={qemu_path(console)}",
        "-device", "isa-debugcon,iobase=0x402,chardev=debugcon",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-fw_cfg", f"name=opt/flashpeim/setup,file={qemu_path(setup)}",
    ]
    started = time.monotonic()
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=args.timeout)
        status = result.returncode
        qemu_output = (result.stdout + result.stderr).decode(errors="replace")
    except subprocess.TimeoutExpired:
        status = None
        qemu_output = ""
    elapsed = time.monotonic() - started

    log = ""
    if os.path.exists(console):
        with open(console, encoding="latin-1") as handle:
            log = handle.read()
    failures = []
    reads = GET_SETUP.findall(log)
    sets = SET_BOOL.findall(log)
    if status is None:
        failures.append(f"QEMU did not end within {args.timeout:.0f} s and was killed")
    elif args.without_module:
        # The control run: the probe alone must see nothing, or the calls the
        # real runs see could come from somewhere other than the module.
        if status != EXIT_OPTION_MISSING:
            failures.append(f"QEMU exited with {status}, not with the probe's 'never published'")
        if reads or sets:
            failures.append(f"calls seen without the module: {reads} {sets}")
    elif status == EXIT_OPTION_MISSING:
        failures.append("PEI ended without the module publishing the option")
    elif status != EXIT_OPTION_PUBLISHED:
        failures.append(f"QEMU exited with {status}, not through the probe's exit port")
    expected_reads = [("1134", "0x00000000", size) for size in SERVED_SIZES]
    if not args.without_module and reads != expected_reads:
        failures.append(f'expected GetVariable("Setup") with DataSize 1134 answered 0 with '
                        f'{" then ".join(SERVED_SIZES)} bytes, saw {reads}')
    expected_sets = [str(args.byte238), str(SHORT_VARIABLE_OPTION)]
    if not args.without_module and sets != expected_sets:
        failures.append(f"expected SetBool(231, {args.byte238}) then "
                        f"SetBool(231, {SHORT_VARIABLE_OPTION}), saw {sets}")
    # Each notification reads, then publishes: the calls alternate.
    order = [m.group(0).split("(")[0] for m in CALL.finditer(log)]
    if reads and sets and order != ["probe: GetVariable", "probe: SetBool"] * len(reads):
        failures.append(f"the calls came in the order {order}, not read then publish each time")

    print(f"run-ovmf: byte 238 = {args.byte238}: QEMU status {status} after {elapsed:.1f} s")
    print(log, end="" if log.endswith("\n") else "\n")
    if failures:
        if qemu_output:
            print("QEMU said:\n" + qemu_output)
        for failure in failures:
            print("run-ovmf: FAIL: " + failure)
        return 1
    print("run-ovmf: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
