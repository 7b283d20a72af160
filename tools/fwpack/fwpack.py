#!/usr/bin/env python3
"""fwpack: packages a PE32 PEI module as a firmware file and places firmware
files into the PEI volume of a firmware image.

Python 3 standard library only. The structures are the firmware file system of
the PI architecture (volume header, file header, section headers, dependency
expressions), written out here field by field.

  fwpack.py peim   --pe32 IMAGE.efi --guid GUID --name NAME --version TEXT
                   [--depex-ppi GUID ...] --out FILE.ffs [--depex-out FILE.depex]
  fwpack.py insert IMAGE FILE.ffs [FILE.ffs ...] --out NEW_IMAGE [--volume GUID]
  fwpack.py list   IMAGE

`insert` never changes IMAGE: it writes a modified copy. It finds the PEI
volume (the volume holding the PEI Foundation, or the one named by --volume),
unpacking LZMA-compressed sections on the way, places each file in the
volume's free space with the alignment the file asks for, and rebuilds every
enclosing section, file and volume with fresh sizes and checksums.

Outputs are replaced through a temporary file (fsync, then rename), keeping
their mode; FIFOs and devices are written in place. An output may not be an
input or another output, nor read-only.

Exit status:
  0  done
  1  an input was refused: not what fwpack reads, damaged, no room, or past
     a budget (decompressed bytes, number of items, nesting depth)
  2  bad usage: options, or inputs and outputs refused before anything runs
  3  reading or writing failed while running (a full disk, a closed pipe)
  4  fwpack itself failed (out of memory, or a fault in this tool: please
     report it)
Every refusal is one line on standard error.
"""

from __future__ import annotations

import argparse
import errno
import lzma
import os
import stat
import struct
import sys
import tempfile
import uuid
import zlib
from dataclasses import dataclass, field

EXIT_REFUSED = 1
EXIT_USAGE = 2
EXIT_IO = 3
EXIT_INTERNAL = 4


class FwError(Exception):
    """A refusal with a message meant for the person running the tool."""
    status = EXIT_REFUSED


class UsageError(FwError):
    status = EXIT_USAGE


class IoError(FwError):
    status = EXIT_IO


# What one run may spend on what an image asks of it. A flash image is at most
# a few tens of MiB and unpacks to a few times that, with a few thousand files
# and sections nested a few levels deep (OVMF: 13 MiB unpacked, under 700
# items, depth 3); the budgets leave a wide margin over that while keeping a
# hostile image to about a second and well under a GiB of memory.
MAX_INPUT_SIZE = 256 << 20      # bytes of one input file
MAX_UNPACKED = 256 << 20        # decompressed bytes, all LZMA sections of a run together
MAX_ITEMS = 1 << 16             # volume headers, files and sections looked at
MAX_DEPTH = 16                  # volumes and encapsulation sections, one inside the next
MAX_VOLUME_HEADER = 0x400       # a header and its block map; real ones are 0x48 to 0x78

# --- GUIDs -------------------------------------------------------------------

def guid_bytes(text: str) -> bytes:
    """The 16 bytes of a GUID in firmware order (first three fields little-endian)."""
    try:
        return uuid.UUID(text).bytes_le
    except ValueError:
        raise FwError(f"not a GUID: {text!r}") from None


def guid_text(raw: bytes) -> str:
    return str(uuid.UUID(bytes_le=bytes(raw[:16]))).upper()


