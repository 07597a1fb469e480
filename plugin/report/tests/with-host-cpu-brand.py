#!/usr/bin/python3
"""Runs a command with TALLY_HOST_CPU set to the processor's brand text as CPUID gives
it to a user-mode program on this (x86_64 Linux) host: what a Windows program under
Wine reads, since Wine executes CPUID natively. /proc/cpuinfo is no oracle for this:
in a virtual machine the kernel may have named the processor differently at boot."""
import ctypes
import mmap
import os
import struct
import sys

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


if __name__ == "__main__":
    os.environ["TALLY_HOST_CPU"] = brand()
    os.execvp(sys.argv[1], sys.argv[1:])
