#!/usr/bin/env python3
"""Reference values for the device signature's 128-bit FNV-1 hash.

Computed here from the published FNV parameters, independently of the C++
code, and kept as fnv128_vectors.json for device_uuid_test:

    python3 fnv128_vectors.py > fnv128_vectors.json
"""
import json
import uuid

OFFSET_BASIS = 0x6C62272E07BB014262B821756295C58D
PRIME = 2**88 + 0x13B
MASK = 2**128 - 1


def fnv1_128(data: bytes) -> int:
    h = OFFSET_BASIS
    for byte in data:
        h = (h * PRIME) & MASK  # FNV-1: multiply first ...
        h ^= byte               # ... then exclusive-or
    return h


def as_uuid(h: int) -> str:
    return str(uuid.UUID(bytes=h.to_bytes(16, "big")))


HASH_INPUTS = [
    "",
    "a",
    "foobar",
    "chongo was here!\n",
    "\u00e9t\u00e9 \u2603",
    "x" * 1000,
]

DERIVATIONS = [
    ("acme", "4c4c4544-0042-3510-8052-b4c04f564d32"),
    ("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"),
    ("PC-LAB-07", "03000200-0400-0500-0006-000700080009"),
]

print(json.dumps({
    "hashes": [
        {"input": text, "fnv1_128": format(fnv1_128(text.encode()), "032x")}
        for text in HASH_INPUTS
    ],
    "derivations": [
        {"prefix": prefix, "bios_uuid": bios,
         "uuid": as_uuid(fnv1_128(f"{prefix}--{bios}".encode()))}
        for prefix, bios in DERIVATIONS
    ],
}, indent=2))