FFS2_GUID = guid_bytes("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3_GUID = guid_bytes("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
LZMA_SECTION_GUID = guid_bytes("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
CRC32_SECTION_GUID = guid_bytes("FC1BCDB0-7D31-49AA-936A-A4600D9DD083")
VOLUME_TOP_FILE_GUID = guid_bytes("1BA0062E-C779-4582-8566-336AE8F78F09")

FV_SIGNATURE = b"_FVH"
FVB2_ERASE_POLARITY = 0x00000800

FILE_HEADER_SIZE = 24
LARGE_FILE_HEADER_SIZE = 32
FILE_TYPE_RAW = 0x01
FILE_TYPE_FREEFORM = 0x02
FILE_TYPE_PEI_CORE = 0x04
FILE_TYPE_PEIM = 0x06
FILE_TYPE_FV_IMAGE = 0x0B
FILE_TYPE_PAD = 0xF0
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
# Header construction, header valid, data valid: the state of a finished file,
# written positive (as for erase polarity 0).
FILE_STATE_VALID = 0x07

SECTION_COMPRESSION = 0x01
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_FV_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B
GUIDED_PROCESSING_REQUIRED = 0x01

DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_TRUE = 0x06
DEPEX_END = 0x08

# File data alignments the three alignment bits can state, by their value;
# with FFS_ATTRIB_DATA_ALIGNMENT_2 set the same bits state the second row.
FILE_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)
FILE_ALIGNMENTS_2 = (1 << 17, 1 << 18, 1 << 19, 1 << 20, 1 << 21, 1 << 22, 1 << 23, 1 << 24)


def align_up(value: int, alignment: int) -> int:
    return (value + alignment - 1) // alignment * alignment


def sum8(data) -> int:
    return sum(data) & 0xFF


def checksum8(data) -> int:
    """The byte that makes the 8-bit sum of data plus itself zero."""
    return (-sum(data)) & 0xFF


def checksum16(data) -> int:
    words = struct.unpack(f"<{len(data) // 2}H", data)
    return (-sum(words)) & 0xFFFF


# --- Sections and files --------------------------------------------------------

def section(section_type: int, body: bytes) -> bytes:
    size = 4 + len(body)
    if size >= 0xFFFFFF:
        raise FwError(f"section of type {section_type:#x} too large ({size} bytes)")
    return struct.pack("<I", size | (section_type << 24)) + body


def ucs2z(text: str) -> bytes:
    if not text.isprintable() or not text.isascii():
        raise FwError(f"name and version must be printable ASCII: {text!r}")
    return text.encode("utf-16-le") + b"\0\0"


def depex_ppis(ppis: list[str]) -> bytes:
    """A dependency expression that is true once every PPI listed is installed
    (TRUE when the list is empty)."""
    if not ppis:
        return bytes([DEPEX_TRUE, DEPEX_END])
    out = bytearray()
    for index, ppi in enumerate(ppis):
        out += bytes([DEPEX_PUSH]) + guid_bytes(ppi)
        if index > 0:
            out.append(DEPEX_AND)
    out.append(DEPEX_END)
    return bytes(out)


def pe32_section_alignment(image: bytes) -> int:
    """SectionAlignment of a PE32 image: where its sections must sit in memory,
    so also where the image must start when it runs in place."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise FwError("PE32 image has no MZ header")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if pe + 24 + 96 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        raise FwError("PE32 image has no PE signature")
    optional = pe + 24
    if struct.unpack_from("<H", image, optional)[0] != 0x10B:
        raise FwError("image is not PE32 (optional header magic is not 0x10B)")
    return struct.unpack_from("<I", image, optional + 32)[0]


def file_alignment_bits(alignment: int) -> tuple[int, int]:
    """(attribute bits, alignment stated): the smallest alignment the file header
    can state that is a multiple of the one asked for."""
    for table, extra in ((FILE_ALIGNMENTS, 0), (FILE_ALIGNMENTS_2, FFS_ATTRIB_DATA_ALIGNMENT_2)):
        for code, value in enumerate(table):
            if value >= alignment and value % alignment == 0:
                return (code << 3) | extra, value
    raise FwError(f"alignment {alignment} cannot be stated in a file header")


def file_alignment(attributes: int) -> int:
    code = (attributes >> 3) & 7
    if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2:
        return FILE_ALIGNMENTS_2[code]
    return FILE_ALIGNMENTS[code]


def make_file(name: bytes, file_type: int, data: bytes, attributes: int = 0,
              checksum: bool = True) -> bytes:
    """A complete file: header with both checksums, then data. State is written
    positive; placing the file in a volume converts it to the volume's polarity."""
    size = FILE_HEADER_SIZE + len(data)
    if size > 0xFFFFFF:
        raise FwError(f"file of {size} bytes needs a large-file header, which is not written here")
    if checksum:
        attributes |= FFS_ATTRIB_CHECKSUM
    header = bytearray(name + struct.pack("<BBBB", 0, 0, file_type, attributes)
                       + size.to_bytes(3, "little") + b"\0")
    header[16] = checksum8(header)
    header[17] = checksum8(data) if checksum else FFS_FIXED_CHECKSUM
    header[23] = FILE_STATE_VALID
    return bytes(header) + data


def append_section(body: bytearray, sec: bytes) -> None:
    body += b"\0" * (align_up(len(body), 4) - len(body))
    body += sec


def make_peim(name: bytes, pe32: bytes, depex: bytes, ui: str, version: str,
              build_number: int = 0) -> bytes:
    """A PEIM file: dependency section, the PE32 section with its image on the
    image's section alignment (a raw section pads up to it), user-interface and
    version sections."""
    attributes, alignment = file_alignment_bits(max(pe32_section_alignment(pe32), 4))
    body = bytearray()
    append_section(body, section(SECTION_PEI_DEPEX, depex))
    body += b"\0" * (align_up(len(body), 4) - len(body))
    # The image begins 4 bytes into its section; it must begin on the stated
    # alignment counted from the start of the file data.
    pad = (-(len(body) + 4)) % alignment
    if pad:
        if pad < 4:
            pad += alignment
        body += section(SECTION_RAW, b"\0" * (pad - 4))
    body += section(SECTION_PE32, pe32)
    append_section(body, section(SECTION_USER_INTERFACE, ucs2z(ui)))
    append_section(body, section(SECTION_VERSION, struct.pack("<H", build_number) + ucs2z(version)))
    return make_file(name, FILE_TYPE_PEIM, bytes(body), attributes)


# --- Volumes -----------------------------------------------------------------------

# File types whose data are a list of sections (raw, pad, OEM and debug files
# hold bytes of their own).
SECTIONED_FILE_TYPES = range(0x02, 0x10)
FILE_STATE_DELETED = 0x10
MAX_PAD_SIZE = 0xFFFFF8         # the largest 8-byte multiple a plain header states


@dataclass
class FfsFile:
    offset: int           # from the volume base
    size: int             # header and data
    header_size: int
    name: bytes
    file_type: int
    attributes: int
    state: int            # written positive, whatever the volume's polarity

    @property
    def data_offset(self) -> int:
        return self.offset + self.header_size


@dataclass
class Volume:
    data: bytearray | memoryview   # the whole volume, header included
    attributes: int
    header_length: int
    files_start: int
    files: list[FfsFile]
    free_start: int       # first byte after the last file, 8-aligned
    name: bytes | None    # from the extended header, when there is one
    ffs3: bool = False
    where: str = "volume"

    @property
    def erase_byte(self) -> int:
        return 0xFF if self.attributes & FVB2_ERASE_POLARITY else 0x00

    @property
    def length(self) -> int:
        return len(self.data)

    def label(self) -> str:
        return guid_text(self.name) if self.name else "(unnamed)"

    def file_header_size(self, attributes: int) -> int:
        # The large-file bit exists in FFS3 volumes only; in FFS2 the same bit
        # is an old tail flag and the header stays 24 bytes.
        return LARGE_FILE_HEADER_SIZE if self.ffs3 and attributes & FFS_ATTRIB_LARGE_FILE \
            else FILE_HEADER_SIZE


class Budget:
    """What one run has spent of MAX_UNPACKED and MAX_ITEMS."""

    def __init__(self):
        self.unpacked = 0
        self.items = 0

    def count(self, where: str) -> None:
        self.items += 1
        if self.items > MAX_ITEMS:
            raise FwError(f"{where}: more than {MAX_ITEMS} volume headers, files and sections "
                          f"in the image; not read further")

    def unpack(self, size: int, where: str) -> None:
        if size > MAX_UNPACKED - self.unpacked:
            raise FwError(f"{where}: LZMA header states {size:#x} bytes, more than the "
                          f"{MAX_UNPACKED - self.unpacked:#x} left of the {MAX_UNPACKED:#x} "
                          f"one run decompresses")
        self.unpacked += size


def checksum16_view(data) -> int:
    return (-sum(memoryview(data).cast("B").cast("H"))) & 0xFFFF


def volume_header_fault(buf, offset: int) -> str | None:
    """Why the bytes at `offset` are not a sound volume header (None when they
    are). The cheap fields go first: the checksum is summed only for a header
    whose sizes make sense."""
    if offset + 56 > len(buf):
        return "header runs past the end"
    if buf[offset + 40:offset + 44] != FV_SIGNATURE:
        return "no volume signature"
    length = struct.unpack_from("<Q", buf, offset + 32)[0]
    header_length = struct.unpack_from("<H", buf, offset + 48)[0]
    if header_length < 64 or header_length % 2 or header_length > MAX_VOLUME_HEADER:
        return f"header length {header_length:#x} is not a volume header's"
    if length < header_length:
        return f"length {length:#x} is shorter than the header"
    if offset + length > len(buf):
        return f"length {length:#x} runs past the end of what holds it ({len(buf) - offset:#x} bytes)"
    if checksum16_view(buf[offset:offset + header_length]) != 0:
        return "header checksum wrong"
    return None


def file_system_known(buf, offset: int) -> bool:
    return bytes(buf[offset + 16:offset + 32]) in (FFS2_GUID, FFS3_GUID)


def parse_volume(buf, offset: int = 0, budget: Budget | None = None, where: str = "") -> Volume:
    """Reads a volume without copying it (the data are a view of `buf` unless
    `buf` is a bytearray the caller means to change)."""
    fault = volume_header_fault(buf, offset)
    if fault:
        raise FwError(f"{where or f'volume at {offset:#x}'}: {fault}")
    length = struct.unpack_from("<Q", buf, offset + 32)[0]
    data = buf if offset == 0 and length == len(buf) else memoryview(buf)[offset:offset + length]
    if not file_system_known(data, 0):
        raise FwError(f"volume at {offset:#x} has file system {guid_text(data[16:32])}, not FFS2/FFS3")
    attributes, header_length, _, ext_offset = struct.unpack_from("<IHHH", data, 44)
    if data[55] != 2:
        raise FwError(f"{where or f'volume at {offset:#x}'}: header revision {data[55]}, "
                      f"an FFS2/FFS3 volume's is 2")
    name = None
    files_start = align_up(header_length, 8)
    if ext_offset:
        if ext_offset < header_length or ext_offset + 20 > length:
            raise FwError(f"volume at {offset:#x}: extended header at {ext_offset:#x} outside "
                          f"{header_length:#x}..{length:#x}")
        name = bytes(data[ext_offset:ext_offset + 16])
        ext_size = struct.unpack_from("<I", data, ext_offset + 16)[0]
        if ext_size < 20 or ext_offset + ext_size > length:
            raise FwError(f"volume at {offset:#x}: extended header size {ext_size:#x} "
                          f"does not fit the volume")
        files_start = align_up(ext_offset + ext_size, 8)
    volume = Volume(data, attributes, header_length, files_start, [], files_start, name,
                    data[16:32] == FFS3_GUID)
    volume.where = where or f"volume {volume.label()} at {offset:#x}"
    erased = bytes([volume.erase_byte]) * FILE_HEADER_SIZE
    position = files_start
    while position + FILE_HEADER_SIZE <= length:
        if data[position:position + FILE_HEADER_SIZE] == erased:
            break
        here = f"{volume.where}: file at {position:#x}"
        if budget:
            budget.count(here)
        file_attributes = data[position + 19]
        size = int.from_bytes(data[position + 20:position + 23], "little")
        header_size = volume.file_header_size(file_attributes)
        if position + header_size > length:
            raise FwError(f"{here}: its header runs past the end of the volume")
        if header_size == LARGE_FILE_HEADER_SIZE:
            size = struct.unpack_from("<Q", data, position + 24)[0]
        header_sum = sum8(data[position:position + header_size])
        header_sum -= data[position + 17] + data[position + 23]
        if header_sum & 0xFF:
            raise FwError(f"{here}: header checksum wrong")
        state = data[position + 23]
        positive = (~state & 0xFF) if volume.erase_byte == 0xFF else state
        if positive & 0xC0 or not positive & 0x01:
            raise FwError(f"{here}: state {state:#04x} does not fit the volume's erase "
                          f"polarity {int(volume.erase_byte == 0xFF)}")
        if size < header_size or position + size > length:
            raise FwError(f"{here}: bad size {size:#x}")
        volume.files.append(FfsFile(position, size, header_size, bytes(data[position:position + 16]),
                                    data[position + 18], file_attributes, positive))
        position = align_up(position + size, 8)
    volume.free_start = min(position, length)
    if bytes(data[volume.free_start:]).strip(bytes([volume.erase_byte])):
        raise FwError(f"volume {volume.label()}: data after the last file")
    return volume


def file_data_fault(volume: Volume, ffs: FfsFile) -> str | None:
    data = volume.data[ffs.data_offset:ffs.offset + ffs.size]
    stored = volume.data[ffs.offset + 17]
    if ffs.attributes & FFS_ATTRIB_CHECKSUM:
        if (sum(bytes(data)) + stored) & 0xFF:
            return "data checksum wrong"
    elif stored != FFS_FIXED_CHECKSUM:
        return f"data checksum {stored:#04x} where a file without one has 0xaa"
    return None


def free_space(volume: Volume) -> int:
    return volume.length - volume.free_start


def polarised_state(volume: Volume, state: int) -> int:
    return (~state & 0xFF) if volume.erase_byte == 0xFF else state


def pad_file(volume: Volume, size: int) -> bytes:
    header = bytearray(b"\xFF" * 16 + struct.pack("<BBBB", 0, 0, FILE_TYPE_PAD, 0)
                       + size.to_bytes(3, "little") + b"\0")
    header[16] = checksum8(header)
    header[17] = FFS_FIXED_CHECKSUM
    header[23] = polarised_state(volume, FILE_STATE_VALID)
    return bytes(header) + bytes([volume.erase_byte]) * (size - FILE_HEADER_SIZE)


def pad_files(volume: Volume, gap: int) -> bytes:
    """Pad files over a gap (a multiple of 8, 24 bytes or more); a gap larger
    than one pad header can state takes several."""
    out = bytearray()
    while gap:
        size = min(gap, MAX_PAD_SIZE)
        if 0 < gap - size < FILE_HEADER_SIZE:
            size -= 32
        out += pad_file(volume, size)
        gap -= size
    return bytes(out)


def place_file(volume: Volume, ffs: bytes) -> None:
    """Appends a complete file in the volume's free space, its data on the
    alignment its header states, with pad files over any gap before it."""
    if len(ffs) < FILE_HEADER_SIZE:
        raise FwError("firmware file shorter than its header")
    attributes = ffs[19]
    header_size = volume.file_header_size(attributes)
    alignment = max(file_alignment(attributes), 8)
    state = ffs[23]
    if state not in (FILE_STATE_VALID, (~FILE_STATE_VALID) & 0xFF):
        raise FwError(f"file {guid_text(ffs)} is not in the finished state (state {state:#04x})")
    # The gap before the file must be empty or hold at least a pad file header.
    position = align_up(volume.free_start + header_size, alignment) - header_size
    gap = position - volume.free_start
    if 0 < gap < FILE_HEADER_SIZE:
        position += alignment
        gap += alignment
    end = position + len(ffs)
    if end > volume.length:
        raise FwError(f"no room in volume {volume.label()}: file {guid_text(ffs)} needs "
                      f"{end - volume.free_start:#x} bytes with its alignment, "
                      f"{free_space(volume):#x} are free")
    if gap:
        volume.data[volume.free_start:position] = pad_files(volume, gap)
    placed = bytearray(ffs)
    placed[23] = polarised_state(volume, FILE_STATE_VALID)
    volume.data[position:end] = placed
    volume.files.append(FfsFile(position, len(ffs), header_size, bytes(ffs[:16]), ffs[18],
                                attributes, FILE_STATE_VALID))
    volume.free_start = min(align_up(end, 8), volume.length)


DEPEX_SECTION_TYPES = {SECTION_PEI_DEPEX: "PEI", 0x13: "DXE", 0x1C: "MM"}
SECTION_TE = 0x12


def depex_fault(expression: bytes, pei: bool) -> str | None:
    """Why a dependency expression would not evaluate (None when it would):
    every opcode known, operands in range, one value left at END, END last."""
    depth = 0
    position = 0
    while position < len(expression):
        opcode = expression[position]
        if opcode in (0x00, 0x01, 0x09) and (pei or position):
            # BEFORE, AFTER and SOR stand alone at the start of a DXE expression.
            return f"opcode {opcode:#04x} at {position} is not allowed here"
        if opcode in (0x00, 0x01, 0x02):
            if position + 17 > len(expression):
                return f"GUID of opcode {opcode:#04x} at {position} cut short"
            position += 17
            depth += opcode == DEPEX_PUSH
            continue
        if opcode in (DEPEX_AND, 0x04):
            if depth < 2:
                return f"opcode {opcode:#04x} at {position} has fewer than two operands"
            depth -= 1
        elif opcode == 0x05:
            if depth < 1:
                return f"NOT at {position} has no operand"
        elif opcode in (DEPEX_TRUE, 0x07):
            depth += 1
        elif opcode == DEPEX_END:
            if position != len(expression) - 1:
                return f"END at {position} is not the last byte"
            if depth != 1 and not (depth == 0 and position > 0 and expression[0] in (0, 1, 9)):
                return f"END leaves {depth} values, not one"
            return None
        elif opcode != 0x09:
            return f"unknown opcode {opcode:#04x} at {position}"
        position += 1
    return "no END"


def check_file(ffs: bytes) -> None:
    """Refuses what is not one complete, sound firmware file: header and data
    checksums, state, type and name, and for files of sections the section
    sizes, the dependency expressions and the images."""
    if len(ffs) < FILE_HEADER_SIZE or ffs[19] & FFS_ATTRIB_LARGE_FILE:
        raise FwError("not a firmware file with a plain header")
    size = int.from_bytes(ffs[20:23], "little")
    header = bytearray(ffs[:FILE_HEADER_SIZE])
    header[17] = header[23] = 0
    if size != len(ffs) or sum8(header) != 0:
        raise FwError(f"not a firmware file: size field {size:#x} for {len(ffs):#x} bytes, "
                      f"header sum {sum8(header):#04x}")
    name = guid_text(ffs)
    if ffs[19] & FFS_ATTRIB_CHECKSUM:
        if (sum(ffs[FILE_HEADER_SIZE:]) + ffs[17]) & 0xFF:
            raise FwError(f"file {name}: data checksum wrong")
    elif ffs[17] != FFS_FIXED_CHECKSUM:
        raise FwError(f"file {name}: data checksum {ffs[17]:#04x} where a file without one has 0xaa")
    file_type = ffs[18]
    if file_type == 0x00 or FILE_TYPE_PAD <= file_type or 0x10 <= file_type < 0xC0:
        raise FwError(f"file {name}: type {file_type:#04x} is not one to insert")
    if ffs[:16] == b"\xFF" * 16:
        raise FwError("file with the all-ones name, which marks pad files")
    if file_type not in SECTIONED_FILE_TYPES:
        return
    data = ffs[FILE_HEADER_SIZE:]
    images = 0
    for sec in parse_sections(data, f"file {name}"):
        body = data[sec.offset + sec.header_size:sec.offset + sec.size]
        where = f"file {name}: section at {sec.offset:#x}"
        if sec.section_type in DEPEX_SECTION_TYPES:
            fault = depex_fault(body, sec.section_type == SECTION_PEI_DEPEX)
            if fault:
                raise FwError(f"{where}: dependency expression: {fault}")
        elif sec.section_type == SECTION_PE32:
            try:
                pe32_section_alignment(body)
            except FwError as error:
                raise FwError(f"{where}: {error}") from None
            images += 1
        elif sec.section_type == SECTION_TE:
            if body[:2] != b"VZ":
                raise FwError(f"{where}: TE image has no VZ header")
            images += 1
    if file_type in (FILE_TYPE_PEI_CORE, FILE_TYPE_PEIM) and images != 1:
        raise FwError(f"file {name}: a PEI module holds one PE32 or TE image, this one {images}")


def insert_files(volume: Volume, files: list[bytes]) -> None:
    for ffs in files:
        check_file(ffs)
        # Alignment counts from the volume base, so it holds in memory only as
        # far as the volume itself is aligned.
        alignment = file_alignment(ffs[19])
        volume_alignment = 1 << ((volume.attributes >> 16) & 0x1F)
        if alignment > max(volume_alignment, 8):
            raise FwError(f"file {guid_text(ffs)} needs alignment {alignment}, more than the "
                          f"{volume_alignment} of volume {volume.label()}")
        if any(existing.name == ffs[:16] and existing.file_type != FILE_TYPE_PAD
               for existing in volume.files):
            raise FwError(f"volume {volume.label()} already holds a file {guid_text(ffs)}")
        place_file(volume, ffs)


def replace_file_data(volume: Volume, index: int, new_data: bytes) -> None:
    """Gives file `index` new data (size and checksums follow) and lays out the
    files after it again, each on its own alignment, with fresh pad files."""
    old = volume.files[index]
    raw = volume.data[old.offset:old.offset + old.size]
    later = [bytes(volume.data[f.offset:f.offset + f.size]) for f in volume.files[index + 1:]
             if f.file_type != FILE_TYPE_PAD]
    if old.header_size != FILE_HEADER_SIZE:
        raise FwError("files with large-file headers are not rebuilt here")
    if any(f.name == VOLUME_TOP_FILE_GUID for f in volume.files[index + 1:]):
        # The reset vector's file must end exactly at the volume's end.
        raise FwError(f"volume {volume.label()}: the volume top file would have to move")
    rebuilt = make_file(bytes(raw[:16]), raw[18], new_data, raw[19] & ~FFS_ATTRIB_CHECKSUM,
                        checksum=bool(raw[19] & FFS_ATTRIB_CHECKSUM))
    volume.data[old.offset:] = bytes([volume.erase_byte]) * (volume.length - old.offset)
    volume.files = volume.files[:index]
    volume.free_start = old.offset
    # The file keeps its place, which already satisfied its alignment.
    place_file(volume, rebuilt)
    for ffs in later:
        place_file(volume, ffs)


def make_volume(length: int, files: list[bytes] = (), name: str | None = None,
                alignment_log2: int = 7, erase_polarity: bool = True) -> bytes:
    """An FFS2 volume of `length` bytes (a multiple of 4 KiB blocks) holding
    `files` in order. A name goes into an extended header, which sits in a pad
    file of its own, the usual arrangement."""
    if length % 0x1000 or length < 0x1000:
        raise FwError("volume length must be a nonzero multiple of 0x1000")
    header_length = 56 + 16
    attributes = 0x0000FEFF & ~(0 if erase_polarity else FVB2_ERASE_POLARITY)
    attributes |= alignment_log2 << 16
    erase = b"\xFF" if erase_polarity else b"\0"
    header = bytearray(b"\0" * 16 + FFS2_GUID + struct.pack("<Q", length) + FV_SIGNATURE
                       + struct.pack("<IHHHBB", attributes, header_length, 0,
                                     header_length + FILE_HEADER_SIZE if name else 0, 0, 2)
                       + struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0))
    struct.pack_into("<H", header, 50, checksum16(bytes(header)))
    data = bytearray(header + erase * (length - header_length))
    volume = Volume(data, attributes, header_length, header_length, [], header_length, None)
    if name:
        extended = guid_bytes(name) + struct.pack("<I", 20)
        pad = bytearray(pad_file(volume, FILE_HEADER_SIZE + len(extended)))
        pad[FILE_HEADER_SIZE:] = extended
        data[header_length:header_length + len(pad)] = pad
    volume = parse_volume(data)
    for ffs in files:
        place_file(volume, ffs)
    return bytes(volume.data)


