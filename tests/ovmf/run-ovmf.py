#!/usr/bin/env python3
"""Boots a copy of 32-bit OVMF that carries the flash module and the probe PEIM
under qemu-system-i386 (TCG, no display) and checks the debug console for the
module's calls: GetVariable of "Setup" with a data size of 1134, then
SetBool(231, byte 238).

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
                       r'DataSize (\d+)\) = (0x[0-9A-F]{8})$', re.M)
SET_BOOL = re.compile(r"^probe: SetBool\(231, (\d+)\)$", re.M)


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
    if not args.without_module and reads != [("1134", "0x00000000")]:
        failures.append(f'expected one GetVariable("Setup") with DataSize 1134 answered 0, saw {reads}')
    if not args.without_module and sets != [str(args.byte238)]:
        failures.append(f"expected one SetBool(231, {args.byte238}), saw {sets}")
    if reads and sets and log.index("GetVariable(\"Setup\"") > log.index("SetBool(231"):
        failures.append("SetBool came before GetVariable")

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
