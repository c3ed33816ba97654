"""zeltar.exe carries its application manifest and a version resource with the project's version.

The executable is read as a PE file here, by its own structure, so the check
needs neither Windows nor any tool beyond Python.
"""

import os
import pathlib
import re
import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree

# The support modules beside the tests, also when the script is run directly.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zeltar_testlib as lib

RT_VERSION, RT_MANIFEST = 16, 24

# The compatibility ids of Windows 7, 8, 8.1 and 10 (which 11 shares), as the
# Win32 documentation lists them.
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


def pe_resources(data):
    """Every resource of a PE image as {(type, name, language): bytes}; ids only."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE image"
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    spans = []
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        spans.append((rva, max(size, raw_size), raw))

    def offset(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} lies in no section")

    base = offset(resource_rva)

    def walk(directory, path):
        named, numbered = struct.unpack_from("<12xHH", data, base + directory)
        for i in range(named + numbered):
            ident, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            key = path + (ident if not ident & 0x80000000 else None,)
            if target & 0x80000000:
                yield from walk(target & 0x7FFFFFFF, key)
            else:
                rva, size = struct.unpack_from("<II", data, base + target)
                yield key, data[offset(rva):offset(rva) + size]

    return dict(walk(0, ()))


def project_version():
    text = (pathlib.Path(os.environ["ZELTAR_BUILD_DIR"]) / "CMakeCache.txt").read_text()
    return tuple(int(n) for n in re.search(r"CMAKE_PROJECT_VERSION:STATIC=([\d.]+)",
                                           text)[1].split("."))


@unittest.skipUnless(lib.EXE.endswith(".exe"), "the Windows build's executable")
class WindowsResourceTest(unittest.TestCase):
    def setUp(self):
        self.resources = pe_resources(pathlib.Path(lib.EXE).read_bytes())

    def only(self, kind):
        found = [value for (type_, _, _), value in self.resources.items() if type_ == kind]
        self.assertEqual(len(found), 1, f"exactly one resource of type {kind}")
        return found[0]

    def test_manifest_runs_as_invoker_and_is_long_path_aware(self):
        manifest = ElementTree.fromstring(self.only(RT_MANIFEST))
        levels = [e.get("level") for e in manifest.iter()
                  if e.tag.endswith("}requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])
        long_paths = [e.text for e in manifest.iter() if e.tag.endswith("}longPathAware")]
        self.assertEqual(long_paths, ["true"])
        identity = [e.get("version") for e in manifest.iter()
                    if e.tag.endswith("}assemblyIdentity")]
        self.assertEqual(identity, [".".join(map(str, project_version() + (0,)))])

    def test_manifest_names_windows_7_to_11(self):
        manifest = ElementTree.fromstring(self.only(RT_MANIFEST))
        ids = [e.get("Id") for e in manifest.iter() if e.tag.endswith("}supportedOS")]
        self.assertEqual(sorted(ids), sorted(SUPPORTED_OS))

    def test_version_resource_holds_the_project_version(self):
        version = self.only(RT_VERSION)
        fixed = version.index(struct.pack("<I", 0xFEEF04BD))
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<8xIIII", version, fixed)
        expected = project_version()
        for ms, ls in ((file_ms, file_ls), (product_ms, product_ls)):
            self.assertEqual((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), expected + (0,))
        # String values follow their key and its NUL padding, in UTF-16.
        text = version.decode("utf-16-le", errors="replace")
        for key in ("FileVersion", "ProductVersion"):
            self.assertRegex(text, key + "\0+" + re.escape(".".join(map(str, expected))) + "\0")
        self.assertRegex(text, "LegalCopyright\0+Copyright \\(c\\) 2026 zeltar developers\0")


if __name__ == "__main__":
    lib.main()
