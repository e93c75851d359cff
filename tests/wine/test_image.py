"""The built executables as files: console programs (PE32 i386 and PE32+
x86-64) that import only Windows' own DLLs and carry the message table the
event viewer needs, the version resource that Explorer's Properties show and
the application manifest that makes UTF-8 the process's code page."""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

import harness

OPTS = harness.options()
_extra = argparse.ArgumentParser()
_extra.add_argument("--korvane-x64", required=True, help="the 64-bit korvane.exe")
_extra.add_argument("--objdump-x64", required=True, help="objdump that reads PE32+ images")
_extra.add_argument("--verinfo", required=True, help="verinfo.exe, run under Wine")
_extra.add_argument("--version", required=True, help="the project version, major.minor.patch")
_extra.add_argument("--source-dir", required=True, help="the source tree, for a build with other names")
_extra.add_argument("--toolchain", required=True, help="the toolchain file of this build")
_args, sys.argv[1:] = _extra.parse_known_args()
OPTS.__dict__.update(vars(_args))

IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
RT_MESSAGETABLE = 11
RT_VERSION = 16
RT_MANIFEST = 24
LANG_EN_US = 0x409
RESOURCE_DIRECTORY_INDEX = 2
# The most a stripped host may take: what the README promises.
MAX_STRIPPED_BYTES = 128 * 1024
# Where the optional header keeps its count of data directories.
DIRECTORY_COUNT_OFFSET = {PE32_MAGIC: 92, PE32_PLUS_MAGIC: 108}

# Three blocks of one id each, information 0x40000001, warning 0x80000002,
# error 0xC0000003 (entries at 40, 52, 64), and three 12-byte entries of
# 8-bit text "%1\r\n" padded with NULs.
MESSAGE_TABLE = bytes.fromhex("03000000"
                              "01000040" "01000040" "28000000"
                              "02000080" "02000080" "34000000"
                              "030000c0" "030000c0" "40000000"
                              + ("0c00" "0000" "25310d0a" "00000000") * 3)

# The application manifest, byte for byte as res/korvane.manifest holds it:
# UTF-8 as the active code page (Windows 10 1903 and later), nothing else.
MANIFEST = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">\n'
            b'  <application xmlns="urn:schemas-microsoft-com:asm.v3">\n'
            b'    <windowsSettings>\n'
            b'      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">'
            b'UTF-8</activeCodePage>\n'
            b'    </windowsSettings>\n'
            b'  </application>\n'
            b'</assembly>\n')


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
        if self.magic not in DIRECTORY_COUNT_OFFSET:
            return  # neither PE32 nor PE32+: the caller's assertion on magic reports it
        self.subsystem = struct.unpack_from("<H", d, optional + 68)[0]
        count_at = optional + DIRECTORY_COUNT_OFFSET[self.magic]
        directories = struct.unpack_from("<I", d, count_at)[0]
        self.resource_rva = 0
        if directories > RESOURCE_DIRECTORY_INDEX:
            self.resource_rva = struct.unpack_from(
                "<I", d, count_at + 4 + 8 * RESOURCE_DIRECTORY_INDEX)[0]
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
    """(name, path, machine, optional-header magic) of every host of the build."""
    return [("korvane", OPTS.korvane, IMAGE_FILE_MACHINE_I386, PE32_MAGIC),
            ("korvane-em", OPTS.korvane_em, IMAGE_FILE_MACHINE_I386, PE32_MAGIC),
            ("korvane x64", OPTS.korvane_x64, IMAGE_FILE_MACHINE_AMD64, PE32_PLUS_MAGIC)]