# --- Sections inside files ------------------------------------------------------------

@dataclass
class Section:
    offset: int           # in the section list it belongs to
    size: int
    section_type: int
    header_size: int


def parse_sections(data, where: str = "sections", budget: Budget | None = None) -> list[Section]:
    sections = []
    position = 0
    while position + 4 <= len(data):
        size = int.from_bytes(data[position:position + 3], "little")
        section_type = data[position + 3]
        header_size = 4
        if budget:
            budget.count(f"{where}: section at {position:#x}")
        if size == 0xFFFFFF:
            if position + 8 > len(data):
                raise FwError(f"{where}: section at {position:#x}: extended size header cut short")
            size = struct.unpack_from("<I", data, position + 4)[0]
            header_size = 8
        if size < header_size or position + size > len(data):
            raise FwError(f"{where}: bad section size {size:#x} at {position:#x}")
        sections.append(Section(position, size, section_type, header_size))
        position = align_up(position + size, 4)
    return sections


LZMA_DICT_MIN = 1 << 12         # the smallest dictionary the codec takes; decoders read
                                # a smaller stated size as this one
LZMA_ENCODE_DICT_MAX = 64 << 20  # encoding takes about 11 times the dictionary in memory


def lzma_properties(props: bytes, where: str = "LZMA section") -> tuple[int, int, int, int]:
    """(lc, lp, pb, dictionary size) of the 5 property bytes, refused where the
    codec cannot take them."""
    code = props[0]
    if code >= 9 * 5 * 5:
        raise FwError(f"{where}: bad LZMA properties byte {code:#04x}")
    lc, lp, pb = code % 9, code // 9 % 5, code // 45
    if lc + lp > 4:
        raise FwError(f"{where}: LZMA properties lc={lc} lp={lp}: lc+lp above 4 is not decoded here")
    return lc, lp, pb, struct.unpack_from("<I", props, 1)[0]


