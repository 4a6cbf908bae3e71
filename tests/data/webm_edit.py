#!/usr/bin/env python3
"""Byte-level edits that make the derived and the broken fixtures.

Every command writes DST and prints one sentence saying exactly what it did
(offsets included); make_fixtures.sh puts that sentence into README.md.
Edits never move bytes, except truncation, so every offset in the source's
SeekHead and Cues stays valid.

Commands:
  void SRC DST ID FIRST COUNT  replace the FIRST..FIRST+COUNT-1-th (0-based,
                               document order) elements with hex ID by EBML
                               Void elements of the same length
  unknown-sizes SRC DST        mark the Segment and every Cluster unknown-size
  truncate SRC DST WHERE       WHERE: ebml-header, tracks, before-clusters,
                               cluster:N (the middle of the N-th Cluster)
  garbage-payload SRC DST      XOR 0xA5 over bytes inside three block payloads
  garbage-cluster SRC DST      payload bytes and a block header overwritten
  huge-size SRC DST cluster|block
                               the last Cluster, or a SimpleBlock in it,
                               claims a size far beyond the end of the file
  cluster-time SRC DST N MS    the N-th Cluster's Timestamp (0-based)
                               rewritten in place to MS milliseconds
  codec-id SRC DST OLD NEW     a track's CodecID OLD rewritten in place to
                               NEW, padded with zero bytes to OLD's length
  doctype SRC DST NAME         the EBML DocType rewritten in place to NAME,
                               padded with zero bytes to the old length
  vorbis-setup SRC DST         XOR 0xA5 over the "vorbis" signature of the
                               Vorbis setup header in CodecPrivate
  audio-not-audio SRC DST      sets the lowest bit of the first byte of every
                               frame of track 2, which marks a Vorbis packet
                               as a header: no such packet decodes as audio
  damage SRC DST N LENGTH      LENGTH bytes from the middle of the N-th Cluster
                               (0-based) on overwritten with pseudo-random bytes
  not-ebml DST                 4096 bytes of text and pseudo-random bytes
  offsets FILE                 id, offset, header length, size of each element
"""

import hashlib
import os
import sys

import ebml

ID_SEEK_POSITION = 0x53AC
ID_CUE_CLUSTER_POSITION = 0xF1


def load(src):
    buf, top = ebml.parse_file(src)
    return bytearray(buf), top, ebml.segment_of(top)


def save(dst, out, sentence):
    with open(dst, "wb") as f:
        f.write(out)
    print(sentence)


def id_length(eid):
    return (eid.bit_length() + 7) // 8


def void_bytes(total, header_len):
    """An EBML Void of exactly `total` bytes; its size field takes the
    replaced element's header less the Void's one-byte ID (at most 8)."""
    size_len = min(header_len - 1, 8)
    payload = total - 1 - size_len
    if payload < 0 or payload >= (1 << (7 * size_len)) - 1:
        raise ValueError("cannot void %d bytes" % total)
    size = payload | (1 << (7 * size_len))
    return bytes([ebml.ID_VOID]) + size.to_bytes(size_len, "big") + \
        bytes(payload)


def cmd_void(src, dst, eid, first, count):
    out, top, _ = load(src)
    hits = [e for e in ebml.walk(top) if e.id == int(eid, 16)]
    chosen = hits[int(first):int(first) + int(count)]
    if len(chosen) != int(count):
        raise ValueError("only %d elements 0x%s" % (len(hits), eid))
    for e in chosen:
        out[e.pos:e.end] = void_bytes(e.end - e.pos, e.header_len)
    where = ", ".join("%d-%d" % (e.pos, e.end - 1) for e in chosen)
    many = len(chosen) > 1
    save(dst, out, "%s with %s 0x%s element%s (bytes %s) overwritten in "
         "place by %s of the same length." % (
             os.path.basename(src), "%d" % len(chosen) if many else "the",
             eid.upper(), "s" if many else "", where,
             "EBML Void elements" if many else "an EBML Void element"))


