"""Tests of tools/fwpack: the PEIM file the build makes, read back by Debian's
UEFIExtract, and insertion into PEI volumes (synthetic ones, plain and
LZMA-compressed, and the system's 32-bit OVMF image).

UEFIExtract is the independent reader: it checks header and data checksums,
section layout and the dependency expression; every image insertion accepts
must read back with no message UEFIExtract did not already print for the
input. Hostile inputs are small by construction, so each refusal comes after
bounded work. The environment gives the paths:
FWPACK_DIR, FLASHPEIM_FFS (FlashPeim.efi/.inf/.depex sit next to it),
OVMF32_CODE and UEFIEXTRACT.
"""

import lzma
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.environ["FWPACK_DIR"])
import fwpack  # noqa: E402

FLASHPEIM_FFS = os.environ["FLASHPEIM_FFS"]
BUILD_DIR = os.path.dirname(FLASHPEIM_FFS)
OVMF32_CODE = os.environ.get("OVMF32_CODE", "")
UEFIEXTRACT = os.environ.get("UEFIEXTRACT", "UEFIExtract")

FLASHPEIM_GUID = "39A79A35-2FF6-463F-9DE0-628002023165"
PEI_VOLUME_GUID = "6938079B-B503-4E3D-9D24-B28337A25806"
OUTER_FILE_GUID = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"
CORE_GUID = "A1A2A3A4-B1B2-C1C2-D1D2-E1E2E3E4E5E6"
NEIGHBOUR_GUID = "0F0E0D0C-0B0A-0908-0706-050403020100"
MEMORY_DISCOVERED = "F894643D-C449-42D1-8EA8-85BDD8C65BDE"
# UEFIExtract says this of every image without a reset-vector file; it is no fault here.
NO_VTF_MESSAGE = "parse: not a single Volume Top File is found, the image may be corrupted"


# Every UEFIExtract run gets a folder in here; it goes when the tests end.
WORK = tempfile.TemporaryDirectory(prefix="fwpack-test-")


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


FLASHPEIM = read(FLASHPEIM_FFS)


def uefiextract(image, *args):
    """Runs UEFIExtract on a copy of `image` in a fresh folder: (messages, folder)."""
    folder = tempfile.mkdtemp(dir=WORK.name)
    path = os.path.join(folder, "image.bin")
    with open(path, "wb") as handle:
        handle.write(image)
    result = subprocess.run([UEFIEXTRACT, path, *args], cwd=folder, capture_output=True,
                            text=True, timeout=120)
    messages = [line for line in result.stdout.splitlines() if line and line != NO_VTF_MESSAGE]
    return messages, folder


def file_info(image, guid):
    """UEFIExtract's description of the file `guid`: a list of info texts, the
    file's own first, then its sections in order."""
    messages, folder = uefiextract(image, guid, "-o", "info", "-m", "info")
    infos_dir = os.path.join(folder, "info")
    if not os.path.isdir(infos_dir):
        return messages, []
    names = sorted(os.listdir(infos_dir),
                   key=lambda name: int(re.sub(r"\D", "", name) or 0))
    infos = []
    for name in names:
        with open(os.path.join(infos_dir, name)) as handle:
            infos.append(handle.read())
    return messages, infos


def info_value(info, key):
    match = re.search(rf"^{re.escape(key)}: (.*)$", info, re.M)
    return match.group(1) if match else None


def hex_value(info, key):
    return int(info_value(info, key).split("h")[0], 16)


def core_file():
    """A PEI core stand-in: its data is one raw section, enough to be read."""
    return fwpack.make_file(fwpack.guid_bytes(CORE_GUID), fwpack.FILE_TYPE_PEI_CORE,
                            fwpack.section(fwpack.SECTION_RAW, b"core" * 16))