def lzma_filter(lc: int, lp: int, pb: int, dict_size: int) -> dict:
    return {"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}


def lzma_unpack(stream, budget: Budget | None = None, where: str = "LZMA section") -> tuple[bytes, bytes]:
    """Decodes the 13-byte-header LZMA format: (data, the 5 property bytes)."""
    if len(stream) < 13:
        raise FwError(f"{where}: LZMA stream shorter than its header")
    props = bytes(stream[:5])
    lc, lp, pb, dict_size = lzma_properties(props, where)
    size = struct.unpack_from("<Q", stream, 5)[0]
    # The stated size (all ones means "unknown") is charged before any decoding.
    (budget or Budget()).unpack(size, where)
    # No match reaches further back than the output is long, so a dictionary of
    # the output's size decodes every stream a firmware decoder reads (it decodes
    # into one flat buffer), whatever dictionary size the header states; the
    # stated size only bounds the window from above.
    window = max(LZMA_DICT_MIN, min(dict_size, size) if dict_size >= LZMA_DICT_MIN else size)
    try:
        decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[lzma_filter(lc, lp, pb, window)])
        data = decoder.decompress(stream[13:], max_length=size)
    except (lzma.LZMAError, ValueError) as error:
        raise FwError(f"{where}: LZMA data do not decode: {error}") from None
    if len(data) != size:
        raise FwError(f"{where}: LZMA data decode to {len(data):#x} bytes, header says {size:#x}")
    return data, props


