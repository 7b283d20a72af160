"""Tests of tools/fwpack: the PEIM file the build makes, read back by Debian's
UEFIExtract, and insertion into PEI volumes (synthetic ones, plain and
LZMA-compressed, and the system's 32-bit OVMF image).

UEFIExtract is the independent reader: it checks header and data checksums,
section layout and the dependency expression. The environment gives the paths:
FWPACK_DIR, FLASHPEIM_FFS (FlashPeim.efi/.inf/.depex sit next to it),
OVMF32_CODE and UEFIEXTRACT.
"""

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
        if node.volume.name == fwpack.guid_bytes(volume_guid):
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
    SUCCESS_CASES = {
        "PlainPeiVolume": lambda: pei_volume(),
        "CompressedPeiVolume": compressed_image,
        "Crc32GuidedPeiVolume": crc32_image,
        "FreeSpaceJustEnough": just_fitting_image,
        "FreeSpaceEightBytesShortOfAlignment": tight_gap_image,
        "SystemOvmf": lambda: read(OVMF32_CODE),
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
        for name, build in self.SUCCESS_CASES.items():
            with self.subTest(image=name):
                if name == "SystemOvmf" and not os.path.exists(OVMF32_CODE):
                    self.skipTest("no OVMF32 image on this machine")
                image = build()
                before = files_of(image, PEI_VOLUME_GUID)
                result = fwpack.insert_into_image(image, [FLASHPEIM])
                self.assertEqual(len(result), len(image))
                assert_file_sound(self, result, FLASHPEIM_GUID, 128)
                after = files_of(result, PEI_VOLUME_GUID)
                self.assertEqual(after.pop(FLASHPEIM_GUID), FLASHPEIM[24:])
                self.assertEqual(after, before)
                if name in ("CompressedPeiVolume", "Crc32GuidedPeiVolume", "SystemOvmf"):
                    # The file that carries the recompressed volume is sound too.
                    assert_file_sound(self, result, OUTER_FILE_GUID, 8)
                if name == "CompressedPeiVolume":
                    assert_file_sound(self, result, "11111111-2222-3333-4444-555555555555", 4096)

    def test_Insert_FilesThatAreNotFirmwareFiles_Refused(self):
        damaged = bytearray(FLASHPEIM)
        damaged[16] ^= 1
        for name, ffs in (("Truncated", FLASHPEIM[:-1]), ("HeaderChecksumWrong", bytes(damaged)),
                          ("AnImage", pei_volume())):
            with self.subTest(file=name):
                with self.assertRaisesRegex(fwpack.FwError, "not a firmware file"):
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


if __name__ == "__main__":
    unittest.main()
