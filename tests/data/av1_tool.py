#!/usr/bin/env python3
"""AV1 listings and muxing for make_av1_fixtures.sh.

Commands:
  dav1dmd5 FILE.ivf LAYOUT SIZES   per-frame MD5s of the dav1d CLI's output
                                   (.vpxmd5 format); SIZES lists each frame's
                                   "width,height", one a line (from ffprobe)
  mux-alpha COLOR.webm ALPHA.ivf OUT.webm
                                   a video-only WebM with COLOR's AV1 track
                                   (its CodecPrivate, size and timestamps),
                                   every frame in a BlockGroup whose
                                   BlockAdditional (BlockAddID 1) is the
                                   matching temporal unit of ALPHA, and
                                   AlphaMode 1
"""

import os
import struct
import subprocess
import sys
import tempfile

import ebml
import webm_tool


def ivf_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"DKIF":
        raise ValueError("%s is no IVF file" % path)
    pos = struct.unpack_from("<H", data, 6)[0]
    out = []
    while pos + 12 <= len(data):
        size = struct.unpack_from("<I", data, pos)[0]
        out.append(data[pos + 12:pos + 12 + size])
        pos += 12 + size
    return out


def cmd_dav1dmd5(path, layout, sizes_path):
    with open(sizes_path) as f:
        sizes = [tuple(int(x) for x in line.strip().split(",")[:2])
                 for line in f if line.strip()]
    sx, sy = webm_tool.LAYOUTS[layout]
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "out.yuv")
        subprocess.run(["dav1d", "-q", "--threads", "1", "-i", path, "-o", raw], check=True)
        with open(raw, "rb") as f:
            data = f.read()
    lines = ["# frame width height md5_frame md5_y md5_u md5_v "
             "md5_u_floor md5_v_floor"]
    pos = 0
    for index, (w, h) in enumerate(sizes):
        n = w * h + 2 * ((w + sx) >> sx) * ((h + sy) >> sy)
        lines.append(webm_tool.frame_line(index, w, h, layout,
                                          data[pos:pos + n]))
        pos += n
    if pos != len(data):
        raise ValueError("dav1d wrote %d bytes, the frame sizes cover %d"
                         % (len(data), pos))
    print("\n".join(lines))


# ---- a minimal WebM writer ------------------------------------------------

def vint_size(n):
    for length in range(1, 9):
        if n < (1 << (7 * length)) - 1:
            return bytes([(1 << (8 - length)) | (n >> (8 * (length - 1)))]) + \
                (n & ((1 << (8 * (length - 1))) - 1)).to_bytes(length - 1, "big")
    raise ValueError("too large")


def element(eid, payload):
    return eid.to_bytes((eid.bit_length() + 7) // 8, "big") + \
        vint_size(len(payload)) + payload


def uint_element(eid, value):
    return element(eid, value.to_bytes(max(1, (value.bit_length() + 7) // 8),
                                       "big"))


def cmd_mux_alpha(color_path, alpha_path, out_path):
    buf, top = ebml.parse_file(color_path)
    seg = ebml.segment_of(top)
    track = [t for t in ebml.tracks_of(buf, seg) if t["type"] == 1][0]
    tracks_elem = ebml.first(seg.children, 0x1654AE6B)
    entry = [e for e in ebml.find(tracks_elem.children, 0xAE)][0]
    private = ebml.first(entry.children, 0x63A2)
    codec_private = bytes(buf[private.data_start:private.data_start +
                              private.size]) if private else b""
    blocks = [b for b in ebml.blocks(color_path)
              if b["track"] == track["number"]]
    alpha = ivf_frames(alpha_path)
    if len(alpha) != len(blocks):
        raise ValueError("%d alpha units for %d pictures"
                         % (len(alpha), len(blocks)))
    video = uint_element(0xB0, track["width"]) + \
        uint_element(0xBA, track["height"]) + uint_element(0x53C0, 1)
    entry_out = element(0xAE, uint_element(0xD7, 1) + uint_element(0x73C5, 1) +
                        uint_element(0x83, 1) + element(0x86, b"V_AV1") +
                        (element(0x63A2, codec_private) if codec_private else b"") +
                        element(0xE0, video))
    last_ms = blocks[-1]["ts"] // 1000000
    info = uint_element(0x2AD7B1, 1000000) + \
        element(0x4489, struct.pack(">f", float(last_ms + 40))) + \
        element(0x4D80, b"av1_tool") + element(0x5741, b"av1_tool")
    clusters = b""
    per_cluster = 10
    for first in range(0, len(blocks), per_cluster):
        cluster_ms = blocks[first]["ts"] // 1000000
        body = uint_element(0xE7, cluster_ms)
        for b, a in zip(blocks[first:first + per_cluster],
                        alpha[first:first + per_cluster]):
            frame = bytes(buf[b["data_pos"]:b["data_pos"] + b["sizes"][0]])
            rel = b["ts"] // 1000000 - cluster_ms
            block = element(0xA1, bytes([0x81]) +
                            struct.pack(">hB", rel, 0) + frame)
            more = element(0xA6, uint_element(0xEE, 1) + element(0xA5, a))
            group = block + element(0x75A1, more)
            if not b["key"]:
                group += element(0xFB, struct.pack(">b", -1))
            body += element(0xA0, group)
        clusters += element(0x1F43B675, body)
    header = element(0x1A45DFA3, uint_element(0x4286, 1) +
                     uint_element(0x42F7, 1) + uint_element(0x42F2, 4) +
                     uint_element(0x42F3, 8) + element(0x4282, b"webm") +
                     uint_element(0x4287, 4) + uint_element(0x4285, 2))
    segment = element(0x18538067, element(0x1549A966, info) +
                      element(0x1654AE6B, entry_out) + clusters)
    with open(out_path, "wb") as f:
        f.write(header + segment)


COMMANDS = {"dav1dmd5": cmd_dav1dmd5, "mux-alpha": cmd_mux_alpha}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