def raw_file(guid, size, alignment_attributes=0):
    return fwpack.make_file(fwpack.guid_bytes(guid), fwpack.FILE_TYPE_FREEFORM,
                            fwpack.section(fwpack.SECTION_RAW, bytes(range(256)) * (size // 256)),
                            alignment_attributes)


def pei_volume(length=0x8000, extra=()):
    return fwpack.make_volume(length, [core_file(), *extra], name=PEI_VOLUME_GUID)


def lzma_section(payload):
    """A GUID-defined LZMA section, as a platform build writes it."""
    stream = fwpack.lzma_pack(payload, b"\x5D\x00\x00\x40\x00")
    header_size = 4 + 16 + 4
    return (struct.pack("<I", (header_size + len(stream)) | (fwpack.SECTION_GUID_DEFINED << 24))
            + fwpack.LZMA_SECTION_GUID + struct.pack("<HH", header_size,
                                                     fwpack.GUIDED_PROCESSING_REQUIRED)
            + stream)


def crc32_image():
    """The PEI volume inside a CRC32 GUID-defined section, whose check value
    must follow the change."""
    payload = fwpack.section(fwpack.SECTION_FV_IMAGE, pei_volume())
    header_size = 4 + 16 + 4 + 4
    guided = (struct.pack("<I", (header_size + len(payload)) | (fwpack.SECTION_GUID_DEFINED << 24))
              + fwpack.CRC32_SECTION_GUID + struct.pack("<HHI", header_size, 0x02, zlib.crc32(payload))
              + payload)
    return fwpack.make_volume(0x10000, [fwpack.make_file(fwpack.guid_bytes(OUTER_FILE_GUID),
                                                         fwpack.FILE_TYPE_FV_IMAGE, guided)])


def compressed_image():
    """An outer volume whose first file holds an LZMA section with the PEI
    volume and a second volume; a 4 KiB-aligned file follows it, which the
    rebuild must move without breaking its alignment."""
    inner = bytearray()
    fwpack.append_section(inner, fwpack.section(fwpack.SECTION_RAW, b"\0" * 8))
    fwpack.append_section(inner, fwpack.section(fwpack.SECTION_FV_IMAGE, pei_volume()))
    fwpack.append_section(inner, fwpack.section(
        fwpack.SECTION_FV_IMAGE, fwpack.make_volume(0x2000, [raw_file(NEIGHBOUR_GUID, 512)])))
    outer_file = fwpack.make_file(fwpack.guid_bytes(OUTER_FILE_GUID), fwpack.FILE_TYPE_FV_IMAGE,
                                  lzma_section(bytes(inner)))
    aligned_bits, _ = fwpack.file_alignment_bits(4096)
    after = raw_file("11111111-2222-3333-4444-555555555555", 1024, aligned_bits)
    return fwpack.make_volume(0x20000, [outer_file, after], alignment_log2=12)


def volume_with_free_start(free_start, length=0x4000):
    """A PEI volume whose free space begins at `free_start`: a filler file
    after the core takes up the room before it."""
    volume = fwpack.parse_volume(bytearray(pei_volume(length)))
    filler = free_start - volume.free_start
    fwpack.place_file(volume, fwpack.make_file(b"\xEE" * 16, fwpack.FILE_TYPE_FREEFORM,
                                               fwpack.section(fwpack.SECTION_RAW,
                                                              b"\0" * (filler - 28))))
    assert volume.free_start == free_start
    return bytes(volume.data)


# Free space starting 24 bytes before a 128-byte boundary takes the module
# with no pad file; the last such start where it still fits, and the next.
LAST_FIT = (0x4000 - len(FLASHPEIM) - 104) // 128 * 128 + 104


def just_fitting_image():
    return volume_with_free_start(LAST_FIT)


def full_image():
    return volume_with_free_start(LAST_FIT + 128)


def tight_gap_image():
    """Free space 8 bytes before a start where the module's data would be
    aligned: too short for a pad file, so the file must go one alignment step
    further, behind a pad file."""
    return volume_with_free_start(LAST_FIT - 128 - 8, 0x4000)


def files_of(image, volume_guid):
    for node in fwpack.image_nodes(image):
        if node.volume and node.volume.name == fwpack.guid_bytes(volume_guid):
            return {fwpack.guid_text(f.name): bytes(node.volume.data[f.offset + 24:f.offset + f.size])
                    for f in node.volume.files if f.file_type != fwpack.FILE_TYPE_PAD}
    raise AssertionError(f"no volume {volume_guid}")


def assert_file_sound(test, image, guid, alignment):
    """UEFIExtract finds the file with valid checksums, and its data lies on
    `alignment` counted from its volume's base."""
    messages, infos = file_info(image, guid)
    test.assertEqual(messages, [])
    test.assertTrue(infos, f"UEFIExtract does not find {guid}")
    test.assertRegex(info_value(infos[0], "Header checksum"), r"^[0-9A-F]+h, valid$")
    test.assertRegex(info_value(infos[0], "Data checksum"), r"^[0-9A-F]+h, valid$")
    test.assertEqual((hex_value(infos[0], "Offset") + 24) % alignment, 0)


FWPACK = os.path.join(os.environ["FWPACK_DIR"], "fwpack.py")
OVMF32_VARS = os.path.join(os.path.dirname(OVMF32_CODE), "OVMF32_VARS_4M.fd")
ALIGNED_GUID = "11111111-2222-3333-4444-555555555555"
ODD_GUID = "22222222-3333-4444-5555-666666666666"


def run_fwpack(*args, cwd=None):
    """(exit status, stdout, stderr lines) of the command line tool."""
    result = subprocess.run([sys.executable, FWPACK, *args], capture_output=True, text=True,
                            cwd=cwd, timeout=120)
    return result.returncode, result.stdout, result.stderr.splitlines()


def write(path, data):
    with open(path, "wb") as handle:
        handle.write(data)
    return path


def guided(payload, guid=b"\x5A" * 16, data_offset=None, attributes=0, extra=b""):
    """A GUID-defined section; by default of an unknown GUID that needs no
    processing, which a reader must look into."""
    header_size = 4 + 16 + 4 + len(extra)
    offset = header_size if data_offset is None else data_offset
    return (struct.pack("<I", (header_size + len(payload)) | (fwpack.SECTION_GUID_DEFINED << 24))
            + guid + struct.pack("<HH", offset, attributes) + extra + payload)


def crc32_section(payload):
    return guided(payload, fwpack.CRC32_SECTION_GUID, attributes=0x02,
                  extra=struct.pack("<I", zlib.crc32(payload)))


def lzma_stream(payload, props=b"\x5D\x00\x00\x40\x00", size=None):
    stream = bytearray(fwpack.lzma_pack(payload, b"\x5D\x00\x00\x40\x00"))
    stream[:5] = props
    if size is not None:
        stream[5:13] = struct.pack("<Q", size)
    return bytes(stream)


def lzma_guided(stream):
    return guided(stream, fwpack.LZMA_SECTION_GUID, attributes=fwpack.GUIDED_PROCESSING_REQUIRED)


def with_sections(sections, length=0x10000):
    """A PEI volume with a freeform file holding `sections` after the core."""
    ffs = fwpack.make_file(fwpack.guid_bytes(ODD_GUID), fwpack.FILE_TYPE_FREEFORM, sections)
    return fwpack.make_volume(max(length, fwpack.align_up(len(ffs) + 0x1000, 0x1000)),
                              [core_file(), ffs], name=PEI_VOLUME_GUID)


def nested(levels, wrap, leaf=fwpack.section(fwpack.SECTION_RAW, b"leaf")):
    for _ in range(levels):
        leaf = wrap(leaf)
    return leaf


def doubling(levels, copies):
    """Each level a section holding `copies` copies of the level below: the
    bytes grow by the factor, the sections to visit by its power."""
    level = fwpack.section(fwpack.SECTION_RAW, b"leaf")
    for _ in range(levels):
        level = guided(b"".join(level + b"\0" * (-len(level) % 4) for _ in range(copies)))
    return level


def fix_volume_checksum(volume, offset=0):
    header_length = struct.unpack_from("<H", volume, offset + 48)[0]
    struct.pack_into("<H", volume, offset + 50, 0)
    struct.pack_into("<H", volume, offset + 50,
                     fwpack.checksum16(bytes(volume[offset:offset + header_length])))


def mutated(data, edits, checksum_at=None):
    """`data` with bytes replaced ({offset: bytes}), the volume header checksum
    at `checksum_at` recomputed when given."""
    out = bytearray(data)
    for offset, value in edits.items():
        out[offset:offset + len(value)] = value
    if checksum_at is not None:
        fix_volume_checksum(out, checksum_at)
    return bytes(out)


def ffs3(volume):
    return mutated(volume, {16: fwpack.FFS3_GUID}, checksum_at=0)


def large_header_at_end():
    """An FFS3 volume whose last 24 bytes hold a file header with the
    large-file bit: its 32-byte header would run past the end."""
    image = bytearray(ffs3(volume_with_free_start(0x1000 - 24, 0x1000)))
    header = bytearray(b"\x33" * 16 + bytes([0, 0xAA, fwpack.FILE_TYPE_FREEFORM, 0x01]) + b"\0" * 4)
    header[16] = fwpack.checksum8(header[:16] + header[18:23])
    header[23] = 0xF8
    image[-24:] = header
    return bytes(image)


def outer_crc32_damaged(edits):
    return mutated(crc32_image(), edits)


def ovmf():
    return read(OVMF32_CODE)


def ovmf_lzma_stream_offset():
    """Where the LZMA stream of the compressed main volume begins in OVMF."""
    outer = fwpack.parse_volume(ovmf())
    return outer.files[0].data_offset + 24


def ovmf_with_dictionary(size):
    return mutated(ovmf(), {ovmf_lzma_stream_offset() + 1: struct.pack("<I", size)})


def whole_ovmf():
    """VARS and CODE in one file, as a flash holds them."""
    return read(OVMF32_VARS) + ovmf()


def sixteen_mib_gap_image():
    """A volume aligned on 16 MiB whose free space begins 32 bytes before a
    16 MiB boundary: a file asking for 16 MiB goes one boundary further,
    behind a gap larger than one pad file header can state."""
    volume = fwpack.parse_volume(bytearray(fwpack.make_volume(0x2010000, [core_file()],
                                                              name=PEI_VOLUME_GUID,
                                                              alignment_log2=24)))
    filler = 0x1000000 - 32 - volume.free_start
    fwpack.place_file(volume, fwpack.make_file(b"\xEE" * 16, fwpack.FILE_TYPE_FREEFORM,
                                               fwpack.section(fwpack.SECTION_RAW,
                                                              b"\0" * (filler - 28))))
    return bytes(volume.data)


def sixteen_mib_aligned_file():
    bits, _ = fwpack.file_alignment_bits(1 << 24)
    return raw_file(ALIGNED_GUID, 256, bits)


def compressed_with_bit0_file():
    """compressed_image() with the file after the compressed one carrying
    attribute bit 0, which in an FFS2 volume does not make a large header."""
    image = compressed_image()
    volume = fwpack.parse_volume(image)
    later = volume.files[-1]
    raw = bytearray(image[later.offset:later.offset + later.size])
    raw[19] |= 0x01
    raw[16] = 0
    raw[16] = fwpack.checksum8(raw[:16] + raw[18:23])
    return mutated(image, {later.offset: bytes(raw)})


def refiled(ffs, change):
    """`ffs` with its data changed by `change` and its checksums made right
    again, so only the change itself is at fault."""
    data = bytearray(ffs[24:])
    change(data)
    return fwpack.make_file(ffs[:16], ffs[18], bytes(data), ffs[19] & ~fwpack.FFS_ATTRIB_CHECKSUM)


def section_body_offset(ffs, section_type):
    data = ffs[24:]
    sec = next(s for s in fwpack.parse_sections(data) if s.section_type == section_type)
    return sec.offset + sec.header_size


class PeimFileTest(unittest.TestCase):
    def test_FlashPeimFfs_ReadByUefiExtract_ValidChecksumsAndExpectedSections(self):
        image = fwpack.make_volume(0x8000, [core_file(), FLASHPEIM], name=PEI_VOLUME_GUID)
        messages, infos = file_info(image, FLASHPEIM_GUID)
        self.assertEqual(messages, [])
        file_info_text, *sections = infos
        self.assertEqual(info_value(file_info_text, "Subtype"), "PEI module")
        self.assertRegex(info_value(file_info_text, "Header checksum"), r"^[0-9A-F]+h, valid$")
        self.assertRegex(info_value(file_info_text, "Data checksum"), r"^[0-9A-F]+h, valid$")
        # Data alignment 128 (bits 3-5 = 2) and a real data checksum (bit 6).
        self.assertEqual(info_value(file_info_text, "Attributes"), "50h")
        kinds = [info_value(text, "Subtype") for text in sections]
        self.assertEqual(kinds, ["PEI dependency", "Raw", "PE32 image", "UI", "Version"])
        depex, _, pe32, ui, version = sections
        self.assertIn(f"PUSH {MEMORY_DISCOVERED}\nEND", depex)
        self.assertEqual(info_value(ui, "Text"), "FlashPeim")
        self.assertEqual(info_value(version, "Version string"), "1.0")
        self.assertEqual(info_value(pe32, "Machine type"), "x86")
        # The image itself (after the 4-byte section header) sits on 128 bytes
        # from the file data, which covers its 32-byte section alignment.
        self.assertEqual((hex_value(pe32, "Offset") + 4 - 24) % 128, 0)

    def test_FlashPeimInf_BinaryModule_NamesTheBuiltFiles(self):
        inf = read(os.path.join(BUILD_DIR, "FlashPeim.inf")).decode()
        depex = read(os.path.join(BUILD_DIR, "FlashPeim.depex"))
        self.assertRegex(inf, r"(?m)^\s*MODULE_TYPE\s*=\s*PEIM$")
        self.assertRegex(inf, rf"(?m)^\s*FILE_GUID\s*=\s*{FLASHPEIM_GUID}$")
        self.assertRegex(inf, r"(?m)^\[Binaries\.IA32\]\n\s*PE32\|FlashPeim\.efi\|\*\n"
                              r"\s*PEI_DEPEX\|FlashPeim\.depex\|\*$")
        self.assertEqual(fwpack.guid_text(FLASHPEIM[:16]), FLASHPEIM_GUID)
        # PUSH memory-discovered, END: the same expression as in the file.
        self.assertEqual(depex, b"\x02" + fwpack.guid_bytes(MEMORY_DISCOVERED) + b"\x08")
        self.assertIn(fwpack.section(fwpack.SECTION_PEI_DEPEX, depex), FLASHPEIM)

    def test_MakePeim_ImageAlignments_ImageOnTheStatedAlignment(self):
        pe32 = bytearray(read(os.path.join(BUILD_DIR, "FlashPeim.efi")))
        pe_header = struct.unpack_from("<I", pe32, 0x3C)[0]
        for needed, stated, bits in ((16, 16, 0x08), (32, 128, 0x10), (4096, 4096, 0x28),
                                     (65536, 65536, 0x38)):
            with self.subTest(alignment=needed):
                struct.pack_into("<I", pe32, pe_header + 24 + 32, needed)
                ffs = fwpack.make_peim(b"\x42" * 16, bytes(pe32), b"\x06\x08", "X", "1")
                self.assertEqual(ffs[19] & 0x3A, bits)
                image = fwpack.make_volume(0x30000, [core_file(), ffs], alignment_log2=16)
                messages, infos = file_info(image, fwpack.guid_text(ffs))
                self.assertEqual(messages, [])
                self.assertRegex(info_value(infos[0], "Data checksum"), r"valid$")
                pe32_info = next(t for t in infos if info_value(t, "Subtype") == "PE32 image")
                self.assertEqual((hex_value(pe32_info, "Offset") + 4 - 24) % stated, 0)
                self.assertEqual((hex_value(infos[0], "Offset") + 24) % stated, 0)


class InsertTest(unittest.TestCase):
    # name: (image, files inserted, files to check with their alignment).
    SUCCESS_CASES = {
        "PlainPeiVolume": (lambda: pei_volume(), None, ()),
        "CompressedPeiVolume": (compressed_image, None, ((OUTER_FILE_GUID, 8), (ALIGNED_GUID, 4096))),
        "Crc32GuidedPeiVolume": (crc32_image, None, ((OUTER_FILE_GUID, 8),)),
        "FreeSpaceJustEnough": (just_fitting_image, None, ()),
        "FreeSpaceEightBytesShortOfAlignment": (tight_gap_image, None, ()),
        "SystemOvmf": (ovmf, None, ((OUTER_FILE_GUID, 8),)),
        "WholeOvmfVarsAndCode": (whole_ovmf, None, ((OUTER_FILE_GUID, 8),)),
        "LaterFileWithBit0InFfs2Volume": (compressed_with_bit0_file, None, ((ALIGNED_GUID, 4096),)),
        "OvmfLzmaDictionaryAllOnes": (lambda: ovmf_with_dictionary(0xFFFFFFFF), None, ()),
        "OvmfLzmaDictionaryBelow4KiB": (lambda: ovmf_with_dictionary(0x100), None, ()),
        "GapLargerThanOnePadFile": (sixteen_mib_gap_image, sixteen_mib_aligned_file, ()),
    }
    REFUSAL_CASES = {
        "FullVolume": (full_image, "no room in volume " + PEI_VOLUME_GUID),
        "NotAVolume": (lambda: bytes(range(256)) * 64, "the image holds no firmware volume"),
        "VolumeWithoutPeiCore": (lambda: fwpack.make_volume(0x4000, [raw_file(NEIGHBOUR_GUID, 256)]),
                                 "no volume with a PEI Foundation"),
        "VolumeAlignedLessThanModule": (
            lambda: fwpack.make_volume(0x8000, [core_file()], alignment_log2=4),
            f"needs alignment 128, more than the 16 of volume"),
        "ModuleAlreadyPresent": (lambda: pei_volume(extra=[FLASHPEIM]),
                                 f"already holds a file {FLASHPEIM_GUID}"),
    }

    def test_Insert_ImagesWithRoom_ModulePlacedAlignedAndRestUnchanged(self):
        for name, (build, inserted, others) in self.SUCCESS_CASES.items():
            with self.subTest(image=name):
                if "Ovmf" in name and not os.path.exists(OVMF32_CODE):
                    self.skipTest("no OVMF32 image on this machine")
                image = build()
                ffs = inserted() if inserted else FLASHPEIM
                guid = fwpack.guid_text(ffs)
                before = files_of(image, PEI_VOLUME_GUID)
                result = fwpack.insert_into_image(image, [ffs])
                self.assertEqual(len(result), len(image))
                # UEFIExtract says nothing of the output it did not say of the input.
                known = uefiextract(image)[0]
                self.assertEqual([m for m in uefiextract(result)[0] if m not in known], [])
                assert_file_sound(self, result, guid, 1 << 24 if inserted else 128)
                after = files_of(result, PEI_VOLUME_GUID)
                self.assertEqual(after.pop(guid), ffs[24:])
                self.assertEqual(after, before)
                for other, alignment in others:
                    # The files that carry the rebuilt volume are sound too.
                    assert_file_sound(self, result, other, alignment)

    def test_Insert_FilesThatAreNotSoundFirmwareFiles_Refused(self):
        damaged = bytearray(FLASHPEIM)
        damaged[16] ^= 1
        data_damaged = bytearray(FLASHPEIM)
        data_damaged[-1] ^= 1
        depex = section_body_offset(FLASHPEIM, fwpack.SECTION_PEI_DEPEX)
        pe32 = section_body_offset(FLASHPEIM, fwpack.SECTION_PE32)
        pad_like = fwpack.make_file(b"\xFF" * 16, fwpack.FILE_TYPE_PAD, b"\0" * 8, checksum=False)
        cases = {
            "Truncated": (FLASHPEIM[:-1], "not a firmware file"),
            "HeaderChecksumWrong": (bytes(damaged), "not a firmware file"),
            "AnImage": (pei_volume(), "not a firmware file"),
            "DataChecksumWrong": (bytes(data_damaged), "data checksum wrong"),
            "PadFileWithAllOnesName": (pad_like, "type 0xf0 is not one to insert"),
            "AllOnesName": (fwpack.make_file(b"\xFF" * 16, fwpack.FILE_TYPE_FREEFORM, b""),
                            "all-ones name"),
            "DepexWithoutEnd": (refiled(FLASHPEIM, lambda d: d.__setitem__(depex + 17, 0x06)),
                                "dependency expression: no END"),
            "DepexUnknownOpcode": (refiled(FLASHPEIM, lambda d: d.__setitem__(depex, 0x0C)),
                                   "dependency expression: unknown opcode 0x0c"),
            "Pe32WithoutMz": (refiled(FLASHPEIM, lambda d: d.__setitem__(slice(pe32, pe32 + 2), b"ZZ")),
                              "no MZ header"),
            "SectionSizePastData": (refiled(FLASHPEIM, lambda d: d.__setitem__(2, 0x10)),
                                    "bad section size"),
        }
        for name, (ffs, message) in cases.items():
            with self.subTest(file=name):
                with self.assertRaisesRegex(fwpack.FwError, message):
                    fwpack.insert_into_image(pei_volume(), [ffs])

    def test_Insert_ImagesWithoutRoomOrVolume_RefusedWithReason(self):
        for name, (build, message) in self.REFUSAL_CASES.items():
            with self.subTest(image=name):
                with self.assertRaises(fwpack.FwError) as raised:
                    fwpack.insert_into_image(build(), [FLASHPEIM])
                self.assertIn(message, str(raised.exception))

    def test_InsertCommand_Refused_ExitsOneAndWritesNothing(self):
        folder = tempfile.mkdtemp(dir=WORK.name)
        source = os.path.join(folder, "full.fd")
        with open(source, "wb") as handle:
            handle.write(full_image())
        out = os.path.join(folder, "out.fd")
        result = subprocess.run([sys.executable, os.path.join(os.environ["FWPACK_DIR"], "fwpack.py"),
                                 "insert", source, FLASHPEIM_FFS, "--out", out],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("fwpack: no room in volume", result.stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["full.fd"])


def many_tiny_sections():
    return with_sections(fwpack.section(fwpack.SECTION_RAW, b"") * (fwpack.MAX_ITEMS + 1))


def chained_lzma_past_budget():
    """Two LZMA sections of 130 MiB each (one raw section with an extended
    size header): the first fits the run's budget, the second does not."""
    body = (0xFFFFFF | (fwpack.SECTION_RAW << 24)).to_bytes(4, "little")
    size = 130 << 20
    inner = body + struct.pack("<I", size) + bytes(size - 8)
    stream = bytearray(lzma.compress(inner, format=lzma.FORMAT_ALONE, preset=0))
    stream[5:13] = struct.pack("<Q", size)
    stream = bytes(stream)
    return with_sections(lzma_guided(stream) + b"\0" * (-len(lzma_guided(stream)) % 4)
                         + lzma_guided(stream))


def volume_like_candidates():
    """Headers with the signature and a known file system on every 64 bytes,
    none with a right checksum."""
    header = bytearray(b"\0" * 16 + fwpack.FFS2_GUID + struct.pack("<Q", 0x40) + b"_FVH"
                       + struct.pack("<IHHHBB", 0, 0x40, 0x1234, 0, 0, 2) + b"\0" * 8)
    return bytes(header) * (fwpack.MAX_ITEMS + 16)


def ovmf_sec_pe32_retyped():
    """The SEC core's PE32 section in OVMF retyped as GUID-defined: its image
    bytes read as data offset 0, a section that would contain itself."""
    sec_volume = fwpack.parse_volume(ovmf(), 0x348000)
    first = 0x348000 + sec_volume.files[0].data_offset
    return mutated(ovmf(), {first + 3: bytes([fwpack.SECTION_GUID_DEFINED])})


def ovmf_lzma_corrupt():
    start = ovmf_lzma_stream_offset() + 13
    return mutated(ovmf(), {start + 0x8000: b"\x55" * 64})


class HostileInputTest(unittest.TestCase):
    """Images built to exhaust a reader or to trick it into a broken output:
    each is refused with one line, exit status 1, nothing written. Every case
    is small, or stops at a budget before any large work."""

    # name: (image, what the refusal says, whether `list` refuses it too)
    CASES = {
        "GuidedSectionDataOffsetZero": (
            lambda: with_sections(guided(b"", data_offset=0)), "data offset 0x0 outside 0x18..0x18", True),
        "GuidedSectionDataOffsetPastEnd": (
            lambda: with_sections(guided(b"abcd", data_offset=0x40)), "data offset 0x40 outside", True),
        "OvmfSectionRetypedToContainItself": (ovmf_sec_pe32_retyped, "data offset 0x0 outside", True),
        "ThousandNestedSections": (lambda: with_sections(nested(1000, guided)),
                                   "nested deeper than 16 levels", True),
        "NestedCrc32Sections": (lambda: with_sections(nested(20, crc32_section)),
                                "nested deeper than 16 levels", True),
        "Crc32ValueWrong": (
            lambda: with_sections(guided(b"\0" * 8, fwpack.CRC32_SECTION_GUID, attributes=0x02,
                                         extra=b"\0" * 4)),
            "CRC32 of the section data wrong", True),
        "ManyTinySections": (many_tiny_sections, "more than 65536 volume headers, files and sections", True),
        "LevelsOfFourCopies": (lambda: with_sections(doubling(8, 4)),
                               "more than 65536 volume headers, files and sections", True),
        "VolumeLikeCandidates": (volume_like_candidates, "more than 65536 volume headers", True),
        "LzmaStatedSizePastBudget": (
            lambda: with_sections(lzma_guided(lzma_stream(b"x", size=0x10000001))),
            "LZMA header states 0x10000001 bytes, more than the 0x10000000 left", True),
        "LzmaUnknownSize": (lambda: with_sections(lzma_guided(lzma_stream(b"x", size=(1 << 64) - 1))),
                            "LZMA header states 0xffffffffffffffff bytes", True),
        "LzmaChainedPastBudget": (chained_lzma_past_budget, "more than the 0x7e00000 left", True),
        "LzmaLcPlusLpAbove4": (lambda: with_sections(lzma_guided(lzma_stream(b"x", props=b"\x0D\0\0\x40\0"))),
                               "lc=4 lp=1: lc+lp above 4", True),
        "LzmaPropertiesByteOutOfRange": (
            lambda: with_sections(lzma_guided(lzma_stream(b"x", props=b"\xE1\0\0\x40\0"))),
            "bad LZMA properties byte 0xe1", True),
        "OvmfLzmaDataCorrupt": (ovmf_lzma_corrupt,
                                "file 9E21FD93-9C72-4C15-8C4B-E77F1DB2D792: section at 0x0", True),
        "LargeFileHeaderInLastBytes": (large_header_at_end, "its header runs past the end of the volume", True),
        "OuterVolumeHeaderBitOff": (
            lambda: outer_crc32_damaged({44: b"\xFE"}),
            "lies inside the volume at 0x0, whose header is damaged (header checksum wrong)", False),
        "OuterVolumeSignatureBitOff": (
            lambda: outer_crc32_damaged({40: b"^"}), "lies inside an FV-image section at", False),
        "TruncatedImage": (lambda: crc32_image()[:0xA000],
                           "whose header is damaged (length 0x10000 runs past the end", False),
        "VolumeRevisionOne": (lambda: mutated(pei_volume(), {55: b"\x01"}, checksum_at=0),
                              "header revision 1", True),
        "ErasePolarityFlipped": (lambda: mutated(pei_volume(), {45: b"\xF6"}, checksum_at=0),
                                 "does not fit the volume's erase polarity 0", True),
    }

    def test_HostileImages_RefusedWithOneLine(self):
        folder = tempfile.mkdtemp(dir=WORK.name)
        for name, (build, message, listed) in self.CASES.items():
            with self.subTest(image=name):
                if "Ovmf" in name and not os.path.exists(OVMF32_CODE):
                    self.skipTest("no OVMF32 image on this machine")
                source = write(os.path.join(folder, name + ".fd"), build())
                out = os.path.join(folder, name + ".out")
                status, _, errors = run_fwpack("insert", source, FLASHPEIM_FFS, "--out", out)
                self.assertEqual((status, len(errors)), (1, 1), errors)
                self.assertIn(message, errors[0])
                self.assertFalse(os.path.exists(out))
                status, listing, errors = run_fwpack("list", source)
                if listed:
                    self.assertEqual((status, listing, len(errors)), (1, "", 1), errors)
                    self.assertIn(message, errors[0])
                else:
                    self.assertEqual((status, errors), (0, []))
                    self.assertIn("insert does not change it", listing)


class CommandLineTest(unittest.TestCase):
    """Inputs and outputs of the command line: nothing an input names is ever
    changed, no output clobbers another, and every failure is one line with
    its documented exit status."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=WORK.name)
        self.image = write(os.path.join(self.folder, "in.fd"), pei_volume())
        self.ffs = write(os.path.join(self.folder, "module.ffs"), FLASHPEIM)
        self.pe32 = write(os.path.join(self.folder, "module.efi"),
                          read(os.path.join(BUILD_DIR, "FlashPeim.efi")))
        os.symlink(self.folder, os.path.join(self.folder, "here"))
        self.readonly = write(os.path.join(self.folder, "readonly.fd"), b"keep")
        os.chmod(self.readonly, 0o444)
        self.locked = os.path.join(self.folder, "locked")
        os.mkdir(self.locked, 0o555)

    def peim(self, *extra):
        return ("peim", "--pe32", self.pe32, "--guid", FLASHPEIM_GUID, "--name", "FlashPeim",
                "--version", "1.0", *extra)

    def test_Refusals_OneLineDocumentedStatusInputsUntouched(self):
        f = self.folder
        cases = {
            "InsertOutIsInputThroughLinkedFolder": (
                ("insert", self.image, self.ffs, "--out", os.path.join(f, "here", "in.fd")),
                2, "is the same file as the image"),
            "InsertOutIsTheFileInserted": (("insert", self.image, self.ffs, "--out", self.ffs),
                                           2, "is the same file as the file"),
            "PeimOutIsThePe32": (self.peim("--out", self.pe32), 2, "is the same file as --pe32"),
            "PeimDepexOutIsOut": (self.peim("--out", f + "/a.ffs", "--depex-out", f + "/here/a.ffs"),
                                  2, "--depex-out " + f + "/here/a.ffs is the same file as --out"),
            "OutReadOnly": (("insert", self.image, self.ffs, "--out", self.readonly), 2,
                            "is read-only (mode 0444)"),
            "OutIsADirectory": (("insert", self.image, self.ffs, "--out", f), 2, "is a directory"),
            "OutFolderMissing": (("insert", self.image, self.ffs, "--out", f + "/no/such.fd"), 2,
                                 "its folder does not exist"),
            "OutFolderReadOnly": (("insert", self.image, self.ffs, "--out", self.locked + "/x.fd"), 2,
                                  "its folder is read-only"),
            "OutDeviceFull": (("insert", self.image, self.ffs, "--out", "/dev/full"), 3,
                              "cannot write /dev/full: No space left on device"),
            "InputIsADirectory": (("list", f), 2, "it is a directory"),
            "InputMissing": (("list", f + "/missing.fd"), 2, "No such file or directory"),
            "InputNotARegularFile": (("list", "/dev/zero"), 2, "not a regular file"),
            "BuildNumberTooLarge": (self.peim("--out", f + "/b.ffs", "--build-number", "65536"), 2,
                                    "65536 is outside 0..65535"),
            "BuildNumberNegative": (self.peim("--out", f + "/b.ffs", "--build-number", "-1"), 2,
                                    "-1 is outside 0..65535"),
            "NotAGuid": (self.peim("--out", f + "/b.ffs", "--depex-ppi", "memory"), 2, "not a GUID"),
        }
        before = {name: read(os.path.join(f, name)) for name in ("in.fd", "module.ffs", "module.efi")}
        for name, (args, status, message) in cases.items():
            with self.subTest(case=name):
                result, _, errors = run_fwpack(*args)
                self.assertEqual((result, len(errors)), (status, 1), errors)
                self.assertTrue(errors[0].startswith("fwpack: ") and message in errors[0], errors)
                self.assertEqual({name: read(os.path.join(f, name)) for name in before}, before)
                self.assertEqual(read(self.readonly), b"keep")
                self.assertFalse(os.path.exists(os.path.join(f, "a.ffs")))
                self.assertFalse(os.path.exists(os.path.join(f, "b.ffs")))
                self.assertEqual(os.listdir(self.locked), [])
        self.assertTrue(os.path.exists("/dev/full") and not os.path.isfile("/dev/full"))

    def test_Outputs_ReplacedKeepingModeAndLinks(self):
        target = write(os.path.join(self.folder, "target.fd"), b"old")
        os.chmod(target, 0o640)
        link = os.path.join(self.folder, "link.fd")
        os.symlink("target.fd", link)
        status, _, errors = run_fwpack("insert", self.image, self.ffs, "--out", link)
        self.assertEqual((status, errors), (0, []))
        self.assertTrue(os.path.islink(link))
        self.assertEqual(read(target), fwpack.insert_into_image(read(self.image), [FLASHPEIM]))
        self.assertEqual(os.stat(target).st_mode & 0o7777, 0o640)
        status, _, errors = run_fwpack(*self.peim("--out", self.folder + "/new.ffs", "--depex-out",
                                                  self.folder + "/new.depex", "--depex-ppi",
                                                  MEMORY_DISCOVERED))
        self.assertEqual((status, errors), (0, []))
        self.assertEqual(read(self.folder + "/new.ffs")[24:], FLASHPEIM[24:])
        self.assertEqual(read(self.folder + "/new.depex"),
                         read(os.path.join(BUILD_DIR, "FlashPeim.depex")))
        self.assertFalse([name for name in os.listdir(self.folder) if name.startswith(".")])

    def test_List_ReaderClosesEarly_OneLineExitThree(self):
        process = subprocess.Popen([sys.executable, FWPACK, "list", OVMF32_CODE if os.path.exists(OVMF32_CODE)
                                    else self.image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        process.stdout.close()  # before anything is written: the first write fails
        with process:
            errors = process.stderr.read().splitlines()
        self.assertEqual(process.wait(timeout=120), 3)
        self.assertEqual(errors, ["fwpack: standard output closed before the listing ended"])

    def test_List_WholeOvmf_SaysWhatItSkips(self):
        if not os.path.exists(OVMF32_CODE):
            self.skipTest("no OVMF32 image on this machine")
        source = write(os.path.join(self.folder, "whole.fd"), whole_ovmf())
        status, listing, errors = run_fwpack("list", source)
        self.assertEqual((status, errors), (0, []))
        self.assertRegex(listing.splitlines()[0], r"^volume at 0x0 length 0x[0-9a-f]+: file system "
                                                  r"[0-9A-F-]{36}, not FFS2/FFS3; skipped$")
        self.assertIn(f"volume {PEI_VOLUME_GUID} length 0xe0000", listing)

    def test_Help_StatesTheExitStatuses(self):
        status, text, _ = run_fwpack("--help")
        self.assertEqual(status, 0)
        for line in ("0  done", "1  an input was refused", "2  bad usage", "3  reading or writing failed",
                     "4  fwpack itself failed"):
            self.assertIn(line, text)


if __name__ == "__main__":
    unittest.main()
