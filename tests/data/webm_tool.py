#!/usr/bin/env python3
"""Reference listings and checks for the fixtures; used by make_fixtures.sh.

Commands:
  packets FILE                 per-block listing (.packets, see README.md)
  summary FILE                 container properties, one "key: value" a line
  verify FILE                  fails unless the walker agrees with ffprobe
                               and mkvinfo -v on every block and frame
  additional-ivf FILE TRACK FOURCC OUT
                               the BlockAdditional (ID 1) payloads of TRACK
                               as an IVF file, for vpxdec
  vpxmd5 FILE LAYOUT [CODEC]   per-frame MD5s of vpxdec's output (.vpxmd5);
                               LAYOUT is 420, 422, 440 or 444
  readme README MANIFEST       rewrites the generated part of README.md from
                               the manifest (name<TAB>good|broken<TAB>how)
"""

import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

import ebml

LACING_NAMES = {0: "none", 1: "xiph", 2: "fixed", 3: "ebml"}
TRACK_TYPES = {1: "video", 2: "audio"}


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True,
                          text=True).stdout


def listing_lines(path):
    lines = ["# track timestamp_ns key frames bytes additional frame_sizes"]
    for b in ebml.blocks(path):
        if b["ts"] < 0:
            raise ValueError("negative timestamp in %s" % path)
        add = len(b["additional"]) if b["additional"] is not None else 0
        lines.append("%d %d %d %d %d %d %s" % (
            b["track"], b["ts"], b["key"], len(b["sizes"]), sum(b["sizes"]),
            add, ",".join(str(s) for s in b["sizes"])))
    return lines


def cmd_packets(path):
    print("\n".join(listing_lines(path)))


def summarize(path):
    buf, top = ebml.parse_file(path)
    head = ebml.first(top, ebml.ID_EBML)
    doctype = ebml.first(head.children, ebml.ID_DOCTYPE) if head else None
    seg = ebml.segment_of(top)
    info = ebml.first(seg.children, ebml.ID_INFO)
    scale = ebml.timestamp_scale(buf, seg)
    dur = ebml.first(info.children, ebml.ID_DURATION) if info else None
    kinds = [e.id for e in seg.children]
    clusters = ebml.find(seg.children, ebml.ID_CLUSTER)
    cues = ebml.first(seg.children, ebml.ID_CUES)
    s = {"bytes": len(buf),
         "doctype": ebml.text(buf, doctype) if doctype else "?",
         "segment_size": "unknown" if seg.size is None else seg.size,
         "timestamp_scale": scale,
         "duration_ns": round(ebml.flt(buf, dur) * scale) if dur else None,
         "tracks": ebml.tracks_of(buf, seg),
         "clusters": len(clusters),
         "unknown_size_clusters": sum(1 for c in clusters if c.size is None),
         "cues": None, "cue_points": 0, "blocks": {}}
    if cues is not None:
        before = kinds.index(ebml.ID_CUES) < kinds.index(ebml.ID_CLUSTER)
        s["cues"] = "before_clusters" if before else "after_clusters"
        s["cue_points"] = len(ebml.find(cues.children, ebml.ID_CUE_POINT))
    for b in ebml.blocks(path):
        t = s["blocks"].setdefault(b["track"], {
            "blocks": 0, "frames": 0, "simple": 0, "groups": 0, "key": 0,
            "additional": 0, "lacing": set()})
        t["blocks"] += 1
        t["frames"] += len(b["sizes"])
        t["simple" if b["simple"] else "groups"] += 1
        t["key"] += b["key"]
        t["additional"] += 1 if b["additional"] is not None else 0
        t["lacing"].add(LACING_NAMES[b["lacing"]])
    for t in s["blocks"].values():
        t["lacing"] = "+".join(sorted(t["lacing"]))
    return s


def cmd_summary(path):
    s = summarize(path)
    for key in ("bytes", "doctype", "segment_size", "timestamp_scale",
                "duration_ns", "clusters", "unknown_size_clusters", "cues",
                "cue_points"):
        print("%s: %s" % (key, "absent" if s[key] is None else s[key]))
    for t in s["tracks"]:
        print("track %d: %s" % (t["number"], " ".join(
            "%s=%s" % kv for kv in t.items() if kv[0] != "number")))
    for num, t in sorted(s["blocks"].items()):
        print("blocks %d: %s" % (num, " ".join("%s=%s" % kv
                                               for kv in t.items())))


def ffprobe_packets(path):
    out = run(["ffprobe", "-v", "error", "-show_entries",
               "packet=stream_index,pts,size,flags:"
               "packet_side_data=side_data_type:stream=index,time_base",
               "-of", "json", path])
    doc = json.loads(out)
    bases = {s["index"]: s["time_base"] for s in doc.get("streams", [])}
    return doc.get("packets", []), bases