def version_node(data, at=0):
    """One node of a VS_VERSIONINFO tree at `at`: (key, value bytes, value
    type, children), where value bytes is as long as wValueLength says (in
    bytes for binary values, in characters, terminator included, for text)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_at = at + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < end:
        children.append(version_node(data, child))
        child = (child + struct.unpack_from("<H", data, child)[0] + 3) & ~3
    return key, value, value_type, children


def expected_strings(display_name=harness.DISPLAY_NAME, service_name=harness.SERVICE):
    return {
        "FileDescription": display_name + " service host",
        "FileVersion": OPTS.version,
        "InternalName": service_name,
        "OriginalFilename": "korvane.exe",
        "ProductName": display_name,
        "ProductVersion": OPTS.version,
    }


def expected_fixed_info():
    """VS_FIXEDFILEINFO: signature, structure version 1.0, file and product
    version as major.minor.patch.0, all flags known and none set, for
    Windows NT, an application."""
    major, minor, patch = (int(p) for p in OPTS.version.split("."))
    ms, ls = major << 16 | minor, patch << 16
    return struct.pack("<13I", 0xFEEF04BD, 0x10000, ms, ls, ms, ls,
                       0x3F, 0, 0x40004, 1, 0, 0, 0)


def expected_version_library_values(strings):
    """verinfo's lines for the fixed file information and `strings`."""
    major, minor, patch = (int(p) for p in OPTS.version.split("."))
    version = "%04x%04x%04x%04x" % (major, minor, patch, 0)
    values = {"signature": "feef04bd", "struc_version": "00010000",
              "file_version": version, "product_version": version,
              "flags_mask": "0000003f", "flags": "00000000", "os": "00040004",
              "type": "00000001", "subtype": "00000000", "date": "0000000000000000",
              "translation": "040904E4"}
    values.update(("040904E4/" + k, v) for k, v in strings.items())
    return values