def lzma_pack(data: bytes, props: bytes) -> bytes:
    """Encodes with the original stream's properties, the dictionary size
    clamped to what the encoder takes and a bounded memory. The encoder writes
    an unknown size and an end marker; the size is written into the header, as
    firmware decoders size their output buffer from it (they accept the marker)."""
    lc, lp, pb, dict_size = lzma_properties(props)
    dict_size = min(max(dict_size, LZMA_DICT_MIN), LZMA_ENCODE_DICT_MAX)
    options = dict(lzma_filter(lc, lp, pb, dict_size), preset=9)
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[options]))
    stream[5:13] = struct.pack("<Q", len(data))
    return bytes(stream)


# --- The image as a tree ------------------------------------------------------------

@dataclass
class Node:
    """A volume somewhere in the image and the path of containers leading to it;
    or, with no volume, a note on something skipped."""
    volume: Volume | None
    # Each step: (kind, detail) from the outside in; rebuilt from the inside out.
    path: list = field(default_factory=list)
    # What holds the volume when fwpack cannot read (so cannot rebuild) it.
    enclosure: str | None = None
    note: str | None = None


def enclosing_section(image, offset: int, length: int) -> str | None:
    """An FV-image section header right before a volume found by the scan: the
    volume is the content of a section that lies in nothing fwpack read."""
    if offset >= 4 and image[offset - 1] == SECTION_FV_IMAGE:
        size = int.from_bytes(image[offset - 4:offset - 1], "little")
        if size >= length + 4:
            return f"an FV-image section at {offset - 4:#x} that lies in no volume fwpack reads"
    if offset >= 8 and image[offset - 5] == SECTION_FV_IMAGE and image[offset - 8:offset - 5] == b"\xFF" * 3:
        return f"an FV-image section at {offset - 8:#x} that lies in no volume fwpack reads"
    return None


def scan_image(image: bytes, budget: Budget, out: list[Node]) -> None:
    """Finds the volumes of a flash image: sound headers on 8-byte boundaries,
    each volume's extent skipped once read. A damaged header that still looks
    like a volume's is noted, and volumes inside the extent it states are
    marked as enclosed by it."""
    view = memoryview(image)
    damaged: list[tuple[int, int, str]] = []
    search = 40
    floor = 0
    while True:
        hit = image.find(FV_SIGNATURE, search)
        if hit < 0:
            return
        search = hit + 1
        offset = hit - 40
        if offset < floor or offset % 8:
            continue
        budget.count(f"volume header at {offset:#x}")
        fault = volume_header_fault(image, offset)
        if fault:
            header_length = struct.unpack_from("<H", image, offset + 48)[0] if offset + 56 <= len(image) else 0
            if file_system_known(image, offset) or (image[offset + 55:offset + 56] == b"\x02"
                                                    and 64 <= header_length <= MAX_VOLUME_HEADER):
                claimed = struct.unpack_from("<Q", image, offset + 32)[0]
                damaged.append((offset, min(offset + max(claimed, 56), len(image)), fault))
                out.append(Node(None, note=f"volume header at {offset:#x} damaged: {fault}; not read"))
            continue
        length = struct.unpack_from("<Q", image, offset + 32)[0]
        floor = offset + align_up(length, 8)
        search = max(search, floor + 40)
        if not file_system_known(image, offset):
            out.append(Node(None, note=f"volume at {offset:#x} length {length:#x}: file system "
                                       f"{guid_text(image[offset + 16:offset + 32])}, not FFS2/FFS3; skipped"))
            continue
        enclosure = next((f"the volume at {start:#x}, whose header is damaged ({why})"
                          for start, end, why in damaged if start < offset < end), None)
        enclosure = enclosure or enclosing_section(image, offset, length)
        volume = parse_volume(view, offset, budget)
        walk_volume(volume, [("image", offset)], out, budget, 1, enclosure)