def mkvinfo_blocks(path):
    """Per-block [track, ts_ns, frame_sizes] as mkvinfo -v prints them."""
    result = []
    for line in run(["mkvinfo", "-v", path]).splitlines():
        if "lock: " in line and "track number" in line:
            head = line.split("track number ", 1)[1]
            track = int(head.split(",", 1)[0])
            stamp = head.split("timestamp ", 1)[1].split()[0]
            h, m, s = stamp.split(":")
            sec, frac = s.split(".")
            ns = ((int(h) * 60 + int(m)) * 60 + int(sec)) * 10**9 + int(
                frac.ljust(9, "0")[:9])
            result.append([track, ns, []])
        elif "+ Frame with size " in line and result:
            result[-1][2].append(int(line.rsplit(" ", 1)[1]))
    return result


def check_against_ffprobe(path, mine, tracks):
    """ffprobe hands out each laced frame as its own packet, so the blocks
    are expanded; only a block's first frame carries the block's time."""
    packets, bases = ffprobe_packets(path)
    frames = [(b, i) for b in mine for i in range(len(b["sizes"]))]
    assert len(frames) == len(packets), "ffprobe: %d packets, %d frames" % (
        len(packets), len(frames))
    for (b, i), p in zip(frames, packets):
        index = int(p["stream_index"])
        assert tracks[index]["number"] == b["track"], "track at %r" % p
        if tracks[index].get("type") not in TRACK_TYPES:
            # ffmpeg hands out a WebVTT cue without its block framing, so
            # only the track and the count are compared for other tracks.
            continue
        assert int(p["size"]) == b["sizes"][i], "size at %r" % p
        side = [d.get("side_data_type") for d in p.get("side_data_list", [])]
        has_add = "Matroska BlockAdditional" in side
        assert has_add == (b["additional"] is not None), "alpha at %r" % p
        if i == 0 and "pts" in p:
            num, den = (int(x) for x in bases[index].split("/"))
            tick = num * 10**9 // den
            # ffmpeg moves Opus packets earlier by the track's CodecDelay.
            expected = b["ts"] - tracks[index]["codec_delay"]
            assert abs(int(p["pts"]) * tick - expected) < tick, \
                "pts at %r" % p
            assert (p["flags"][0] == "K") == bool(b["key"]), "key at %r" % p
    return len(frames)


def cmd_verify(path):
    buf, top = ebml.parse_file(path)
    tracks = ebml.tracks_of(buf, ebml.segment_of(top))
    mine = list(ebml.blocks(path))
    theirs = mkvinfo_blocks(path)
    assert len(mine) == len(theirs), "mkvinfo: %d blocks, walker %d" % (
        len(theirs), len(mine))
    for b, (track, ts, sizes) in zip(mine, theirs):
        assert (b["track"], b["ts"], b["sizes"]) == (track, ts, sizes), \
            "mkvinfo differs at %r" % ((track, ts, sizes),)
    frames = check_against_ffprobe(path, mine, tracks)
    print("verified %s: %d blocks, %d frames" % (os.path.basename(path),
                                                 len(mine), frames))


def cmd_additional_ivf(path, track, fourcc, out_path):
    """Blocks without a BlockAdditional are left out."""
    buf, top = ebml.parse_file(path)
    t = [x for x in ebml.tracks_of(buf, ebml.segment_of(top))
         if x["number"] == int(track)][0]
    items = [b["additional"] for b in ebml.blocks(path)
             if b["track"] == int(track) and b["additional"] is not None]
    with open(out_path, "wb") as out:
        out.write(b"DKIF" + struct.pack("<HH4sHHIIII", 0, 32,
                                        fourcc.encode(), t["width"],
                                        t["height"], 1000, 1, len(items), 0))
        for n, data in enumerate(items):
            out.write(struct.pack("<IQ", len(data), n) + data)


# Chroma subsampling (x shift, y shift) of each layout vpxdec can write.
LAYOUTS = {"420": (1, 1), "422": (1, 0), "440": (0, 1), "444": (0, 0)}


def md5(data):
    return hashlib.md5(data).hexdigest()


def frame_line(index, width, height, layout, data):
    sx, sy = LAYOUTS[layout]
    cw, ch = (width + sx) >> sx, (height + sy) >> sy
    luma = width * height
    if len(data) != luma + 2 * cw * ch:
        raise ValueError("frame %d: %d bytes, expected %d for %s" % (
            index, len(data), luma + 2 * cw * ch, layout))
    u = data[luma:luma + cw * ch]
    v = data[luma + cw * ch:]
    fw, fh = width >> sx, height >> sy

    def floor_plane(plane):
        return b"".join(plane[r * cw:r * cw + fw] for r in range(fh))
    return "%d %d %d %s %s %s %s %s %s" % (
        index, width, height, md5(data), md5(data[:luma]), md5(u), md5(v),
        md5(floor_plane(u)), md5(floor_plane(v)))


