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
"""

from __future__ import annotations

import argparse
import lzma
import os
import struct
import sys
import tempfile
import uuid
import zlib
from dataclasses import dataclass, field


class FwError(Exception):
    """A refusal with a message meant for the person running the tool."""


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

@dataclass
class FfsFile:
    offset: int           # from the volume base
    size: int             # header and data
    header_size: int
    name: bytes
    file_type: int
    attributes: int

    @property
    def data_offset(self) -> int:
        return self.offset + self.header_size


@dataclass
class Volume:
    data: bytearray       # the whole volume, header included
    attributes: int
    header_length: int
    files_start: int
    files: list[FfsFile]
    free_start: int       # first byte after the last file, 8-aligned
    name: bytes | None    # from the extended header, when there is one

    @property
    def erase_byte(self) -> int:
        return 0xFF if self.attributes & FVB2_ERASE_POLARITY else 0x00

    @property
    def length(self) -> int:
        return len(self.data)

    def label(self) -> str:
        return guid_text(self.name) if self.name else "(unnamed)"


def looks_like_volume(buf, offset: int) -> bool:
    if offset + 56 > len(buf) or buf[offset + 40:offset + 44] != FV_SIGNATURE:
        return False
    length = struct.unpack_from("<Q", buf, offset + 32)[0]
    header_length = struct.unpack_from("<H", buf, offset + 48)[0]
    if header_length < 64 or header_length % 2 or length < header_length:
        return False
    if offset + length > len(buf):
        return False
    return checksum16(bytes(buf[offset:offset + header_length])) == 0


def parse_volume(buf, offset: int = 0) -> Volume:
    if not looks_like_volume(buf, offset):
        raise FwError(f"no firmware volume at offset {offset:#x}")
    length = struct.unpack_from("<Q", buf, offset + 32)[0]
    data = bytearray(buf[offset:offset + length])
    if data[16:32] not in (FFS2_GUID, FFS3_GUID):
        raise FwError(f"volume at {offset:#x} has file system {guid_text(data[16:32])}, not FFS2/FFS3")
    attributes, header_length, _, ext_offset = struct.unpack_from("<IHHH", data, 44)
    name = None
    files_start = align_up(header_length, 8)
    if ext_offset:
        if ext_offset + 20 > length:
            raise FwError(f"volume at {offset:#x}: extended header outside the volume")
        name = bytes(data[ext_offset:ext_offset + 16])
        ext_size = struct.unpack_from("<I", data, ext_offset + 16)[0]
        files_start = align_up(ext_offset + ext_size, 8)
    volume = Volume(data, attributes, header_length, files_start, [], files_start, name)
    erased = bytes([volume.erase_byte]) * FILE_HEADER_SIZE
    position = files_start
    while position + FILE_HEADER_SIZE <= length:
        if data[position:position + FILE_HEADER_SIZE] == erased:
            break
        file_attributes = data[position + 19]
        size = int.from_bytes(data[position + 20:position + 23], "little")
        header_size = FILE_HEADER_SIZE
        if file_attributes & FFS_ATTRIB_LARGE_FILE and data[16:32] == FFS3_GUID:
            header_size = LARGE_FILE_HEADER_SIZE
            size = struct.unpack_from("<Q", data, position + 24)[0]
        if size < header_size or position + size > length:
            raise FwError(f"volume {volume.label()}: file at {position:#x} has a bad size {size:#x}")
        volume.files.append(FfsFile(position, size, header_size, bytes(data[position:position + 16]),
                                    data[position + 18], file_attributes))
        position = align_up(position + size, 8)
    volume.free_start = min(position, length)
    if any(byte != volume.erase_byte for byte in data[volume.free_start:]):
        raise FwError(f"volume {volume.label()}: data after the last file")
    return volume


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


def place_file(volume: Volume, ffs: bytes) -> None:
    """Appends a complete file in the volume's free space, its data on the
    alignment its header states, with a pad file over any gap before it."""
    if len(ffs) < FILE_HEADER_SIZE:
        raise FwError("firmware file shorter than its header")
    attributes = ffs[19]
    header_size = LARGE_FILE_HEADER_SIZE if attributes & FFS_ATTRIB_LARGE_FILE else FILE_HEADER_SIZE
    alignment = max(file_alignment(attributes), 8)
    state = ffs[23]
    if state not in (FILE_STATE_VALID, (~FILE_STATE_VALID) & 0xFF):
        raise FwError(f"file {guid_text(ffs)} is not in the finished state (state {state:#04x})")
    position = volume.free_start
    # The gap before the file must be empty or hold at least a pad file header.
    while True:
        gap = position - volume.free_start
        if (position + header_size) % alignment == 0 and (gap == 0 or gap >= FILE_HEADER_SIZE):
            break
        position += 8
    end = position + len(ffs)
    if end > volume.length:
        raise FwError(f"no room in volume {volume.label()}: file {guid_text(ffs)} needs "
                      f"{end - volume.free_start:#x} bytes with its alignment, "
                      f"{free_space(volume):#x} are free")
    if gap:
        volume.data[volume.free_start:position] = pad_file(volume, gap)
    placed = bytearray(ffs)
    placed[23] = polarised_state(volume, FILE_STATE_VALID)
    volume.data[position:end] = placed
    volume.files.append(FfsFile(position, len(ffs), header_size, bytes(ffs[:16]), ffs[18], attributes))
    volume.free_start = min(align_up(end, 8), volume.length)


def check_file(ffs: bytes) -> None:
    """Refuses what is not one complete firmware file with a sound header."""
    if len(ffs) < FILE_HEADER_SIZE or ffs[19] & FFS_ATTRIB_LARGE_FILE:
        raise FwError("not a firmware file with a plain header")
    size = int.from_bytes(ffs[20:23], "little")
    header = bytearray(ffs[:FILE_HEADER_SIZE])
    header[17] = header[23] = 0
    if size != len(ffs) or sum8(header) != 0:
        raise FwError(f"not a firmware file: size field {size:#x} for {len(ffs):#x} bytes, "
                      f"header sum {sum8(header):#04x}")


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


def parse_sections(data: bytes) -> list[Section]:
    sections = []
    position = 0
    while position + 4 <= len(data):
        size = int.from_bytes(data[position:position + 3], "little")
        section_type = data[position + 3]
        header_size = 4
        if size == 0xFFFFFF:
            if position + 8 > len(data):
                break
            size = struct.unpack_from("<I", data, position + 4)[0]
            header_size = 8
        if size < header_size or position + size > len(data):
            raise FwError(f"bad section size {size:#x} at {position:#x}")
        sections.append(Section(position, size, section_type, header_size))
        position = align_up(position + size, 4)
    return sections


MAX_UNPACKED_SIZE = 256 << 20


def lzma_unpack(stream: bytes) -> tuple[bytes, bytes]:
    """Decodes the 13-byte-header LZMA format: (data, the 5 property bytes)."""
    if len(stream) < 13:
        raise FwError("LZMA stream shorter than its header")
    props = stream[:5]
    size = struct.unpack_from("<Q", stream, 5)[0]
    # A firmware section never unpacks to more than a flash part holds; a
    # larger size (or the "unknown" all-ones size) is not decoded into memory.
    if size > MAX_UNPACKED_SIZE:
        raise FwError(f"LZMA header states {size:#x} bytes, more than {MAX_UNPACKED_SIZE:#x}")
    decoder = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[lzma_filter(props)])
    try:
        data = decoder.decompress(stream[13:], max_length=size)
    except lzma.LZMAError as error:
        raise FwError(f"LZMA data does not decode: {error}") from None
    if len(data) != size:
        raise FwError(f"LZMA data decodes to {len(data):#x} bytes, header says {size:#x}")
    return data, props


def lzma_filter(props: bytes) -> dict:
    code = props[0]
    if code >= 9 * 5 * 5:
        raise FwError("bad LZMA properties")
    return {"id": lzma.FILTER_LZMA1, "lc": code % 9, "lp": code // 9 % 5, "pb": code // 45,
            "dict_size": struct.unpack_from("<I", props, 1)[0]}


def lzma_pack(data: bytes, props: bytes) -> bytes:
    """Encodes with the original stream's properties. The encoder writes an
    unknown size and an end marker; the size is written into the header, as
    firmware decoders size their output buffer from it (they accept the marker)."""
    options = dict(lzma_filter(props), preset=9)
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[options]))
    stream[5:13] = struct.pack("<Q", len(data))
    return bytes(stream)


# --- The image as a tree ------------------------------------------------------------

@dataclass
class Node:
    """A volume somewhere in the image and the path of containers leading to it."""
    volume: Volume
    # Each step: (kind, detail) from the outside in; rebuilt from the inside out.
    path: list = field(default_factory=list)


def find_volumes(image: bytes) -> list[tuple[int, Volume]]:
    found = []
    offset = 0
    while offset + 56 <= len(image):
        if looks_like_volume(image, offset):
            volume = parse_volume(image, offset)
            found.append((offset, volume))
            offset += align_up(volume.length, 8)
        else:
            offset += 8
    return found


def walk_volume(volume: Volume, path: list, out: list[Node]) -> None:
    out.append(Node(volume, path))
    for index, ffs in enumerate(volume.files):
        if ffs.file_type in (FILE_TYPE_RAW, FILE_TYPE_PAD):
            continue
        data = bytes(volume.data[ffs.data_offset:ffs.offset + ffs.size])
        try:
            walk_sections(data, path + [("file", volume, index)], out)
        except FwError:
            continue  # a file whose data are not sections holds no volume


def walk_sections(data: bytes, path: list, out: list[Node]) -> None:
    for sec in parse_sections(data):
        body = data[sec.offset + sec.header_size:sec.offset + sec.size]
        step = ("section", data, sec)
        if sec.section_type == SECTION_FV_IMAGE and looks_like_volume(body, 0):
            walk_volume(parse_volume(body, 0), path + [step], out)
        elif sec.section_type == SECTION_GUID_DEFINED and len(body) >= 20:
            guid = body[:16]
            data_offset, attributes = struct.unpack_from("<HH", body, 16)
            payload = data[sec.offset + data_offset:sec.offset + sec.size]
            if guid == LZMA_SECTION_GUID:
                inner, props = lzma_unpack(payload)
                walk_sections(inner, path + [step, ("lzma", inner, props)], out)
            elif not attributes & GUIDED_PROCESSING_REQUIRED:
                walk_sections(payload, path + [step, ("plain", payload, None)], out)
        elif sec.section_type == SECTION_COMPRESSION and len(body) >= 5 and body[4] == 0:
            walk_sections(body[5:], path + [step, ("plain", body[5:], None)], out)


def image_nodes(image: bytes) -> list[Node]:
    nodes: list[Node] = []
    for offset, volume in find_volumes(image):
        walk_volume(volume, [("image", offset)], nodes)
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
            content = (list_data[:sec.offset] + new_section
                       + splice_tail(list_data, sec, len(new_section)))
            kind_of_content = "sections"
        elif kind == "lzma":
            content = lzma_pack(content, step[2])
            kind_of_content = "payload"
        elif kind == "plain":
            kind_of_content = "payload"
        elif kind == "file":
            _, volume, index = step
            volume = parse_volume(volume.data)  # a fresh copy: siblings stay untouched
            replace_file_data(volume, index, content)
            content = bytes(volume.data)
            kind_of_content = "volume"
        elif kind == "image":
            offset = step[1]
            return image[:offset] + content + image[offset + len(content):]
    raise FwError("volume is not part of the image")


def encapsulation(list_data: bytes, sec: Section, payload: bytes) -> bytes:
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


def splice_tail(list_data: bytes, sec: Section, new_size: int) -> bytes:
    """The sections after `sec`, kept on 4-byte boundaries after its new size.
    Nothing in a section depends on its place in the list but that alignment."""
    tail = list_data[align_up(sec.offset + sec.size, 4):]
    if not tail:
        return b""
    pad = align_up(sec.offset + new_size, 4) - (sec.offset + new_size)
    return b"\0" * pad + tail


def pei_volume(nodes: list[Node], name: str | None) -> Node:
    if not nodes:
        raise FwError("the image holds no firmware volume")
    if name is not None:
        wanted = guid_bytes(name)
        matches = [node for node in nodes if node.volume.name == wanted]
        if not matches:
            raise FwError(f"the image holds no volume named {name.upper()}")
        return matches[0]
    for node in nodes:
        if any(f.file_type == FILE_TYPE_PEI_CORE for f in node.volume.files):
            return node
    raise FwError("the image holds no volume with a PEI Foundation (name one with --volume)")


def insert_into_image(image: bytes, files: list[bytes], volume_name: str | None = None) -> bytes:
    node = pei_volume(image_nodes(image), volume_name)
    insert_files(node.volume, files)
    return rebuild(node, image)


# --- Command line ------------------------------------------------------------------

def read_file(path: str) -> bytes:
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError as error:
        raise FwError(f"cannot read {path}: {error.strerror}") from None


def write_file(path: str, data: bytes | str) -> None:
    """Writes through a temporary file in the same folder, so a failed run
    leaves no half-written output and never a truncated input."""
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=".fwpack-")
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(handle, 0o666 & ~umask)
        with os.fdopen(handle, "wb") as out:
            out.write(data.encode() if isinstance(data, str) else data)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def command_peim(args) -> None:
    pe32 = read_file(args.pe32)
    depex = depex_ppis(args.depex_ppi)
    ffs = make_peim(guid_bytes(args.guid), pe32, depex, args.name, args.version, args.build_number)
    write_file(args.out, ffs)
    if args.depex_out:
        write_file(args.depex_out, depex)


def command_insert(args) -> None:
    if os.path.abspath(args.out) == os.path.abspath(args.image):
        raise FwError("--out must name a new file: the input image is never changed")
    image = read_file(args.image)
    files = [read_file(path) for path in args.files]
    write_file(args.out, insert_into_image(image, files, args.volume))


FILE_TYPE_NAMES = {0x01: "raw", 0x02: "freeform", 0x03: "sec-core", 0x04: "pei-core",
                   0x05: "dxe-core", 0x06: "peim", 0x07: "driver", 0x09: "application",
                   0x0B: "volume-image", 0xF0: "pad"}


def command_list(args) -> None:
    for node in image_nodes(read_file(args.image)):
        volume = node.volume
        print(f"volume {volume.label()} length {volume.length:#x} free {free_space(volume):#x}")
        for ffs in volume.files:
            kind = FILE_TYPE_NAMES.get(ffs.file_type, f"type-{ffs.file_type:#04x}")
            print(f"  {ffs.offset:#08x} {guid_text(ffs.name)} {kind} {ffs.size:#x}"
                  f" align {file_alignment(ffs.attributes)}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="fwpack", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    peim = commands.add_parser("peim", help="package a PE32 image as a PEIM file")
    peim.add_argument("--pe32", required=True)
    peim.add_argument("--guid", required=True, help="the file's name GUID")
    peim.add_argument("--name", required=True, help="user-interface name, also BASE_NAME")
    peim.add_argument("--version", required=True)
    peim.add_argument("--build-number", type=int, default=0)
    peim.add_argument("--depex-ppi", action="append", default=[], metavar="GUID",
                      help="a PPI the module waits for (repeat: all of them)")
    peim.add_argument("--out", required=True)
    peim.add_argument("--depex-out", help="also write the dependency expression alone")
    peim.set_defaults(run=command_peim)

    insert = commands.add_parser("insert", help="place files in a copy of an image's PEI volume")
    insert.add_argument("image")
    insert.add_argument("files", nargs="+")
    insert.add_argument("--out", required=True)
    insert.add_argument("--volume", help="name GUID of the volume (default: the one with the PEI Foundation)")
    insert.set_defaults(run=command_insert)

    listing = commands.add_parser("list", help="list the volumes and files of an image")
    listing.add_argument("image")
    listing.set_defaults(run=command_list)

    args = parser.parse_args(argv)
    try:
        args.run(args)
    except FwError as error:
        print(f"fwpack: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
