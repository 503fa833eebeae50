#!/usr/bin/env python3
"""Checks shipped Windows binaries as a Windows developer expects them.

    scripts/check-pe-image.py FILE...

For each 32-bit PE image:
  - the header states Windows 6.0 or later as its OS and subsystem version;
  - it carries no debug information: no .debug_* section, and a .gnu_debuglink that names
    FILE.debug, which lies next to it, matches the recorded CRC and holds the DWARF;
  - its version resource has FileVersion, ProductVersion, ProductName "Kov Vantrel",
    FileDescription, InternalName, OriginalFilename (the file's own name) and LegalCopyright, and
    the fixed part's file and product versions are the ones the strings give.
Prints one line per file; exits 1 when any check fails.
"""
import os
import struct
import sys
import zlib

REQUIRED = ("FileVersion", "ProductVersion", "ProductName", "FileDescription", "InternalName",
            "OriginalFilename", "LegalCopyright")


class Image:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("not an MZ image")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        _, nsections, _, symtab, nsymbols, optsize, _ = struct.unpack_from("<HHIIIHH", d, coff)
        opt = coff + 20
        if struct.unpack_from("<H", d, opt)[0] != 0x10B:
            raise ValueError("not a 32-bit image")
        self.os_version = struct.unpack_from("<HH", d, opt + 40)
        self.subsystem_version = struct.unpack_from("<HH", d, opt + 48)
        strings = symtab + 18 * nsymbols  # the COFF string table holds the long section names
        self.sections = {}
        for i in range(nsections):
            at = opt + optsize + 40 * i
            raw_name = d[at:at + 8].rstrip(b"\0")
            vsize, rva, rawsize, rawptr = struct.unpack_from("<IIII", d, at + 8)
            name = raw_name.decode("latin-1")
            if name.startswith("/") and symtab:
                start = strings + int(name[1:])
                name = d[start:d.index(b"\0", start)].decode("latin-1")
            self.sections[name] = (rva, vsize, rawptr, rawsize)

    def section(self, name):
        rva, vsize, rawptr, rawsize = self.sections[name]
        return self.data[rawptr:rawptr + min(vsize or rawsize, rawsize)]

    def at_rva(self, rva, size):
        for srva, vsize, rawptr, rawsize in self.sections.values():
            if srva <= rva and rva + size <= srva + max(vsize, rawsize):
                return self.data[rawptr + rva - srva:rawptr + rva - srva + size]
        raise ValueError("RVA 0x%x outside every section" % rva)

    def version_resource(self):
        """The data of the first RT_VERSION resource, or None."""
        if ".rsrc" not in self.sections:
            return None
        rsrc = self.section(".rsrc")

        def entries(offset):
            named, ids = struct.unpack_from("<HH", rsrc, offset + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", rsrc, offset + 16 + 8 * i)

        def first_leaf(offset):
            for _, target in entries(offset):
                if target & 0x80000000:
                    return first_leaf(target & 0x7FFFFFFF)
                rva, size = struct.unpack_from("<II", rsrc, target)
                return self.at_rva(rva, size)
            return None

        for ident, target in entries(0):
            if ident == 16 and target & 0x80000000:  # RT_VERSION
                return first_leaf(target & 0x7FFFFFFF)
        return None


def parse_block(data, at):
    """One VS_VERSIONINFO node: (key, value bytes, value length, type, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_at = at + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_bytes]
    children = []
    child = (value_at + value_bytes + 3) & ~3
    while child < end:
        node = parse_block(data, child)
        children.append(node)
        child = (node[5] + 3) & ~3
    return key, value, value_length, kind, children, end


def version_strings(resource):
    key, fixed, _, _, children, _ = parse_block(resource, 0)
    if key != "VS_VERSION_INFO":
        raise ValueError("the version resource starts with %r" % key)
    strings = {}
    for child in children:
        if child[0] != "StringFileInfo":
            continue
        for table in child[4]:
            for entry in table[4]:
                strings[entry[0]] = entry[1].decode("utf-16-le").rstrip("\0")
    return fixed, strings


def check(path):
    problems = []
    image = Image(path)
    for what, version in (("OS", image.os_version), ("subsystem", image.subsystem_version)):
        if version < (6, 0):
            problems.append("states %s version %d.%d, not 6.0" % ((what,) + version))

    debug = sorted(n for n in image.sections if n.startswith(".debug"))
    if debug:
        problems.append("carries debug sections (%s)" % ", ".join(debug))
    name = os.path.basename(path)
    if ".gnu_debuglink" not in image.sections:
        problems.append("has no .gnu_debuglink")
    else:
        link = image.section(".gnu_debuglink")
        linked = link[:link.index(b"\0")].decode("latin-1")
        crc = struct.unpack_from("<I", link, (len(linked) + 1 + 3) & ~3)[0]
        debug_path = os.path.join(os.path.dirname(path), linked)
        if linked != name + ".debug":
            problems.append("links the debug file %r, not %r" % (linked, name + ".debug"))
        elif not os.path.isfile(debug_path):
            problems.append("links %s, which is missing" % linked)
        else:
            with open(debug_path, "rb") as f:
                if zlib.crc32(f.read()) != crc:
                    problems.append("%s does not match the CRC that the link records" % linked)
            if ".debug_info" not in Image(debug_path).sections:
                problems.append("%s holds no .debug_info" % linked)

    resource = image.version_resource()
    if resource is None:
        problems.append("has no version resource")
    else:
        fixed, strings = version_strings(resource)
        missing = [k for k in REQUIRED if not strings.get(k)]
        if missing:
            problems.append("version resource lacks %s" % ", ".join(missing))
        if strings.get("ProductName") not in (None, "Kov Vantrel"):
            problems.append("ProductName is %r" % strings["ProductName"])
        if strings.get("OriginalFilename") not in (None, name):
            problems.append("OriginalFilename is %r" % strings["OriginalFilename"])
        if len(fixed) >= 24 and struct.unpack_from("<I", fixed, 0)[0] == 0xFEEF04BD:
            fms, fls, pms, pls = struct.unpack_from("<IIII", fixed, 8)
            for key, ms, ls in (("FileVersion", fms, fls), ("ProductVersion", pms, pls)):
                numbers = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
                if strings.get(key) and strings[key] != numbers:
                    problems.append("%s %r, fixed part %s" % (key, strings[key], numbers))
        else:
            problems.append("the version resource has no fixed part")
    return problems


def main(paths):
    if not paths:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    failed = False
    for path in paths:
        try:
            problems = check(path)
        except (OSError, ValueError, struct.error) as e:
            problems = ["cannot be read: %s" % e]
        if problems:
            failed = True
            for p in problems:
                print("%s: %s" % (os.path.basename(path), p))
        else:
            print("%s: Windows 6.0, debug information in %s.debug, version resource complete"
                  % (os.path.basename(path), os.path.basename(path)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