def cmd_vpxmd5(path, layout, codec=""):
    """--i420 for 4:2:0, --rawvideo (the decoder's own layout) otherwise.
    vpxdec prints each frame's MD5 and, in a second run, writes each frame
    to a file; the two must agree."""
    fmt = "--i420" if layout == "420" else "--rawvideo"
    extra = ["--codec=" + codec] if codec else []
    with tempfile.TemporaryDirectory() as tmp:
        pattern = os.path.join(tmp, "f-%wx%h-%6.yuv")
        sums = run(["vpxdec", fmt, "--md5", "-o", pattern] + extra +
                   [path]).split()[0::2]
        run(["vpxdec", fmt, "-o", pattern] + extra + [path])
        names = sorted(os.listdir(tmp),
                       key=lambda n: int(n.rsplit("-", 1)[1].split(".")[0]))
        if len(names) != len(sums):
            raise ValueError("vpxdec wrote %d frames, printed %d sums"
                             % (len(names), len(sums)))
        lines = ["# frame width height md5_frame md5_y md5_u md5_v "
                 "md5_u_floor md5_v_floor"]
        for index, (name, vpx_sum) in enumerate(zip(names, sums)):
            width, height = (int(x) for x in name.split("-")[1].split("x"))
            with open(os.path.join(tmp, name), "rb") as f:
                data = f.read()
            if md5(data) != vpx_sum:
                raise ValueError("frame %d: md5 differs from vpxdec's" % index)
            lines.append(frame_line(index, width, height, layout, data))
    print("\n".join(lines))


def describe_track(t, stats):
    kind = TRACK_TYPES.get(t["type"], "type %d" % t["type"])
    text = "track %d %s %s" % (t["number"], kind, t["codec"])
    if "width" in t:
        text += " %dx%d" % (t["width"], t["height"])
        if t["alpha_mode"]:
            text += " AlphaMode=%d" % t["alpha_mode"]
    if "rate" in t:
        text += " %d ch %g Hz" % (t["channels"], t["rate"])
    if stats:
        text += ", " + count(stats["blocks"], "block")
        if stats["frames"] != stats["blocks"]:
            text += " (%d frames, lacing %s)" % (stats["frames"],
                                                 stats["lacing"])
        if t["type"] == 1:
            text += ", %d key" % stats["key"]
        if stats["groups"]:
            text += ", %d in BlockGroups" % stats["groups"]
        if stats["additional"]:
            text += ", %d with BlockAdditional" % stats["additional"]
    return text


def count(n, noun):
    return "%d %s%s" % (n, noun, "" if n == 1 else "s")


def describe_good(path):
    s = summarize(path)
    parts = ["DocType %s" % s["doctype"]]
    parts += [describe_track(t, s["blocks"].get(t["number"]))
              for t in s["tracks"]]
    parts.append("Duration %s" % ("absent" if s["duration_ns"] is None
                                  else "%d ns" % s["duration_ns"]))
    parts.append(count(s["clusters"], "Cluster") + (
        " (all unknown-size)" if s["unknown_size_clusters"] else ""))
    if s["segment_size"] == "unknown":
        parts.append("unknown-size Segment")
    parts.append("Cues %s" % ("absent" if s["cues"] is None else "%s, %s" % (
        s["cues"].replace("_", " "), count(s["cue_points"], "point"))))
    return "; ".join(parts)


BEGIN = "<!-- fixture list: written by make_fixtures.sh -->"
END = "<!-- end of fixture list -->"


def cmd_readme(readme, manifest):
    folder = os.path.dirname(os.path.abspath(readme))
    lines = [BEGIN, ""]
    with open(manifest) as f:
        for row in f:
            name, kind, how = row.rstrip("\n").split("\t")
            path = os.path.join(folder, name)
            line = "- `%s` (%d bytes): %s" % (name, os.path.getsize(path),
                                              how)
            if kind == "good":
                line += " Properties: %s." % describe_good(path)
            lines.append(line)
    lines += ["", END]
    with open(readme) as f:
        text = f.read()
    start, stop = text.index(BEGIN), text.index(END) + len(END)
    with open(readme, "w") as f:
        f.write(text[:start] + "\n".join(lines) + text[stop:])


COMMANDS = {
    "packets": cmd_packets, "summary": cmd_summary, "verify": cmd_verify,
    "additional-ivf": cmd_additional_ivf, "vpxmd5": cmd_vpxmd5,
    "readme": cmd_readme,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
