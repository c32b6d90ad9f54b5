"""A small reader of 32-bit Windows programs (PE32) for the release tests: the file header, the
resource tree and the version resource, read from the bytes without any Windows tool."""
import struct

PE32_MAGIC = 0x10B
MACHINE_I386 = 0x14C
RESOURCE_DIRECTORY = 2  # index of the resource table among the optional header's data directories
RT_VERSION = 16
RT_MANIFEST = 24
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD


class PeFile:
    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.time_stamp, self.symbol_table, self.symbol_count,
         optional_size, self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        if self.magic != PE32_MAGIC:
            raise ValueError("not PE32 (optional header magic %#x)" % self.magic)
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        directories = struct.unpack_from("<I", data, opt + 92)[0]
        self.resource_rva, self.resource_size = (
            struct.unpack_from("<II", data, opt + 96 + 8 * RESOURCE_DIRECTORY)
            if directories > RESOURCE_DIRECTORY else (0, 0))
        self.sections = []
        for i in range(sections):
            name, vsize, rva, raw_size, raw_ptr = struct.unpack_from(
                "<8sIIII", data, opt + optional_size + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), rva, max(vsize, raw_size), raw_ptr))
        self.data = data

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x is in no section" % rva)

    def resources(self):
        """{(type, name, language): bytes}; numeric IDs as ints, named entries as strings."""
        found = {}
        if not self.resource_rva:
            return found
        base = self.offset(self.resource_rva)

        def label(word):
            if word & 0x80000000:
                at = base + (word & 0x7FFFFFFF)
                length = struct.unpack_from("<H", self.data, at)[0]
                return self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            return word

        def walk(at, path):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                word, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                key = path + (label(word),)
                if target & 0x80000000:
                    walk(base + (target & 0x7FFFFFFF), key)
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(rva)
                    found[key] = self.data[start:start + size]

        walk(base, ())
        return found


def _align(n):
    return (n + 3) & ~3


def _block(data, at):
    """One VS_VERSIONINFO-style block: (key, value, children), and the offset after it."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    p = at + 6
    key_end = p
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = _align(key_end + 2)
    if kind == 1:  # text: the length counts UTF-16 words, the closing NUL included
        value = data[p:p + 2 * value_length].decode("utf-16-le").rstrip("\0")
        p += 2 * value_length
    else:
        value = data[p:p + value_length]
        p += value_length
    children = []
    p = _align(p)
    while p < end:
        child, p = _block(data, p)
        children.append(child)
        p = _align(p)
    return (key, value, children), end


def version_info(raw):
    """The version resource: {'file_version': (a, b, c, d), 'product_version': ...,
    'file_os', 'file_type', 'strings': {language block: {name: value}}, 'translations'}."""
    (key, fixed, children), _ = _block(raw, 0)
    if key != "VS_VERSION_INFO":
        raise ValueError("version resource key %r" % key)
    fields = struct.unpack_from("<13I", fixed)
    if fields[0] != FIXED_FILE_INFO_SIGNATURE:
        raise ValueError("no VS_FIXEDFILEINFO signature")

    def quad(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    info = {"file_version": quad(fields[2], fields[3]),
            "product_version": quad(fields[4], fields[5]),
            "file_os": fields[8], "file_type": fields[9], "strings": {}, "translations": []}
    for name, value, kids in children:
        if name == "StringFileInfo":
            for table, _, strings in kids:
                info["strings"][table] = {k: v for k, v, _ in strings}
        elif name == "VarFileInfo":
            for _, value, _ in kids:
                info["translations"] += [struct.unpack_from("<HH", value, i)
                                         for i in range(0, len(value), 4)]
    return info
