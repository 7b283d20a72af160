#!/usr/bin/env python3
"""Checks the figures docs/integration.md states about the image against a pe32
build of it: the rows of the table under "## Memory" and the alignments the
file table states, compared with llvm-readobj, the .ffs and cmake/check-stack.py.

    check-integration-figures.py --doc docs/integration.md --build PE32_BUILD_DIR
        [--readobj llvm-readobj] [--objdump llvm-objdump]

Every figure row must be one the build gives, and every figure the build gives
must have its row: a figure left out of the table or left behind by the code
fails alike. Prints each difference and exits 1.
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FILE_DATA_OFFSET = 24  # the file header; the PE32 section lies in the data after it


def number(value: int) -> str:
    return f"{value:,}"


def readobj(tool: str, image: Path) -> str:
    return subprocess.run([tool, "--file-headers", "--sections", str(image)], check=True,
                          capture_output=True, text=True).stdout


def sections(text: str) -> dict:
    found = {}
    for name, size in re.findall(r"Name: (\.\w+) .*?VirtualSize: 0x([0-9A-F]+)", text, re.S):
        found[name] = int(size, 16)
    return found


def stack_lines(build: Path, objdump: str) -> tuple[str, str]:
    objects = sorted(str(p) for p in build.glob("**/CMakeFiles/flashpeim_module.dir/**/*.obj"))
    out = subprocess.run([sys.executable, str(ROOT / "cmake/check-stack.py"), "--objdump", objdump,
                          "--map", str(build / "FlashPeim.map"), *objects],
                         check=True, capture_output=True, text=True).stdout
    deepest = re.search(r"deepest chain (\d+) bytes \(budget \d+\): (.*)", out)
    flash = re.search(r"deepest flash operation (\d+) bytes: (.*)", out)
    if not deepest or not flash:
        sys.exit(f"check-integration-figures: check-stack.py printed no chains:\n{out}")
    return deepest.groups(), flash.groups()


def steps(chain: str) -> list[tuple[str, int]]:
    return [(name, int(size)) for name, size in re.findall(r"(\w+) \((\d+)\)", chain)]


def expected_rows(build: Path, readobj_tool: str, objdump: str) -> dict:
    image = build / "FlashPeim.efi"
    headers = readobj(readobj_tool, image)
    size_of_image = int(re.search(r"SizeOfImage: (\d+)", headers).group(1))
    by_name = sections(headers)
    (deep_total, deep_chain), (flash_total, flash_chain) = stack_lines(build, objdump)
    deep = " + ".join(f"`{name}` {number(size)}" for name, size in steps(deep_chain))
    largest = sorted(steps(flash_chain), key=lambda step: -step[1])
    # The flash chain visits some functions twice: name each once, largest first.
    named, seen = [], set()
    for name, size in largest:
        if name not in seen:
            seen.add(name)
            named.append(f"`{name}` {number(size)}")
    return {
        "`FlashPeim.efi` on disk": f"{number(image.stat().st_size)} bytes",
        "`SizeOfImage`": f"{number(size_of_image)} bytes",
        "`.text`": f"{number(by_name['.text'])} bytes",
        "`.rdata`": f"{number(by_name['.rdata'])} bytes",
        "`.data`": f"{number(by_name['.data'])} bytes",
        "`.reloc` (base relocations)": f"{number(by_name['.reloc'])} bytes",
        "`FlashPeim.ffs`": f"{number((build / 'FlashPeim.ffs').stat().st_size)} bytes",
        "deepest stack use (the notification)": f"{number(int(deep_total))} bytes: {deep}",
        "deepest flash operation": f"{number(int(flash_total))} bytes; the largest steps "
                                   + ", ".join(named[:4]),
    }


def documented_rows(doc: str) -> dict:
    memory = doc.split("\n## Memory\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in memory.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if line.startswith("|") and len(cells) >= 2 and cells[0] not in ("Figure", "---"):
            rows[cells[0]] = cells[1]
    return rows


def alignment_failures(doc: str, build: Path, readobj_tool: str) -> list[str]:
    ffs = (build / "FlashPeim.ffs").read_bytes()
    headers = readobj(readobj_tool, build / "FlashPeim.efi")
    section_alignment = int(re.search(r"SectionAlignment: (\d+)", headers).group(1))
    image_at = ffs.find(b"MZ", FILE_DATA_OFFSET) - FILE_DATA_OFFSET
    alignments = (1, 16, 128, 512, 1024, 4096, 32768, 65536)  # FFS attribute bits 3-5
    stated = alignments[(ffs[19] >> 3) & 7] if not ffs[19] & 0x02 else 1 << (17 + ((ffs[19] >> 3) & 7))
    match = re.search(r"its image on a (\d+)-byte boundary from the file data, which covers the "
                      r"image's (\d+)-byte section alignment; the file header states (\d+)", doc)
    if not match:
        return ["the file table no longer states the .ffs image's alignment in the words checked"]
    boundary, alignment, header = map(int, match.groups())
    failures = []
    if image_at % boundary != 0:
        failures.append(f"the .ffs image lies at {image_at} from the file data, not on {boundary}")
    if alignment != section_alignment:
        failures.append(f"section alignment: doc {alignment}, image {section_alignment}")
    if header != stated:
        failures.append(f"file header alignment: doc {header}, .ffs {stated}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--doc", required=True)
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--readobj", default="llvm-readobj")
    parser.add_argument("--objdump", default="llvm-objdump")
    args = parser.parse_args()
    doc = Path(args.doc).read_text()
    expected = expected_rows(args.build, args.readobj, args.objdump)
    documented = documented_rows(doc)
    failures = alignment_failures(doc, args.build, args.readobj)
    for key, value in expected.items():
        if key not in documented:
            failures.append(f"no row for {key}: the build gives | {key} | {value} |")
        elif documented[key] != value:
            failures.append(f"{key}: integration.md says \"{documented[key]}\", the build gives "
                            f"\"{value}\"")
    for key in documented.keys() - expected.keys():
        failures.append(f"row {key} is not a figure this check measures")
    for failure in failures:
        print(f"check-integration-figures: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