def walk_volume(volume: Volume, path: list, out: list[Node], budget: Budget, depth: int,
                enclosure: str | None = None) -> None:
    out.append(Node(volume, path, enclosure))
    for index, ffs in enumerate(volume.files):
        if ffs.file_type not in SECTIONED_FILE_TYPES or ffs.state & FILE_STATE_DELETED:
            continue
        data = volume.data[ffs.data_offset:ffs.offset + ffs.size]
        walk_sections(data, path + [("file", volume, index)], out, budget, depth,
                      f"{volume.where}: file {guid_text(ffs.name)}", enclosure)


def walk_sections(data, path: list, out: list[Node], budget: Budget, depth: int, where: str,
                  enclosure: str | None) -> None:
    if depth > MAX_DEPTH:
        raise FwError(f"{where}: volumes and sections nested deeper than {MAX_DEPTH} levels")
    data = memoryview(data)  # every body and payload below is a view, not a copy
    for sec in parse_sections(data, where, budget):
        body = data[sec.offset + sec.header_size:sec.offset + sec.size]
        here = f"{where}: section at {sec.offset:#x}"
        step = ("section", data, sec)
        if sec.section_type == SECTION_FV_IMAGE:
            fault = volume_header_fault(body, 0)
            if fault:
                raise FwError(f"{here}: FV-image section without a volume: {fault}")
            if not file_system_known(body, 0):
                out.append(Node(None, note=f"{here}: volume of file system {guid_text(body[16:32])}, "
                                           f"not FFS2/FFS3; skipped"))
                continue
            inner = parse_volume(body, 0, budget, f"{here}: volume")
            inner.where = f"volume {inner.label()} in {here}"
            walk_volume(inner, path + [step], out, budget, depth + 1, enclosure)
        elif sec.section_type == SECTION_GUID_DEFINED:
            if len(body) < 20:
                raise FwError(f"{here}: GUID-defined section shorter than its header")
            guid = bytes(body[:16])
            data_offset, attributes = struct.unpack_from("<HH", body, 16)
            if not sec.header_size + 20 <= data_offset <= sec.size:
                raise FwError(f"{here}: data offset {data_offset:#x} outside "
                              f"{sec.header_size + 20:#x}..{sec.size:#x}")
            payload = data[sec.offset + data_offset:sec.offset + sec.size]
            if guid == LZMA_SECTION_GUID:
                inner, props = lzma_unpack(payload, budget, here)
                walk_sections(inner, path + [step, ("lzma", inner, props)], out, budget, depth + 1,
                              f"{here} (LZMA)", enclosure)
            elif guid == CRC32_SECTION_GUID:
                if data_offset < sec.header_size + 24:
                    raise FwError(f"{here}: CRC32 section header too short")
                if zlib.crc32(payload) != struct.unpack_from("<I", body, 20)[0]:
                    raise FwError(f"{here}: CRC32 of the section data wrong")
                walk_sections(payload, path + [step, ("plain", payload, None)], out, budget,
                              depth + 1, f"{here} (CRC32)", enclosure)
            elif not attributes & GUIDED_PROCESSING_REQUIRED:
                walk_sections(payload, path + [step, ("plain", payload, None)], out, budget,
                              depth + 1, here, enclosure)
            # Any other encoding is not looked into.
        elif sec.section_type == SECTION_COMPRESSION:
            if len(body) < 5:
                raise FwError(f"{here}: compression section shorter than its header")
            if body[4] == 0:
                walk_sections(body[5:], path + [step, ("plain", body[5:], None)], out, budget,
                              depth + 1, here, enclosure)


def image_nodes(image: bytes, budget: Budget | None = None) -> list[Node]:
    nodes: list[Node] = []
    scan_image(bytes(image), budget or Budget(), nodes)
    return nodes


def rebuild(node: Node, image: bytes) -> bytes:
    """Carries the changed volume of `node` out to a new image."""
    content = bytes(node.volume.data)   # what the innermost container now holds
    kind_of_content = "volume"
    for step in reversed(node.path):
        kind = step[0]
        if kind == "section":
            _, list_data, sec = step
            if sec.header_size != 4:
                raise FwError("sections with extended size headers are not rebuilt here")
            if kind_of_content == "volume":
                new_section = section(sec.section_type, content)
            else:
                new_section = encapsulation(list_data, sec, content)
            content = (bytes(list_data[:sec.offset]) + new_section
                       + splice_tail(list_data, sec, len(new_section)))
            kind_of_content = "sections"
        elif kind == "lzma":
            content = lzma_pack(content, step[2])
            kind_of_content = "payload"
        elif kind == "plain":
            kind_of_content = "payload"
        elif kind == "file":
            _, volume, index = step
            volume = parse_volume(bytearray(volume.data))  # a fresh copy: siblings stay untouched
            replace_file_data(volume, index, content)
            content = bytes(volume.data)
            kind_of_content = "volume"
        elif kind == "image":
            offset = step[1]
            return image[:offset] + content + image[offset + len(content):]
    raise FwError("volume is not part of the image")


def encapsulation(list_data, sec: Section, payload: bytes) -> bytes:
    """An encapsulation section (GUID-defined, or compression of type "none")
    with its header kept and its sizes set for a new payload."""
    if sec.section_type == SECTION_GUID_DEFINED:
        data_offset = struct.unpack_from("<H", list_data, sec.offset + 20)[0]
        header = bytearray(list_data[sec.offset:sec.offset + data_offset])
        if header[4:20] == CRC32_SECTION_GUID:
            # The CRC32 of the data follows the GUID-defined header.
            if len(header) < 28:
                raise FwError("CRC32 section header too short")
            header[24:28] = struct.pack("<I", zlib.crc32(payload))
    else:
        header = bytearray(list_data[sec.offset:sec.offset + 9])
        header[4:8] = struct.pack("<I", len(payload))
    size = len(header) + len(payload)
    if size >= 0xFFFFFF:
        raise FwError("rebuilt section too large")
    header[0:3] = size.to_bytes(3, "little")
    return bytes(header) + payload


def splice_tail(list_data, sec: Section, new_size: int) -> bytes:
    """The sections after `sec`, kept on 4-byte boundaries after its new size.
    Nothing in a section depends on its place in the list but that alignment."""
    tail = bytes(list_data[align_up(sec.offset + sec.size, 4):])
    if not tail:
        return b""
    pad = align_up(sec.offset + new_size, 4) - (sec.offset + new_size)
    return b"\0" * pad + tail


