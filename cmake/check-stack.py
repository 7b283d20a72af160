#!/usr/bin/env python3
"""Worst-case stack depth of the firmware image, from the compiler's frame sizes
(-fstack-usage .su files) and the call graph of the image's objects.

    check-stack.py --objdump LLVM_OBJDUMP --map FlashPeim.map [--budget BYTES] OBJECT...

The budget defaults to stack_bytes of cmake/image-budgets.txt.

For every function in the image map, the depth is its own deepest stack use
plus, at each call, the return address and the deepest callee. A function's own
use is the larger of its .su frame and what a walk of its code finds (the frame
plus the arguments pushed for a call). Direct calls come from the relocations
of the call instructions. Indirect calls are resolved by the table below: each
function that calls through a pointer names the functions the pointer can
reach, or says that it calls out of the image (PEI services, runtime services,
Setup hooks of other modules: their stack is not the image's to count). An
indirect call the table does not cover fails the check, so a new one is
declared where it is added. A function may appear at most twice on a chain:
the command engine's ready wait sends its status reads through the command
engine again, one level down.

Prints the deepest chain with each step's bytes and fails (exit 1) above the
budget.
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

# Caller -> what its indirect calls reach: name patterns of image functions,
# or None for calls out of the image.
INDIRECT_CALLS = {
    "IdentifyFlashPart": [r"^Identify(EsmtSst25Vf|JedecGeneric|AtmelAdesto|Sst25Lf|External)$"],
    "IdentifyJedecGeneric": [r"^Decode\w+Density$"],
    "IdentifyFromFamily": [r"^Decode\w+Density$", r"^Patch\w+$"],
    "FlashPeimEntry": None,     # NotifyPpi
    "ReadSetupBytes": None,     # LocatePpi, GetVariable
    "GetPcdPpi": None,          # LocatePpi
    "OnSetupTrigger": None,     # SetBool
    "RunSetupHooks": None,      # Setup hooks of other modules
    "ConvertPointers": None,    # ConvertPointer
}
MAX_APPEARANCES = 2


def base_name(symbol):
    """The plain name of an MSVC-decorated C++ symbol or an IA32 C symbol."""
    if symbol.startswith("?"):
        return symbol[1:].split("@", 1)[0]
    return symbol[1:] if symbol.startswith("_") else symbol


def read_su(paths):
    frames = {}
    for path in paths:
        for line in Path(path).read_text().splitlines():
            fields = line.split("\t")
            if len(fields) >= 2:
                symbol = fields[0].rsplit(":", 1)[-1]
                frames[symbol] = max(frames.get(symbol, 0), int(fields[1]))
    return frames


INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
RELOCATION = re.compile(r"^\s*[0-9a-f]+:\s+IMAGE_REL_I386_(?:REL32|DIR32)\s+(\S+)$")


def walk_objects(objdump, objects):
    """Per function: deepest own use, and calls as (depth at the call, target
    symbol or None for an indirect call)."""
    functions = {}
    for obj in objects:
        text = subprocess.run([objdump, "-dr", "--no-show-raw-insn", obj], check=True,
                              capture_output=True, text=True).stdout
        current = None
        offset = 0
        before_epilogue = None
        pending_call = None
        for line in text.splitlines():
            match = FUNCTION.match(line)
            if match:
                current = {"own": 0, "calls": []}
                functions[match.group(1)] = current
                offset, before_epilogue, pending_call = 0, None, None
                continue
            if current is None:
                continue
            match = RELOCATION.match(line)
            if match:
                if pending_call is not None:
                    current["calls"].append((pending_call, match.group(1)))
                    pending_call = None
                continue
            match = INSTRUCTION.match(line)
            if not match:
                continue
            if pending_call is not None:  # a call without a relocation: within the section
                current["calls"].append((pending_call, None))
                pending_call = None
            mnemonic, operands = match.group(2), match.group(3).split("#")[0].strip()
            if mnemonic.startswith("push"):
                offset += 4
                before_epilogue = None
            elif mnemonic.startswith("pop"):
                if before_epilogue is None:
                    before_epilogue = offset
                offset -= 4
            elif re.match(r"(sub|add)l?$", mnemonic) and operands.endswith("%esp"):
                imm = re.match(r"\$(-?(?:0x)?[0-9a-f]+),", operands)
                if imm:
                    amount = int(imm.group(1), 0)
                    if mnemonic.startswith("sub"):
                        offset += amount
                        before_epilogue = None
                    else:
                        if before_epilogue is None:
                            before_epilogue = offset
                        offset -= amount
            elif mnemonic.startswith("ret"):
                # Code after an early return runs with the frame still in place.
                if before_epilogue is not None:
                    offset = before_epilogue
                before_epilogue = None
            elif mnemonic.startswith("call"):
                if operands.startswith("*"):
                    current["calls"].append((offset + 4, "*"))
                else:
                    pending_call = offset + 4
                before_epilogue = None
            else:
                before_epilogue = None
            current["own"] = max(current["own"], offset)
    return functions


def image_symbols(map_path):
    symbols = set()
    inside = False
    for line in Path(map_path).read_text().splitlines():
        if "Publics by Value" in line:
            inside = True
            continue
        fields = line.split()
        if inside and len(fields) >= 4 and ":" in fields[0] and fields[0].startswith("0001:"):
            symbols.add(fields[1])
    return symbols


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--objdump", default="llvm-objdump")
    parser.add_argument("--map", required=True)
    parser.add_argument("--budget", type=int)
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()
    if args.budget is None:
        budgets = Path(__file__).with_name("image-budgets.txt").read_text().splitlines()
        args.budget = next(int(line.split()[1]) for line in budgets
                           if line.startswith("stack_bytes "))

    su_files = [str(Path(o).with_suffix(".su")) for o in args.objects]
    missing = [s for s in su_files if not Path(s).exists()]
    if missing:
        print(f"check-stack: no stack usage file {missing[0]} (built without -fstack-usage?)",
              file=sys.stderr)
        return 1
    frames = read_su(su_files)
    functions = walk_objects(args.objdump, args.objects)
    in_image = image_symbols(args.map)
    functions = {name: f for name, f in functions.items() if name in in_image}
    for name, f in functions.items():
        # A call pushes its return address: that counts even where the callee
        # is outside the image.
        f["own"] = max([f["own"], frames.get(name, 0)] + [depth for depth, _ in f["calls"]])

    failures = []
    by_base = {}
    for name in functions:
        by_base.setdefault(base_name(name), []).append(name)
    edges = {}
    for name, f in functions.items():
        targets = []
        for depth, target in f["calls"]:
            if target == "*":
                rule = INDIRECT_CALLS.get(base_name(name), "undeclared")
                if rule == "undeclared":
                    failures.append(f"indirect call in {base_name(name)} is not declared in "
                                    "cmake/check-stack.py")
                    continue
                for pattern in rule or []:
                    for other in functions:
                        if re.search(pattern, base_name(other)):
                            targets.append((depth, other))
            elif target in functions:
                targets.append((depth, target))
            elif target is not None and target not in in_image and target in frames:
                failures.append(f"{base_name(name)} calls {target}, which is not in the image")
        edges[name] = targets

    def deepest(name, seen):
        """(bytes, chain) of the deepest path from `name`."""
        best = (functions[name]["own"], [(name, functions[name]["own"])])
        for depth, callee in edges[name]:
            if seen.count(callee) >= MAX_APPEARANCES:
                continue
            below, chain = deepest(callee, seen + [callee])
            if depth + below > best[0]:
                best = (depth + below, [(name, depth)] + chain)
        return best

    overall = (0, [])
    for name in functions:
        result = deepest(name, [name])
        if result[0] > overall[0]:
            overall = result
    total, chain = overall
    steps = " -> ".join(f"{base_name(n)} ({b})" for n, b in chain)
    print(f"check-stack: deepest chain {total} bytes (budget {args.budget}): {steps}")
    # The flash operations on their own: what a caller of the device record's
    # slots must leave free.
    slots = [n for n in functions if base_name(n) in
             ("ReadFlash", "EraseSector", "EraseRange", "ProgramFlash", "ClearBlockProtection")]
    if slots:
        slot_total, slot_chain = max(deepest(n, [n]) for n in slots)
        slot_steps = " -> ".join(f"{base_name(n)} ({b})" for n, b in slot_chain)
        print(f"check-stack: deepest flash operation {slot_total} bytes: {slot_steps}")
    for failure in failures:
        print(f"check-stack: {failure}", file=sys.stderr)
    if total > args.budget:
        print(f"check-stack: {total} bytes of stack exceed the budget of {args.budget}",
              file=sys.stderr)
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
