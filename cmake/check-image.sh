#!/usr/bin/env bash
# Checks that the firmware image is what a PEI dispatcher can load and that the
# module carries nothing a C runtime would have had to run first.
#
#   check-image.sh IMAGE [MAP [LIBRARY]]
#
# It also prints the image's size and fails above image_bytes of
# cmake/image-budgets.txt (IMAGE_BUDGETS names another file).
#
# IMAGE is FlashPeim.efi; MAP is lld-link's map of it (default: IMAGE with .map);
# LIBRARY is the module library the image was linked from (default:
# libflashpeim_module.a next to IMAGE). The tools are taken from LLVM_READOBJ,
# LLVM_NM and LLVM_OBJDUMP, or found on PATH.
set -euo pipefail

image=${1:?usage: check-image.sh IMAGE [MAP [LIBRARY]]}
map=${2:-${image%.*}.map}
library=${3:-$(dirname "$image")/libflashpeim_module.a}
readobj=${LLVM_READOBJ:-llvm-readobj}
nm=${LLVM_NM:-llvm-nm}
objdump=${LLVM_OBJDUMP:-llvm-objdump}

budgets=${IMAGE_BUDGETS:-$(dirname "${BASH_SOURCE[0]}")/image-budgets.txt}
failures=0
fail() {
  echo "check-image: $image: $*" >&2
  failures=$((failures + 1))
}

for file in "$image" "$map" "$library"; do
  [[ -f $file ]] || { echo "check-image: missing $file" >&2; exit 1; }
done

headers=$("$readobj" --file-headers --coff-imports --coff-basereloc --sections "$image")

# The value of "Key: value" in the headers (first match), without its description.
field() {
  awk -v key="$1" '$1 == key":" { print $2; exit }' <<<"$headers"
}

[[ $(field Machine) == IMAGE_FILE_MACHINE_I386 ]] || fail "machine is $(field Machine), not I386"
[[ $(field Magic) == 0x10B ]] || fail "optional header magic is $(field Magic), not PE32 (0x10B)"
[[ $(field Subsystem) == IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER ]] ||
  fail "subsystem is $(field Subsystem), not EFI boot service driver (11)"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)' <<<"$headers" ||
  fail "subsystem value is not 11"

entry_rva=$(field AddressOfEntryPoint)
image_base=$(field ImageBase)
[[ -n $entry_rva && $((entry_rva)) -ne 0 ]] || fail "entry point is zero"

# The entry point must be FlashPeimEntry (C name _FlashPeimEntry on IA32); the
# map lists each public symbol with its address (Rva+Base).
entry_symbol=$(awk '$2 == "_FlashPeimEntry" { print $3; exit }' "$map")
if [[ -z $entry_symbol ]]; then
  fail "FlashPeimEntry is not in the map"
elif (($((16#$entry_symbol)) != image_base + entry_rva)); then
  fail "entry point $(printf '0x%X' $((image_base + entry_rva))) is not FlashPeimEntry (0x$entry_symbol)"
fi

# Every public symbol of the image comes from the module library: no C runtime
# or other library contributed code or data.
library_name=$(basename "$library")
library_name=${library_name%.*}
foreign=$(awk -v lib="$library_name:" '
  /Publics by Value/ { inside = 1; next }
  /entry point at/ { inside = 0 }
  inside && NF >= 4 && index($NF, lib) != 1 { print $2 " (" $NF ")" }' "$map")
[[ -z $foreign ]] || fail "symbols from outside the module library: ${foreign//$'\n'/, }"

# Base relocations: the image is loaded wherever the dispatcher puts it.
[[ $(($(field BaseRelocationTableSize))) -ne 0 ]] || fail "no base relocation table"
grep -q 'Type: HIGHLOW' <<<"$headers" || fail "no HIGHLOW base relocations"

# Nothing imported, nothing delay-loaded, no thread-local storage.
for key in ImportTableRVA ImportTableSize IATSize DelayImportDescriptorSize TLSTableSize; do
  [[ $(($(field $key))) -eq 0 ]] || fail "$key is $(field $key), expected 0"
done
grep -Eq '^ *(Import|DelayImport) \{' <<<"$headers" && fail "image has an import table"

sections=$(awk '$1 == "Name:" { print $2 }' <<<"$headers")
grep -Eq '^\.(CRT|tls)' <<<"$sections" && fail "image has a .CRT or .tls section"

# No global constructors or destructors anywhere in the module: with no C
# runtime they would never run. The MSVC ABI names a dynamic initialiser ??__E
# and its atexit destructor ??__F and lists them in .CRT$XC*; thread-safe static
# locals need _Init_thread_*.
symbols=$("$nm" "$library")
bad_symbols=$(grep -E '\?\?__[EF]|_GLOBAL__|__cxx_global_var_init|_Init_thread_|_atexit$|__tls_' \
  <<<"$symbols" || true)
[[ -z $bad_symbols ]] || fail "module has global constructors or runtime hooks: ${bad_symbols//$'\n'/, }"
object_sections=$("$objdump" --section-headers "$library" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
grep -Eq '^\.(CRT|tls)' <<<"$object_sections" && fail "module objects have .CRT or .tls sections"

# The size budget: the image has to fit where the firmware volume keeps it.
size=$(stat -c %s "$image")
budget=$(awk '$1 == "image_bytes" { print $2 }' "$budgets")
[[ -n $budget ]] || fail "no image_bytes budget in $budgets"
echo "check-image: $image: $size bytes (budget ${budget:-?})"
[[ -z $budget ]] || ((size <= budget)) || fail "image is $size bytes, above the budget of $budget"

if ((failures > 0)); then
  exit 1
fi
echo "check-image: $image: PE32 I386 EFI boot service driver, entry FlashPeimEntry" \
  "0x$entry_symbol, base relocations, no imports, no constructors"
