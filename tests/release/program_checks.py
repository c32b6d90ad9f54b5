"""Checks of the shipped programs shared by the release tests: the Windows program's header,
manifest and version resource, read back from its bytes, and whether an ELF program is stripped."""
import os
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET

import pe_file
from soft_checks import check, summary  # noqa: F401

# The operating systems the manifest declares, by the identifiers Windows gives them.
SUPPORTED_OS = {
    "e2011457-1546-43c5-a5fe-008deee3d3f0": "Windows Vista",
    "35138b9a-5d96-4fbd-8e2d-a2440225f93a": "Windows 7",
    "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38": "Windows 8",
    "1f676c76-80e1-4239-95bb-83d0f6d0da78": "Windows 8.1",
    "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a": "Windows 10 and 11",
}
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
MANIFEST_ID = 1        # CREATEPROCESS_MANIFEST_RESOURCE_ID: the one read at process creation
SUBSYSTEM_CONSOLE = 3  # IMAGE_SUBSYSTEM_WINDOWS_CUI
VFT_APP = 1
VOS_NT_WINDOWS32 = 0x40004
LANG_EN_US_UNICODE = (0x409, 1200)


def version_quad(version):
    parts = [int(p) for p in version.split(".")]
    return tuple(parts + [0] * (4 - len(parts)))


def check_windows_program(path, version, stripped):
    """The .exe at path: a PE32 console program without link time stamp, with an asInvoker
    manifest for Vista on and a version resource naming it; with stripped, no symbol table."""
    name = os.path.basename(path)
    with open(path, "rb") as f:
        pe = pe_file.PeFile(f.read())
    check(pe.machine == pe_file.MACHINE_I386 and pe.subsystem == SUBSYSTEM_CONSOLE,
          name + ": a 32-bit console program", "machine %#x, subsystem %d" % (pe.machine,
                                                                           pe.subsystem))
    check(pe.time_stamp == 0, name + ": no link time stamp in the PE header", hex(pe.time_stamp))
    if stripped:
        check(pe.symbol_table == 0 and pe.symbol_count == 0, name + ": stripped (no symbols)",
              "%d symbols" % pe.symbol_count)

    resources = pe.resources()
    manifests = {k: v for k, v in resources.items() if k[0] == pe_file.RT_MANIFEST}
    check(list(k[1] for k in manifests) == [MANIFEST_ID],
          name + ": one manifest, resource 1", sorted(map(str, manifests)))
    if manifests:
        root = ET.fromstring(next(iter(manifests.values())))
        check(root.tag == ASM_V1 + "assembly", name + ": the manifest is an assembly", root.tag)
        levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
        check(levels == ["asInvoker"], name + ": runs as the invoking user", levels)
        ids = [e.get("Id", "").strip("{}").lower() for e in root.iter(COMPAT + "supportedOS")]
        check(sorted(ids) == sorted(SUPPORTED_OS),
              name + ": declares Windows Vista to 11",
              "declared: %s" % [SUPPORTED_OS.get(i, i) for i in ids])
        identity = root.find(ASM_V1 + "assemblyIdentity")
        check(identity is not None and identity.get("version") == "%d.%d.%d.%d"
              % version_quad(version) and identity.get("processorArchitecture") == "x86",
              name + ": assembly identity of this version, x86",
              None if identity is None else identity.attrib)

    versions = [v for k, v in resources.items() if k[0] == pe_file.RT_VERSION]
    check(len(versions) == 1, name + ": one version resource", len(versions))
    if versions:
        info = pe_file.version_info(versions[0])
        quad = version_quad(version)
        check(info["file_version"] == quad and info["product_version"] == quad,
              name + ": file and product version %s" % version, info)
        check(info["file_type"] == VFT_APP and info["file_os"] == VOS_NT_WINDOWS32,
              name + ": an application for 32-bit Windows", info)
        strings = info["strings"].get("040904B0", {})
        expected = {"ProductName": "VELTRO Updater", "FileVersion": version,
                    "ProductVersion": version, "OriginalFilename": name,
                    "InternalName": name[:-len(".exe")]}
        check({k: strings.get(k) for k in expected} == expected,
              name + ": version strings name the product, version and file", strings)
        check(info["translations"] == [LANG_EN_US_UNICODE], name + ": U.S. English, Unicode",
              info["translations"])
    return resources


def readobj_resource_types(path):
    """The resource types llvm-readobj lists for path: a second reader of the same tree."""
    tool = shutil.which("llvm-readobj") or shutil.which("llvm-readobj-14")
    if tool is None:
        check(False, "llvm-readobj is installed (scripts/deps installs llvm)")
        return []
    out = subprocess.run([tool, "--coff-resources", path], capture_output=True, text=True).stdout
    return [line.split("Type:", 1)[1].strip().rstrip(" [")
            for line in out.splitlines() if line.strip().startswith("Type:")]


def elf_section_names(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        raise ValueError(path + " is not an ELF file")
    wide = data[4] == 2
    if wide:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        entsize, count, names = struct.unpack_from("<HHH", data, 0x3A)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        entsize, count, names = struct.unpack_from("<HHH", data, 0x2E)

    def header(i):
        at = shoff + i * entsize
        if wide:
            name, _, _, _, offset = struct.unpack_from("<IIQQQ", data, at)
        else:
            name, _, _, _, offset = struct.unpack_from("<IIIII", data, at)
        return name, offset

    _, table = header(names)
    result = []
    for i in range(count):
        name, _ = header(i)
        end = data.index(b"\0", table + name)
        result.append(data[table + name:end].decode())
    return result