def cmd_unknown_sizes(src, dst):
    out, _, seg = load(src)
    clusters = ebml.find(seg.children, ebml.ID_CLUSTER)
    for e in [seg] + clusters:
        start = e.pos + id_length(e.id)
        size_len = e.data_start - start
        # The "unknown" size: every value bit of the vint set.
        unknown = (1 << (7 * size_len)) | ((1 << (7 * size_len)) - 1)
        out[start:e.data_start] = unknown.to_bytes(size_len, "big")
    save(dst, out, "%s with the size fields of the Segment and of all %d "
         "Clusters rewritten in place to the EBML \"unknown size\" value "
         "(all value bits set, same length)." % (os.path.basename(src),
                                                 len(clusters)))


def cmd_truncate(src, dst, where):
    out, top, seg = load(src)
    clusters = ebml.find(seg.children, ebml.ID_CLUSTER)
    if where == "ebml-header":
        e = ebml.first(top, ebml.ID_EBML)
        cut, what = (e.pos + e.end) // 2, "inside the EBML header"
    elif where == "tracks":
        e = ebml.first(seg.children, ebml.ID_TRACKS)
        cut, what = (e.pos + e.end) // 2, "inside the Tracks element"
    elif where == "before-clusters":
        e = clusters[0]
        cut, what = e.pos, "just before the first Cluster"
    elif where.startswith("cluster:"):
        e = clusters[int(where.split(":")[1])]
        cut = (e.pos + e.end) // 2
        what = "in the middle of Cluster %s" % where.split(":")[1]
    else:
        raise ValueError(where)
    save(dst, out[:cut], "%s truncated to its first %d bytes (%s, which "
         "spans bytes %d-%d)." % (os.path.basename(src), cut, what, e.pos,
                                  e.end - 1))


def xor_middle(out, block, count):
    """XORs `count` bytes with 0xA5 in the middle of the block's frame data;
    returns the first offset."""
    start = block["data_pos"] + (sum(block["sizes"]) - count) // 2
    for i in range(start, start + count):
        out[i] ^= 0xA5
    return start


def video_and_audio(src):
    blocks = list(ebml.blocks(src))
    video = [b for b in blocks if b["track"] == 1]
    audio = [b for b in blocks if b["track"] == 2]
    return blocks, video, audio


def cmd_garbage_payload(src, dst):
    out, _, _ = load(src)
    blocks, video, audio = video_and_audio(src)
    keys = [b for b in video if b["key"]]
    hits = [(video[2], 32, "the 3rd video block"),
            (keys[1], 32, "the 2nd video key frame"),
            (audio[1], 16, "the 2nd audio block")]
    notes = ["%d bytes at %d (%s, at %d ns)" % (
        n, xor_middle(out, b, n), what, b["ts"]) for b, n, what in hits]
    save(dst, out, "%s with bytes XORed with 0xA5 in the middle of three "
         "block payloads, container untouched: %s." % (
             os.path.basename(src), "; ".join(notes)))


def cmd_garbage_cluster(src, dst):
    out, _, seg = load(src)
    blocks, video, _ = video_and_audio(src)
    payload_at = xor_middle(out, video[2], 32)
    cluster = ebml.find(seg.children, ebml.ID_CLUSTER)[2]
    inside = [b for b in blocks if b["cluster"].pos == cluster.pos]
    e = inside[3]["element"]
    head = e.data_start - e.pos
    out[e.pos:e.data_start] = bytes(head)
    save(dst, out, "%s with 32 bytes at %d (middle of the 3rd video block's "
         "payload) XORed with 0xA5, and the %d-byte element header (ID and "
         "size) of the 4th block of Cluster 2, at %d, overwritten with zero "
         "bytes, which is no valid EBML ID." % (
             os.path.basename(src), payload_at, head, e.pos))


def shift_positions(out, top, seg, at, delta):
    """Keeps the SeekHead and Cues true after `delta` bytes were inserted at
    `at`: every stored position past `at` grows by `delta`, in place."""
    base = seg.data_start
    for e in ebml.walk(top):
        if e.id in (ID_SEEK_POSITION, ID_CUE_CLUSTER_POSITION):
            value = ebml.uint(out, e)
            if base + value > at:
                width = e.end - e.data_start
                out[e.data_start:e.end] = (value + delta).to_bytes(width,
                                                                   "big")