def pei_volume(nodes: list[Node], name: str | None) -> Node:
    volumes = [node for node in nodes if node.volume is not None]
    skipped = len(nodes) - len(volumes)
    also = f" ({skipped} skipped: see list)" if skipped else ""
    if not volumes:
        raise FwError(f"the image holds no firmware volume{also}")
    if name is not None:
        wanted = guid_bytes(name)
        matches = [node for node in volumes if node.volume.name == wanted]
        if not matches:
            raise FwError(f"the image holds no volume named {name.upper()}{also}")
        found = matches[0]
    else:
        found = next((node for node in volumes
                      if any(f.file_type == FILE_TYPE_PEI_CORE for f in node.volume.files)), None)
        if found is None:
            raise FwError(f"the image holds no volume with a PEI Foundation (name one with --volume){also}")
    if found.enclosure:
        raise FwError(f"{found.volume.where} lies inside {found.enclosure}: what encloses it "
                      f"cannot be rebuilt, so it is not changed")
    return found


def check_chain(node: Node) -> None:
    """The files that enclose the volume, and the volume's own files, must be
    sound before they are rebuilt: a rebuild would give a damaged file fresh
    checksums."""
    for step in node.path:
        if step[0] == "file":
            _, volume, index = step
            fault = file_data_fault(volume, volume.files[index])
            if fault:
                raise FwError(f"{volume.where}: file {guid_text(volume.files[index].name)}: {fault}")
    for ffs in node.volume.files:
        fault = file_data_fault(node.volume, ffs)
        if fault:
            raise FwError(f"{node.volume.where}: file {guid_text(ffs.name)} at {ffs.offset:#x}: {fault}")


def insert_into_image(image: bytes, files: list[bytes], volume_name: str | None = None) -> bytes:
    for ffs in files:
        check_file(ffs)
    node = pei_volume(image_nodes(image), volume_name)
    check_chain(node)
    node.volume.data = bytearray(node.volume.data)
    insert_files(node.volume, files)
    return rebuild(node, image)


# --- Command line ------------------------------------------------------------------