class ImageTest(unittest.TestCase):
    def check_version_resource(self, path, strings):
        """The version resource of `path` parsed from the file: exactly the
        fixed information, one string table 040904E4 with `strings`, and the
        translation 0x409/1252."""
        _, data = PeImage(path).resources()[RT_VERSION][1][LANG_EN_US]
        key, fixed, value_type, children = version_node(data)
        self.assertEqual(key, "VS_VERSION_INFO")
        self.assertEqual(value_type, 0)
        self.assertEqual(fixed.hex(), expected_fixed_info().hex())
        blocks = {child[0]: child for child in children}
        self.assertEqual(sorted(blocks), ["StringFileInfo", "VarFileInfo"])
        tables = blocks["StringFileInfo"][3]
        self.assertEqual([t[0] for t in tables], ["040904E4"])
        found = {}
        for k, v, t, _ in tables[0][3]:
            self.assertEqual(t, 1, k)
            self.assertEqual(v[-2:], b"\0\0", "%s ends with its terminator" % k)
            found[k] = v[:-2].decode("utf-16-le")
        self.assertEqual(found, strings)
        variables = blocks["VarFileInfo"][3]
        self.assertEqual([(v[0], v[1].hex()) for v in variables],
                         [("Translation", struct.pack("<HH", LANG_EN_US, 1252).hex())])

    def check_version_library(self, path, strings):
        # What PowerShell's VersionInfo and Explorer's Properties read:
        # GetFileVersionInfoA and VerQueryValueA, here Wine's version.dll.
        wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        r = wine.run(OPTS.verinfo, harness.windows_path(path))
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.values, expected_version_library_values(strings))

    def test_header_is_console_program_of_its_machine(self):
        for name, path, machine, magic in executables():
            with self.subTest(name):
                image = PeImage(path)
                self.assertEqual(image.machine, machine)
                self.assertEqual(image.magic, magic)
                self.assertEqual(image.subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI)

    def test_resources_are_message_table_version_and_manifest(self):
        for name, path, _, _ in executables():
            with self.subTest(name):
                resources = PeImage(path).resources()
                self.assertEqual(sorted(resources), [RT_MESSAGETABLE, RT_VERSION, RT_MANIFEST])
                for type_id in (RT_MESSAGETABLE, RT_VERSION, RT_MANIFEST):
                    self.assertEqual(list(resources[type_id]), [1], "names of type %d" % type_id)
                    self.assertEqual(list(resources[type_id][1]), [LANG_EN_US],
                                     "languages of type %d" % type_id)

    def test_message_table_resource(self):
        for name, path, _, _ in executables():
            with self.subTest(name):
                code_page, data = PeImage(path).resources()[RT_MESSAGETABLE][1][LANG_EN_US]
                self.assertEqual(code_page, 0)
                self.assertEqual(data.hex(), MESSAGE_TABLE.hex())

    def test_message_table_gives_each_type_its_text(self):
        """What the event viewer shows of an entry: FormatMessage of its
        identifier in the host's message table, the one insertion string."""
        wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        for name, path, _, _ in executables():
            for event_id in (0x40000001, 0x80000002, 0xC0000003):
                with self.subTest(name, id=hex(event_id)):
                    r = wine.scm("message", str(event_id), harness.windows_path(path), "Korvane: a text")
                    self.assertEqual((r.rc, r.stdout), (0, "Korvane: a text\n"))

    def test_manifest_resource(self):
        # Id 1: the manifest the loader applies to the process.
        with open(os.path.join(OPTS.source_dir, "res", "korvane.manifest"), "rb") as f:
            self.assertEqual(f.read(), MANIFEST)
        for name, path, _, _ in executables():
            with self.subTest(name):
                code_page, data = PeImage(path).resources()[RT_MANIFEST][1][LANG_EN_US]
                self.assertEqual(code_page, 0)
                self.assertEqual(data, MANIFEST)

    def test_version_resource(self):
        for name, path, _, _ in executables():
            with self.subTest(name):
                self.check_version_resource(path, expected_strings())

    def test_version_library_under_wine_reads_the_same(self):
        for name, path, _, _ in executables():
            with self.subTest(name):
                self.check_version_library(path, expected_strings())

    def test_names_with_quotes_and_backslashes(self):
        # A host built with such names: the build succeeds, the resource
        # holds them as they are, and so does the host's own text.
        display_name, service_name = 'Acme "Big" C:\\Server\\', 'Ac\\me"'
        build = os.path.join(os.path.dirname(OPTS.run_dir), "names-host")
        shutil.rmtree(build, ignore_errors=True)
        subprocess.run(["cmake", "-S", OPTS.source_dir, "-B", build,
                        "-DCMAKE_TOOLCHAIN_FILE=" + OPTS.toolchain, "-DCMAKE_BUILD_TYPE=MinSizeRel",
                        "-DBUILD_TESTING=OFF", "-DDisplayName=" + display_name,
                        "-DServiceName=" + service_name],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "korvane", "-j", "6"],
                       check=True, stdout=subprocess.DEVNULL)
        path = os.path.join(build, "korvane.exe")
        strings = expected_strings(display_name, service_name)
        self.check_version_resource(path, strings)
        self.check_version_library(path, strings)
        with open(path, "rb") as f:
            data = f.read()
        for text in (display_name, service_name):
            self.assertIn(b"\0" + text.encode("latin-1") + b"\0", data)
        shutil.rmtree(build)

    def test_objdump_sees_console_program_importing_windows_dlls_only(self):
        formats = {IMAGE_FILE_MACHINE_I386: (OPTS.objdump, "pei-i386"),
                   IMAGE_FILE_MACHINE_AMD64: (OPTS.objdump_x64, "pei-x86-64")}
        for name, path, machine, _ in executables():
            with self.subTest(name):
                objdump, file_format = formats[machine]
                dump = subprocess.run([objdump, "-p", path], check=True,
                                      stdout=subprocess.PIPE, text=True).stdout
                self.assertRegex(dump, r"file format " + file_format)
                self.assertRegex(dump, r"(?m)^Subsystem\s+00000003\s+\(Windows CUI\)")
                dlls = re.findall(r"(?m)^\s*DLL Name: (\S+)", dump)
                self.assertEqual(sorted(d.lower() for d in dlls),
                                 ["advapi32.dll", "kernel32.dll", "msvcrt.dll"])

    def test_stripped_size_is_at_most_128_kib(self):
        """Each host as a release ships it, stripped: at most 128 KiB."""
        strips = {IMAGE_FILE_MACHINE_I386: OPTS.objdump, IMAGE_FILE_MACHINE_AMD64: OPTS.objdump_x64}
        work = os.path.join(OPTS.run_dir, "stripped")
        os.makedirs(work, exist_ok=True)
        for name, path, machine, _ in executables():
            with self.subTest(name):
                copy = os.path.join(work, name.replace(" ", "-") + ".exe")
                shutil.copyfile(path, copy)
                subprocess.run([re.sub(r"objdump$", "strip", strips[machine]), copy], check=True)
                self.assertLessEqual(os.path.getsize(copy), MAX_STRIPPED_BYTES)


if __name__ == "__main__":
    unittest.main()