def widen_size(out, e, value):
    """Rewrites the element's size field as an 8-byte vint holding `value`."""
    start = e.pos + id_length(e.id)
    out[start:e.data_start] = ((1 << 56) | value).to_bytes(8, "big")


def cmd_huge_size(src, dst, kind):
    out, top, seg = load(src)
    cluster = ebml.find(seg.children, ebml.ID_CLUSTER)[-1]
    if kind == "cluster":
        target, value = cluster, (1 << 56) - 2
        what = "the last Cluster (at %d)" % cluster.pos
    else:
        blocks = [b for b in ebml.blocks(src)
                  if b["cluster"].pos == cluster.pos and b["track"] == 1]
        target, value = blocks[1]["element"], (1 << 32) + 16
        what = "the 2nd video SimpleBlock of the last Cluster (at %d)" % (
            target.pos)
    delta = 8 - (target.data_start - target.pos - id_length(target.id))
    # Positions first, while the element offsets still fit the buffer.
    shift_positions(out, top, seg, target.data_start, delta)
    widen_size(out, target, value)
    if kind != "cluster":
        # The Cluster still holds exactly its old bytes plus the wider field.
        widen_in_place(out, cluster, cluster.size + delta)
    save(dst, out, "%s with the size field of %s widened from %d to 8 bytes "
         "and set to %d, far beyond the end of the file; the %d inserted "
         "bytes are accounted for in the SeekHead and Cues positions%s." % (
             os.path.basename(src), what, 8 - delta, value, delta,
             "" if kind == "cluster" else " and the Cluster's size"))


def widen_in_place(out, e, value):
    """Rewrites a size field with a new value of the same byte length."""
    start = e.pos + id_length(e.id)
    size_len = e.data_start - start
    if value >= (1 << (7 * size_len)) - 1:
        raise ValueError("size %d does not fit %d bytes" % (value, size_len))
    out[start:e.data_start] = ((1 << (7 * size_len)) | value).to_bytes(
        size_len, "big")


def cmd_cluster_time(src, dst, n, ms):
    out, _, seg = load(src)
    cluster = ebml.find(seg.children, ebml.ID_CLUSTER)[int(n)]
    e = ebml.first(cluster.children, ebml.ID_CLUSTER_TIMESTAMP)
    old = ebml.uint(out, e)
    width = e.end - e.data_start
    out[e.data_start:e.end] = int(ms).to_bytes(width, "big")
    save(dst, out, "%s with the Timestamp of Cluster %s (bytes %d-%d) "
         "rewritten in place from %d to %s ms, so every block of that "
         "Cluster claims a time far past the others." % (
             os.path.basename(src), n, e.data_start, e.end - 1, old, ms))


def cmd_codec_id(src, dst, old, new):
    out, top, _ = load(src)
    hits = [e for e in ebml.walk(top) if e.id == ebml.ID_CODEC_ID and
            bytes(out[e.data_start:e.end]).rstrip(b"\0") == old.encode()]
    if len(hits) != 1 or len(new) > hits[0].end - hits[0].data_start:
        raise ValueError("no single CodecID %s to hold %s" % (old, new))
    e = hits[0]
    width = e.end - e.data_start
    out[e.data_start:e.end] = new.encode().ljust(width, b"\0")
    save(dst, out, "%s with the CodecID %s (bytes %d-%d) rewritten in "
         "place to %s, padded with zero bytes to the same length." % (
             os.path.basename(src), old, e.data_start, e.end - 1, new))


def cmd_doctype(src, dst, name):
    out, top, _ = load(src)
    e = ebml.first(ebml.first(top, ebml.ID_EBML).children, ebml.ID_DOCTYPE)
    old = bytes(out[e.data_start:e.end]).rstrip(b"\0").decode()
    if len(name) > e.end - e.data_start:
        raise ValueError("%s does not fit" % name)
    out[e.data_start:e.end] = name.encode().ljust(e.end - e.data_start, b"\0")
    save(dst, out, "%s with the DocType %s (bytes %d-%d) rewritten in place "
         "to %s, padded with zero bytes to the same length." % (
             os.path.basename(src), old, e.data_start, e.end - 1, name))


