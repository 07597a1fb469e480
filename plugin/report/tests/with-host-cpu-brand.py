#!/usr/bin/python3
"""Runs a command with TALLY_HOST_CPU set to the processor's brand text as CPUID gives
it to a user-mode program on this (x86_64 Linux) host: what a Windows program under
Wine reads, since Wine executes CPUID natively. /proc/cpuinfo is no oracle for this:
in a virtual machine the kernel may have named the processor differently at boot.

  with-host-cpu-brand.py [--i386 RUNNER] command ...

With --i386, the text is what a 32-bit program reads: those run under user-mode
emulation here, whose processor answers CPUID. A tiny i386 program asks it, started
through RUNNER (tools/with-i386)."""
import ctypes
import mmap
import os
import struct
import subprocess
import sys
import tempfile

# void cpuid(uint32_t leaf, uint32_t out[4]), System V x86-64 calling convention.
CODE = bytes([
    0x53,              # push rbx
    0x89, 0xF8,        # mov eax, edi
    0x31, 0xC9,        # xor ecx, ecx
    0x0F, 0xA2,        # cpuid
    0x89, 0x06,        # mov [rsi], eax
    0x89, 0x5E, 0x04,  # mov [rsi+4], ebx
    0x89, 0x4E, 0x08,  # mov [rsi+8], ecx
    0x89, 0x56, 0x0C,  # mov [rsi+12], edx
    0x5B,              # pop rbx
    0xC3,              # ret
])

Registers = ctypes.c_uint32 * 4


def brand():
    page = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    page.write(CODE)
    address = ctypes.addressof(ctypes.c_char.from_buffer(page))
    cpuid = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.POINTER(Registers))(address)

    def leaf(number):
        out = Registers()
        cpuid(number, ctypes.byref(out))
        return list(out)

    highest = leaf(0x80000000)[0]
    text = b"".join(struct.pack("<4I", *leaf(n)) for n in range(0x80000002, 0x80000005) if n <= highest)
    return text.split(b"\0", 1)[0].decode("latin-1").strip(" ")


# A static i386 Linux program: CPUID leaves 0x80000000-0x80000004 (16 bytes each) to
# standard output, then exit.
I386_CODE = bytes([
    0x83, 0xEC, 0x50,                    # sub esp, 80
    0x89, 0xE7,                          # mov edi, esp
    0xBE, 0x00, 0x00, 0x00, 0x80,        # mov esi, 0x80000000
    0x89, 0xF0,                          # next: mov eax, esi
    0x31, 0xC9,                          # xor ecx, ecx
    0x0F, 0xA2,                          # cpuid
    0x89, 0x07,                          # mov [edi], eax
    0x89, 0x5F, 0x04,                    # mov [edi+4], ebx
    0x89, 0x4F, 0x08,                    # mov [edi+8], ecx
    0x89, 0x57, 0x0C,                    # mov [edi+12], edx
    0x83, 0xC7, 0x10,                    # add edi, 16
    0x46,                                # inc esi
    0x81, 0xFE, 0x05, 0x00, 0x00, 0x80,  # cmp esi, 0x80000005
    0x72, 0xE3,                          # jb next
    0xB8, 0x04, 0x00, 0x00, 0x00,        # mov eax, 4 (write)
    0xBB, 0x01, 0x00, 0x00, 0x00,        # mov ebx, 1
    0x89, 0xE1,                          # mov ecx, esp
    0xBA, 0x50, 0x00, 0x00, 0x00,        # mov edx, 80
    0xCD, 0x80,                          # int 0x80
    0xB8, 0x01, 0x00, 0x00, 0x00,        # mov eax, 1 (exit)
    0x31, 0xDB,                          # xor ebx, ebx
    0xCD, 0x80,                          # int 0x80
])


def i386_program():
    base, header = 0x08048000, 52 + 32
    size = header + len(I386_CODE)
    elf = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + bytes(9), 2, 3, 1, base + header, 52, 0, 0,
                      52, 32, 1, 0, 0, 0)
    elf += struct.pack("<8I", 1, 0, base, base, size, size, 5, 0x1000)  # PT_LOAD, read + execute
    return elf + I386_CODE


def brand_i386(runner):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cpuid32")
        with open(path, "wb") as out:
            out.write(i386_program())
        os.chmod(path, 0o755)
        leaves = subprocess.run([runner, path], capture_output=True, check=True).stdout
    if len(leaves) != 80:
        raise SystemExit(f"with-host-cpu-brand: the i386 probe wrote {len(leaves)} bytes, not 80")
    highest = struct.unpack_from("<I", leaves)[0]
    text = b"".join(leaves[16 * (n - 0x80000000):16 * (n - 0x7FFFFFFF)]
                    for n in range(0x80000002, 0x80000005) if n <= highest)
    return text.split(b"\0", 1)[0].decode("latin-1").strip(" ")


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--i386"]:
        os.environ["TALLY_HOST_CPU"] = brand_i386(args[1])
        args = args[2:]
    else:
        os.environ["TALLY_HOST_CPU"] = brand()
    os.execvp(args[0], args)
