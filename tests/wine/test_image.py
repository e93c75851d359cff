"""The built executables as files: PE32 i386 console programs that import only
Windows' own DLLs and carry the message table the event viewer needs."""
import re
import struct
import subprocess
import unittest

import harness

OPTS = harness.options()

IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
RT_MESSAGETABLE = 11
LANG_EN_US = 0x409
RESOURCE_DIRECTORY_INDEX = 2

# One block (ids 0x40000001..0x40000001, entries at 16), one 12-byte entry
# of 8-bit text "%1\r\n" padded with NULs.
MESSAGE_TABLE = bytes.fromhex("01000000" "01000040" "01000040" "10000000"
                              "0c00" "0000" "25310d0a" "00000000")


class PeImage:
    """The few parts of a PE file the tests look at."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", d, coff)
        optional = coff + 20
        self.magic = struct.unpack_from("<H", d, optional)[0]
        if self.magic != PE32_MAGIC:
            return  # not PE32: the caller's assertion on magic reports it
        self.subsystem = struct.unpack_from("<H", d, optional + 68)[0]
        directories = struct.unpack_from("<I", d, optional + 92)[0]
        self.resource_rva = 0
        if directories > RESOURCE_DIRECTORY_INDEX:
            self.resource_rva = struct.unpack_from(
                "<I", d, optional + 96 + 8 * RESOURCE_DIRECTORY_INDEX)[0]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            _, vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<8sIIII", d, table + 40 * i)
            self.sections.append((vaddr, max(vsize, raw_size), raw_ptr))

    def offset(self, rva):
        for vaddr, size, raw_ptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw_ptr + rva - vaddr
        raise ValueError("RVA %#x is in no section" % rva)

    def _directory(self, at):
        """Entries of the resource directory at offset `at` from the resource
        root: a list of (id or None for a named entry, is_subdirectory, offset)."""
        base = self.offset(self.resource_rva)
        named, ids = struct.unpack_from("<HH", self.data, base + at + 12)
        entries = []
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
            entries.append((None if name & 0x80000000 else name,
                            bool(target & 0x80000000), target & 0x7FFFFFFF))
        return entries

    def resources(self):
        """{type: {name: {language: (code page, data)}}} for integer ids."""
        result = {}
        base = self.offset(self.resource_rva)
        for type_id, type_sub, type_at in self._directory(0):
            names = result.setdefault(type_id, {})
            for name_id, name_sub, name_at in self._directory(type_at) if type_sub else []:
                languages = names.setdefault(name_id, {})
                for lang_id, lang_sub, entry_at in self._directory(name_at) if name_sub else []:
                    if lang_sub:
                        continue
                    rva, size, code_page, _ = struct.unpack_from("<IIII", self.data, base + entry_at)
                    start = self.offset(rva)
                    languages[lang_id] = (code_page, self.data[start:start + size])
        return result


def executables():
    return [("korvane", OPTS.korvane), ("korvane-em", OPTS.korvane_em)]


class ImageTest(unittest.TestCase):
    def test_header_is_pe32_i386_console(self):
        for name, path in executables():
            with self.subTest(name):
                image = PeImage(path)
                self.assertEqual(image.machine, IMAGE_FILE_MACHINE_I386)
                self.assertEqual(image.magic, PE32_MAGIC)
                self.assertEqual(image.subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI)

    def test_message_table_resource(self):
        for name, path in executables():
            with self.subTest(name):
                resources = PeImage(path).resources()
                self.assertIn(RT_MESSAGETABLE, resources, "no message-table resource")
                tables = resources[RT_MESSAGETABLE]
                self.assertEqual(list(tables), [1], "message tables by name")
                self.assertEqual(list(tables[1]), [LANG_EN_US], "languages of message table 1")
                code_page, data = tables[1][LANG_EN_US]
                self.assertEqual(code_page, 0)
                self.assertEqual(data.hex(), MESSAGE_TABLE.hex())

    def test_objdump_sees_console_program_importing_windows_dlls_only(self):
        for name, path in executables():
            with self.subTest(name):
                dump = subprocess.run([OPTS.objdump, "-p", path], check=True,
                                      stdout=subprocess.PIPE, text=True).stdout
                self.assertRegex(dump, r"file format pei-i386")
                self.assertRegex(dump, r"(?m)^Subsystem\s+00000003\s+\(Windows CUI\)")
                dlls = re.findall(r"(?m)^\s*DLL Name: (\S+)", dump)
                self.assertEqual(sorted(d.lower() for d in dlls),
                                 ["advapi32.dll", "kernel32.dll", "msvcrt.dll"])


if __name__ == "__main__":
    unittest.main()