def cmd_vorbis_setup(src, dst):
    out, top, _ = load(src)
    e = ebml.first(list(ebml.walk(top)), ebml.ID_CODEC_PRIVATE)
    # The setup header is the last of the three and starts with 5 "vorbis".
    at = bytes(out[e.data_start:e.end]).rindex(b"\x05vorbis") + e.data_start + 1
    for i in range(at, at + 6):
        out[i] ^= 0xA5
    save(dst, out, "%s with the 6 bytes of the \"vorbis\" signature of the "
         "Vorbis setup header in CodecPrivate (at %d) XORed with 0xA5, so no "
         "Vorbis decoder accepts the headers." % (os.path.basename(src), at))


def cmd_audio_not_audio(src, dst):
    out, _, _ = load(src)
    _, _, audio = video_and_audio(src)
    for b in audio:
        at = b["data_pos"]
        for size in b["sizes"]:
            out[at] |= 0x01
            at += size
    save(dst, out, "%s with the lowest bit of the first byte of each of the "
         "%d audio blocks (track 2) set: every Vorbis packet then claims to "
         "be a header, so none decodes; container and video untouched." % (
             os.path.basename(src), len(audio)))


def pseudo_random(count, seed):
    out = b""
    while len(out) < count:
        out += hashlib.sha256(b"%s %d" % (seed, len(out))).digest()
    return out[:count]


def cmd_damage(src, dst, n, length):
    out, _, seg = load(src)
    e = ebml.find(seg.children, ebml.ID_CLUSTER)[int(n)]
    start, count = (e.pos + e.end) // 2, int(length)
    blocks = [b for b in ebml.blocks(src) if b["cluster"].pos == e.pos]
    hit = [b for b in blocks if b["element"].pos < start + count and b["element"].end > start]
    out[start:start + count] = pseudo_random(count, b"damage")
    save(dst, out, "%s with the %d bytes at %d-%d (from the middle of Cluster %s, which spans bytes "
         "%d-%d, and its blocks from %d ms) overwritten with pseudo-random bytes (SHA-256 of a "
         "counter); the next Cluster after it is intact." % (
             os.path.basename(src), count, start, start + count - 1, n, e.pos, e.end - 1,
             hit[0]["ts"] // 1000000 if hit else -1))


def cmd_not_ebml(dst):
    text = b"This is a text file, not EBML: no WebM demuxer may accept it.\n"
    # SHA-256 in counter mode: the same bytes from any Python version.
    noise = b"".join(hashlib.sha256(b"not_ebml %d" % i).digest()
                     for i in range(128))[:4096 - len(text)]
    save(dst, bytearray(text + noise), "a line of ASCII text followed by "
         "pseudo-random bytes (SHA-256 of \"not_ebml 0\", \"not_ebml 1\", "
         "...), 4096 bytes in all.")


def cmd_offsets(path):
    _, top = ebml.parse_file(path)

    def dump(elems, depth):
        for e in elems:
            print("%s%X pos=%d header=%d size=%s end=%d" % (
                "  " * depth, e.id, e.pos, e.header_len,
                "unknown" if e.size is None else e.size, e.end))
            dump(e.children, depth + 1)
    dump(top, 0)


COMMANDS = {
    "void": cmd_void, "unknown-sizes": cmd_unknown_sizes,
    "truncate": cmd_truncate, "garbage-payload": cmd_garbage_payload,
    "garbage-cluster": cmd_garbage_cluster, "huge-size": cmd_huge_size,
    "cluster-time": cmd_cluster_time, "codec-id": cmd_codec_id,
    "doctype": cmd_doctype, "vorbis-setup": cmd_vorbis_setup,
    "audio-not-audio": cmd_audio_not_audio, "damage": cmd_damage,
    "not-ebml": cmd_not_ebml, "offsets": cmd_offsets,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
