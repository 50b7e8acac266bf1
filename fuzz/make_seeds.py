#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus: handmade VGM files, the headers and first
kilobytes of the shared logs, gzip streams, and (given the packer) packed files.

    fuzz/make_seeds.py [--shared DIR] [--packer build/chipcrush]

Files already in the corpus (the regression cases) are left alone."""

import argparse
import gzip
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# Bytes after each command; 'E' ends the stream, 'B' is a data block.
OPERANDS = {0x4F: 1, 0x50: 1, 0x51: 2, 0x52: 2, 0x53: 2, 0x54: 2, 0x61: 2, 0xE0: 4, 0x66: "E", 0x67: "B"}


def vgm(stream, version=0x150, data_start=0x40, loop_at=None, trailer=b"", gd3=False):
    """A header followed by `stream` (which must hold its own end command)."""
    header = bytearray(data_start)
    header[0:4] = b"Vgm "
    struct.pack_into("<I", header, 0x08, version)
    struct.pack_into("<I", header, 0x34, data_start - 0x34)
    if loop_at is not None:
        struct.pack_into("<I", header, 0x1C, data_start + loop_at - 0x1C)
    body = bytes(header) + bytes(stream)
    if gd3:
        tag = b"Gd3 " + struct.pack("<II", 0x100, 14 * 2) + "\0\0\0\0\0\0\0\0\0\0\0\0\0\0".encode("utf-16-le")
        struct.pack_into("<I", header, 0x14, len(body) - 0x14)
        body = bytes(header) + bytes(stream) + tag
    body += trailer
    out = bytearray(body)
    struct.pack_into("<I", out, 0x04, len(out) - 4)
    return bytes(out)


def dac_pattern(n, seed):
    out = bytearray()
    for i in range(n):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(0x80 | (seed >> 16) % 16 if (seed >> 8) % 3 else 0x80 | (i % 4))
    return bytes(out)


def handmade():
    fm = bytes([0x52, 0x28, 0xF0, 0x53, 0x30, 0x71, 0x50, 0x9F, 0x61, 0x00, 0x01])
    seven = bytes(range(0x81, 0x88))
    block = bytes([0x67, 0x66, 0x00]) + struct.pack("<I", 16) + bytes(range(16))
    return {
        "only-end-command": vgm([0x66]),
        "dac-run": vgm(bytes([0x80] * 300) + bytes([0x8F] * 3) + b"\x66"),
        "nibble-stretch-of-seven": vgm(seven + fm + b"\x66"),
        "mixed-dac-and-fm": vgm(fm + dac_pattern(700, 1) + fm + dac_pattern(40, 2) + b"\x66", gd3=True),
        "repeating-patterns": vgm((dac_pattern(24, 5) + b"\x62") * 40 + b"\x66"),
        "loop-at-first-command": vgm(dac_pattern(50, 3) + b"\x66", loop_at=0),
        "loop-inside-dac-stretch": vgm(dac_pattern(100, 4) + b"\x66", loop_at=37),
        "loop-inside-command": vgm(fm + b"\x66", loop_at=1),
        "loop-past-end": vgm(fm + b"\x66", loop_at=0x10000),
        "data-block-then-dac": vgm(block + dac_pattern(64, 6) + b"\x66", gd3=True),
        "data-block-size-zero": vgm(bytes([0x67, 0x66, 0x00, 0, 0, 0, 0, 0x80, 0x66])),
        "data-block-size-wraps": vgm(bytes([0x67, 0x66, 0x00, 0xFA, 0xFF, 0xFF, 0xFF, 0x80, 0x66])),
        "data-block-past-end": vgm(bytes([0x67, 0x66, 0x00, 0x00, 0x10, 0x00, 0x00, 0x80, 0x66])),
        "illegal-data-block": vgm(bytes([0x80, 0x67, 0x00, 0x66])),
        "dictionary-block-shape": vgm(bytes([0x67, 0x66, 0x01, 0x00, 0x01, 0x00, 0x00]) + bytes(256) + b"\x66"),
        "reserved-code-bytes": vgm(bytes([0x4D, 0x4E, 0x05, 0xA5, 0x80, 0x80, 0x80, 0x30, 0x66])),
        "waits-and-seek": vgm(bytes([0x62, 0x63, 0x70, 0x7F, 0xE0, 1, 2, 3, 4, 0x80, 0x81, 0x66])),
        "operand-cut-by-end": vgm(bytes([0x80, 0x80, 0x61, 0x01])),
        "missing-end-command": vgm(dac_pattern(30, 7)),
        "trailer-after-end": vgm(bytes([0x80] * 5) + b"\x66", trailer=b"\x80\x80\x66 trailing bytes"),
        "version-1-51": vgm([0x66], version=0x151),
        "version-1-10": vgm([0x66], version=0x110),
        "header-cut-short": vgm([0x66])[:0x30],
        "data-offset-past-end": vgm([0x66], data_start=0x200)[:0x80],
        "data-offset-into-header": vgm([0x66], data_start=0x38)[:0x20] + b"\x00" * 0x14 + struct.pack("<I", 0xFFFFFFF0) + b"\x66",
        "data-start-0x38": vgm(dac_pattern(20, 8) + b"\x66", data_start=0x38),
        # One stretch of 1 or 2 commands past a multiple of 256, whose least
        # size is a full reference and a plain command or two.
        "dac-stretch-of-257": vgm(bytes([0x80] * 257) + b"\x66"),
        "dac-stretch-of-258": vgm(bytes([0x80] * 258) + b"\x66"),
        "dac-stretch-of-514": vgm(bytes([0x80] * 514) + b"\x66"),
        "dac-cycle-of-257": vgm(bytes(0x80 | (i % 257) % 16 for i in range(3 * 257 + 1)) + b"\x66"),
        "dac-258-with-0x88": vgm(bytes(0x88 if i % 5 == 0 else 0x80 for i in range(258)) + b"\x66"),
    }


def trimmed_log(data, budget=2048, max_block=256):
    """The log's header and its first commands up to `budget` bytes of stream,
    data blocks cut to `max_block` bytes, closed by an end command."""
    start = struct.unpack_from("<I", data, 0x34)[0] + 0x34
    pos, stream = start, bytearray()
    while pos < len(data) and len(stream) < budget:
        c = data[pos]
        n = OPERANDS.get(c, 0)
        if n == "E":
            break
        if n == "B":
            size = struct.unpack_from("<I", data, pos + 3)[0]
            keep = min(size, max_block)
            stream += data[pos:pos + 3] + struct.pack("<I", keep) + data[pos + 7:pos + 7 + keep]
            pos += 7 + size
            continue
        stream += data[pos:pos + 1 + n]
        pos += 1 + n
    header = bytearray(data[:start])
    struct.pack_into("<I", header, 0x14, 0)  # the tag is not kept
    struct.pack_into("<I", header, 0x1C, 0)  # nor, usually, the loop point
    out = bytearray(bytes(header) + bytes(stream) + b"\x66")
    struct.pack_into("<I", out, 0x04, len(out) - 4)
    return bytes(out)


def later_vgm(stream, version=0x160, data_start=0x80, loop_at=None, header_bytes=None):
    """A log of a later version: PSG and YM2612 clocks where its version keeps them."""
    out = bytearray(vgm(stream, version if version >= 0x150 else 0x150, data_start, loop_at))
    struct.pack_into("<I", out, 0x08, version)
    struct.pack_into("<I", out, 0x0C, 3579545)
    if version < 0x110:
        struct.pack_into("<I", out, 0x10, 7670453)
    else:
        struct.pack_into("<I", out, 0x2C, 7670453)
    if version < 0x150:
        struct.pack_into("<I", out, 0x34, 0)
    for at, value in (header_bytes or {}).items():
        out[at] = value
    return bytes(out)


def stream_seeds():
    """Logs of later versions for the normalising step: DAC streams of every kind."""
    pcm = bytes(dac_pattern(48, 5))
    block = b"\x67\x66\x00" + struct.pack("<I", len(pcm)) + pcm
    dac = b"\x90\x00\x02\x00\x2a\x91\x00\x00\x01\x00\x92\x00" + struct.pack("<I", 22050)
    start = lambda off, mode, n: b"\x93\x00" + struct.pack("<IBI", off, mode, n)
    fast = lambda blk, flags: b"\x95\x00" + struct.pack("<HB", blk, flags)
    wait = lambda n: b"\x61" + struct.pack("<H", n)
    seeds = {
        "fast-start": later_vgm(block + dac + fast(0, 0) + wait(200) + b"\x66"),
        "start-modes": later_vgm(block + dac + start(3, 1, 10) + wait(30) + start(0, 2, 1) + wait(60)
                                 + start(20, 3, 0) + wait(80) + start(5, 0, 0) + wait(10) + b"\x66", 0x161),
        "looping-stopped": later_vgm(block + dac + start(0, 0x81, 8) + wait(100) + b"\x94\x00" + wait(9) + b"\x66"),
        "two-streams": later_vgm(block + dac + b"\x90\x01\x02\x00\x2a\x91\x01\x00\x02\x01\x92\x01"
                                 + struct.pack("<I", 8000) + fast(0, 0) + b"\x95\x01\x00\x00\x01" + wait(300)
                                 + b"\x94\xff\x66", 0x170, 0x100),
        "plain-and-stream": later_vgm(block + dac + b"\xe0\x00\x00\x00\x00\x81\x81" + fast(0, 0)
                                      + b"\x83\x83\x83" + wait(120) + b"\x82\x66", 0x171, 0x100),
        "loop-across": later_vgm(block + dac + wait(100) + fast(0, 0) + wait(10) + wait(90) + fast(0, 0) + wait(10)
                                 + b"\x66", loop_at=len(block + dac + wait(100) + fast(0, 0) + wait(10))),
        "frequency-change": later_vgm(block + dac + start(0, 1, 40) + wait(9) + b"\x92\x00"
                                      + struct.pack("<I", 7000) + wait(300) + b"\x66"),
        "hints": later_vgm(b"\x50\x9f\x62\x66", 0x160, 0x80, header_bytes={0x7C: 0x20, 0x7E: 0xFE, 0x7F: 0x10}),
        "version-1-01": later_vgm(block + b"\x52\x2b\x80\xe0\x00\x00\x00\x00\x81\x82\x83\x66", 0x101, 0x40),
        "version-1-10-loop": later_vgm(b"\x50\x9f\x52\x28\xf0\x62\x52\x28\x00\x66", 0x110, 0x40, loop_at=2),
        "other-chip": later_vgm(b"\x54\x30\x10\x66", 0x151),
        "reverse": later_vgm(block + dac + start(0, 0x11, 4) + wait(10) + b"\x66"),
    }
    for name, data in seeds.items():
        write("normalise", name, data)


def write(folder, name, data):
    path = os.path.join(CORPUS, folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shared", default=os.path.join(HERE, "..", "..", "shared", "vgm"))
    parser.add_argument("--packer", help="the built chipcrush, to make the unpacker's seeds")
    args = parser.parse_args()

    seeds = handmade()
    if os.path.isdir(args.shared):
        for name in sorted(os.listdir(args.shared)):
            if not name.endswith(".vgm"):
                continue
            with open(os.path.join(args.shared, name), "rb") as f:
                data = f.read()
            stem = name[:-4]
            seeds["log-" + stem + "-first-2k"] = data[:2048]
            if struct.unpack_from("<I", data, 0x08)[0] == 0x150:
                seeds["log-" + stem + "-trimmed"] = trimmed_log(data)
    for name, data in seeds.items():
        write("pack", name, data)

    stream_seeds()

    gz = lambda d: gzip.compress(d, mtime=0)
    small = seeds["mixed-dac-and-fm"]
    write("gzip", "one-member", gz(small))
    write("gzip", "two-members", gz(small[:100]) + gz(small[100:]))
    write("gzip", "empty-member", gz(b""))
    write("gzip", "stored", gzip.compress(small, compresslevel=0, mtime=0))
    write("gzip", "zero-padding", gz(small) + bytes(64))
    write("gzip", "trailing-garbage", gz(small) + b"garbage")
    write("gzip", "truncated", gz(small)[:-5])
    write("gzip", "high-ratio", gz(bytes(1 << 20)))
    write("gzip", "with-name-field", b"\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03song.vgm\x00" + gz(small)[10:])

    if args.packer:
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in seeds.items():
                src = os.path.join(tmp, "in.vgm")
                with open(src, "wb") as f:
                    f.write(data)
                for mode in ("-1", "-2"):
                    dst = os.path.join(tmp, "out.vgm")
                    run = subprocess.run([args.packer, mode, src, dst], capture_output=True)
                    if run.returncode == 0 and os.path.exists(dst):
                        with open(dst, "rb") as f:
                            write("unpack", name + ("-rle" if mode == "-1" else "-dict"), f.read())
                        os.remove(dst)


if __name__ == "__main__":
    main()