def read_input(path: str) -> bytes:
    """Reads an input file: a regular file no larger than MAX_INPUT_SIZE."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None
    if stat.S_ISDIR(info.st_mode):
        raise UsageError(f"cannot read {path}: it is a directory")
    if not stat.S_ISREG(info.st_mode):
        raise UsageError(f"cannot read {path}: not a regular file")
    if not os.access(path, os.R_OK):
        raise UsageError(f"cannot read {path}: {os.strerror(errno.EACCES)}")
    if info.st_size > MAX_INPUT_SIZE:
        raise FwError(f"{path}: {info.st_size:#x} bytes, more than the {MAX_INPUT_SIZE:#x} "
                      f"an input may have")
    try:
        with open(path, "rb") as handle:
            data = handle.read(MAX_INPUT_SIZE + 1)
    except OSError as error:
        raise IoError(f"cannot read {path}: {error.strerror}") from None
    if len(data) > MAX_INPUT_SIZE:
        raise FwError(f"{path}: more than the {MAX_INPUT_SIZE:#x} bytes an input may have")
    return data


def resolve_links(path: str) -> str:
    """The path that writing `path` would change: symbolic links followed, a
    dangling one naming the file it would create."""
    current = path
    for _ in range(40):
        if not os.path.islink(current):
            return current
        link = os.readlink(current)
        current = link if os.path.isabs(link) else os.path.join(os.path.dirname(current), link)
    raise UsageError(f"{path}: too many levels of symbolic links")


def canonical(path: str) -> str:
    folder, name = os.path.split(os.path.abspath(path))
    return os.path.join(os.path.realpath(folder), name)


def mode_grants_write(mode: int) -> bool:
    # A mode that grants nobody write access is read-only, for root too: root
    # could write it, but whoever made it so did not want it changed.
    return bool(mode & 0o222)


class Output:
    """An output file, checked before anything is done: a regular file is
    replaced through a temporary file beside it (fsync, rename), keeping its
    mode and, for root, its owner; a FIFO or device is written in place."""

    def __init__(self, option: str, path: str):
        self.option, self.path = option, path
        self.target = resolve_links(path)
        self.identity = None
        self.exists = self.in_place = False
        self.mode = self.uid = self.gid = None
        self.temporary = None
        shown = f"{option} {path}"
        try:
            info = os.stat(self.target)
        except FileNotFoundError:
            info = None
        except OSError as error:
            raise UsageError(f"{shown}: {error.strerror}") from None
        if info is not None:
            self.exists = True
            self.identity = (info.st_dev, info.st_ino)
            if stat.S_ISDIR(info.st_mode):
                raise UsageError(f"{shown} is a directory")
            if stat.S_ISFIFO(info.st_mode) or stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode):
                if not os.access(self.target, os.W_OK):
                    raise UsageError(f"{shown} cannot be written; it is left as it is")
                self.in_place = True
                return
            if not stat.S_ISREG(info.st_mode):
                raise UsageError(f"{shown} is neither a file nor a device")
            if not mode_grants_write(info.st_mode) or not os.access(self.target, os.W_OK):
                raise UsageError(f"{shown} is read-only (mode {stat.S_IMODE(info.st_mode):04o}); "
                                 f"it is left as it is")
            self.mode, self.uid, self.gid = stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid
        folder = os.path.dirname(self.target) or "."
        if not os.path.isdir(folder):
            raise UsageError(f"{shown}: its folder does not exist")
        folder_mode = os.stat(folder).st_mode
        if not mode_grants_write(folder_mode) or not os.access(folder, os.W_OK | os.X_OK):
            raise UsageError(f"{shown}: its folder is read-only; "
                             + ("the file is left as it is" if self.exists else "nothing is written"))

    def same_as(self, path: str) -> bool:
        try:
            info = os.stat(path)
        except OSError:
            return canonical(self.target) == canonical(path)
        return self.identity == (info.st_dev, info.st_ino)

    def prepare(self, data: bytes) -> None:
        """Writes the data where they wait for commit(): the temporary file, or
        for a FIFO or device the target itself."""
        try:
            if self.in_place:
                with open(self.target, "wb", buffering=0) as handle:
                    handle.write(data)
                return
            folder, name = os.path.split(self.target)
            handle, self.temporary = tempfile.mkstemp(dir=folder or ".", prefix=f".{name}.fwpack-")
            with os.fdopen(handle, "wb") as out:
                if self.exists:
                    os.fchmod(out.fileno(), self.mode)
                    if os.geteuid() == 0:
                        os.fchown(out.fileno(), self.uid, self.gid)
                else:
                    umask = os.umask(0)
                    os.umask(umask)
                    os.fchmod(out.fileno(), 0o666 & ~umask)
                out.write(data)
                out.flush()
                # The data reach the disk before the rename makes them the
                # file's, so a crash leaves the old file or the new one.
                os.fsync(out.fileno())
        except OSError as error:
            self.abandon()
            kept = "the file is left as it was" if self.exists and not self.in_place else "nothing is written"
            raise IoError(f"cannot write {self.path}: {error.strerror}"
                          + ("" if self.in_place else f"; {kept}")) from None

    def commit(self) -> None:
        if self.temporary is None:
            return
        try:
            os.replace(self.temporary, self.target)
        except OSError as error:
            self.abandon()
            raise IoError(f"cannot replace {self.path}: {error.strerror}; "
                          f"the file is left as it was") from None
        self.temporary = None
        try:
            folder = os.open(os.path.dirname(self.target) or ".", os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
        except OSError:
            pass  # the file is in place; only its durability across a crash is in doubt

    def abandon(self) -> None:
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass
            self.temporary = None


def check_outputs(outputs: list[tuple[str, str]], inputs: list[tuple[str, str]]) -> list[Output]:
    """Refuses, before anything runs, an output that is an input or another
    output (the same file by device and inode, or by resolved path)."""
    checked: list[Output] = []
    for option, path in outputs:
        out = Output(option, path)
        for what, other in inputs:
            if out.same_as(other):
                raise UsageError(f"{option} {path} is the same file as {what} {other}: "
                                 f"an input is never changed")
        for earlier in checked:
            if (out.identity is not None and out.identity == earlier.identity) \
                    or canonical(out.target) == canonical(earlier.target):
                raise UsageError(f"{option} {path} is the same file as {earlier.option} {earlier.path}")
        checked.append(out)
    return checked


def write_outputs(outputs: list[Output], contents: list[bytes]) -> None:
    try:
        for out, data in zip(outputs, contents):
            out.prepare(data)
        for out in outputs:
            out.commit()
    finally:
        for out in outputs:
            out.abandon()


def command_peim(args) -> None:
    outputs = [("--out", args.out)] + ([("--depex-out", args.depex_out)] if args.depex_out else [])
    targets = check_outputs(outputs, [("--pe32", args.pe32)])
    pe32 = read_input(args.pe32)
    depex = depex_ppis(args.depex_ppi)
    ffs = make_peim(guid_bytes(args.guid), pe32, depex, args.name, args.version, args.build_number)
    write_outputs(targets, [ffs, depex][:len(targets)])


def command_insert(args) -> None:
    inputs = [("the image", args.image)] + [("the file", path) for path in args.files]
    targets = check_outputs([("--out", args.out)], inputs)
    image = read_input(args.image)
    files = []
    for path in args.files:
        ffs = read_input(path)
        try:
            check_file(ffs)
        except FwError as error:
            raise FwError(f"{path}: {error}") from None
        files.append(ffs)
    write_outputs(targets, [insert_into_image(image, files, args.volume)])


FILE_TYPE_NAMES = {0x01: "raw", 0x02: "freeform", 0x03: "sec-core", 0x04: "pei-core",
                   0x05: "dxe-core", 0x06: "peim", 0x07: "driver", 0x09: "application",
                   0x0B: "volume-image", 0xF0: "pad"}


def command_list(args) -> None:
    lines = []
    for node in image_nodes(read_input(args.image)):
        volume = node.volume
        if volume is None:
            lines.append(node.note)
            continue
        inside = f" (inside {node.enclosure}: insert does not change it)" if node.enclosure else ""
        lines.append(f"volume {volume.label()} length {volume.length:#x} free {free_space(volume):#x}{inside}")
        for ffs in volume.files:
            kind = FILE_TYPE_NAMES.get(ffs.file_type, f"type-{ffs.file_type:#04x}")
            lines.append(f"  {ffs.offset:#08x} {guid_text(ffs.name)} {kind} {ffs.size:#x}"
                         f" align {file_alignment(ffs.attributes)}")
    # The whole image is read before anything is printed: a listing is all of
    # it or a refusal.
    sys.stdout.write("".join(line + "\n" for line in lines))
    sys.stdout.flush()


class Parser(argparse.ArgumentParser):
    """Usage errors as one line, like every other refusal."""

    def error(self, message):
        command = self.prog.split()[1:]
        raise UsageError(f"{command[0] + ': ' if command else ''}{message} (see --help)")


def guid_argument(text: str) -> str:
    try:
        uuid.UUID(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a GUID: {text!r}") from None
    return text


def build_number_argument(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 <= value <= 0xFFFF:
        raise argparse.ArgumentTypeError(f"{value} is outside 0..65535")
    return value


def text_argument(text: str) -> str:
    if not text.isprintable() or not text.isascii():
        raise argparse.ArgumentTypeError(f"must be printable ASCII: {text!r}")
    return text


def main(argv=None) -> int:
    parser = Parser(prog="fwpack", description=__doc__.split("\n\n")[0],
                    epilog="Exit status:" + __doc__.split("Exit status:")[1],
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)

    peim = commands.add_parser("peim", help="package a PE32 image as a PEIM file")
    peim.add_argument("--pe32", required=True)
    peim.add_argument("--guid", required=True, type=guid_argument, help="the file's name GUID")
    peim.add_argument("--name", required=True, type=text_argument, help="user-interface name, also BASE_NAME")
    peim.add_argument("--version", required=True, type=text_argument)
    peim.add_argument("--build-number", type=build_number_argument, default=0, help="0 to 65535")
    peim.add_argument("--depex-ppi", action="append", default=[], metavar="GUID", type=guid_argument,
                      help="a PPI the module waits for (repeat: all of them)")
    peim.add_argument("--out", required=True)
    peim.add_argument("--depex-out", help="also write the dependency expression alone")
    peim.set_defaults(run=command_peim)

    insert = commands.add_parser("insert", help="place files in a copy of an image's PEI volume")
    insert.add_argument("image")
    insert.add_argument("files", nargs="+")
    insert.add_argument("--out", required=True)
    insert.add_argument("--volume", type=guid_argument,
                        help="name GUID of the volume (default: the one with the PEI Foundation)")
    insert.set_defaults(run=command_insert)

    listing = commands.add_parser("list", help="list the volumes and files of an image")
    listing.add_argument("image")
    listing.set_defaults(run=command_list)

    try:
        args = parser.parse_args(argv)
        args.run(args)
    except FwError as error:
        print(f"fwpack: {error}", file=sys.stderr)
        return error.status
    except BrokenPipeError:
        # Whoever read the listing stopped early; nothing more is written to it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        print("fwpack: standard output closed before the listing ended", file=sys.stderr)
        return EXIT_IO
    except OSError as error:
        print(f"fwpack: {error.strerror or error}", file=sys.stderr)
        return EXIT_IO
    except MemoryError:
        print("fwpack: out of memory", file=sys.stderr)
        return EXIT_INTERNAL
    except (struct.error, ValueError, IndexError, OverflowError, RecursionError, lzma.LZMAError) as error:
        # The last net: every input fault should have had its own check.
        print(f"fwpack: internal error: {type(error).__name__}: {error}", file=sys.stderr)
        return EXIT_INTERNAL
    return 0


if __name__ == "__main__":
    sys.exit(main())
