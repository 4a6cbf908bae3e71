#!/usr/bin/python3
"""Writes each fuzzer's seed corpus from the committed fixtures:

  fuzz/make_seeds.py OUTDIR

makes OUTDIR/<fuzzer>/ for every fuzzer below. The container fuzzers
(demux_fuzzer, parser_fuzzer) start from the media files themselves, good and
broken. vpx_fuzzer reads records, not files (see the top of vpx_fuzzer.cpp):
its seeds are the single-frame video blocks of a few fixtures, with their
alpha side blocks, one seed per fixture; av1_fuzzer's likewise from the AV1
fixtures. vorbis_fuzzer reads a channel
count, a CodecPrivate and packets (see vorbis_fuzzer.cpp): one seed per
Vorbis fixture, its first 40 packets. opus_fuzzer reads a channel count, a
CodecDelay, an OpusHead and packets (see opus_fuzzer.cpp): one seed per Opus
fixture, its first 40 packets, the last of them starting a loop pass with
some end padding. pipeline_fuzzer reads a file and three bytes that choose
the run (see pipeline_fuzzer.cpp): the small media files (the Opus ones
among them), each without a sink, with the double and with each real
sink, a sink handed on from a first playback, a looped file sought far.
"""
import os
import shutil
import struct
import sys

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data")
sys.path.insert(0, DATA)
import ebml  # noqa: E402

MEDIA_ENDINGS = (".webm", ".mkv", ".bin")
# fixture -> configuration byte (bit 0: VP9)
VPX_FIXTURES = (("vp8_alpha", 0), ("vp9_alpha", 1), ("vp9_422", 1), ("odd_size", 1))
# av1_fuzzer reads the same records; its configuration byte has no codec bit.
AV1_FIXTURES = (("av1_alpha", 0), ("av1_422", 0), ("av1_444", 0), ("av1_opus_odd", 0),
                ("av1_size_change", 0), ("av1_10bit", 0))


def container_seeds(out):
    for name in sorted(os.listdir(DATA)):
        if name.endswith(MEDIA_ENDINGS):
            shutil.copyfile(os.path.join(DATA, name), os.path.join(out, name))


def vpx_seeds(out, fixtures=VPX_FIXTURES):
    for name, vp9 in fixtures:
        path = os.path.join(DATA, name + ".webm")
        buf, _ = ebml.parse_file(path)
        seed = bytes([vp9])
        for block in ebml.blocks(path):
            if block["track"] != 1 or len(block["sizes"]) != 1:
                continue
            start = block["data_pos"]
            data = bytes(buf[start:start + block["sizes"][0]])
            alpha = bytes(block["additional"] or b"")
            seed += struct.pack("<BH", 4 if alpha else 0, len(data))
            seed += (struct.pack("<H", len(alpha)) if alpha else b"") + data + alpha
        with open(os.path.join(out, name), "wb") as f:
            f.write(seed)


def av1_seeds(out):
    vpx_seeds(out, AV1_FIXTURES)


VORBIS_FIXTURES = ("vp8_vorbis", "tone_lr", "audio_only", "laced_vorbis", "two_audio")
PIPELINE_LIMIT = 65536 - 2  # the fuzzers run with -max_len=65536


def audio_tracks(names, codec_id):
    """The first track of `codec_id` in each named fixture: (name, entry,
    CodecPrivate, channels, the first 40 or so packets)."""
    for name in names:
        path = os.path.join(DATA, name + ".webm")
        buf, top = ebml.parse_file(path)
        seg = ebml.segment_of(top)
        tr = ebml.first(seg.children, ebml.ID_TRACKS)
        for entry in ebml.find(tr.children, ebml.ID_TRACK_ENTRY):
            cid = ebml.first(entry.children, ebml.ID_CODEC_ID)
            if not cid or ebml.text(buf, cid) != codec_id:
                continue
            number = ebml.child_uint(buf, entry, ebml.ID_TRACK_NUMBER)
            audio = ebml.first(entry.children, ebml.ID_AUDIO)
            channels = ebml.child_uint(buf, audio, ebml.ID_CHANNELS, 1)
            cp = ebml.first(entry.children, ebml.ID_CODEC_PRIVATE)
            private = bytes(buf[cp.data_start:cp.data_start + cp.size])
            packets = []
            for block in ebml.blocks(path):
                if block["track"] != number or len(packets) >= 40:
                    continue
                start = block["data_pos"]
                for size in block["sizes"]:
                    packets.append(bytes(buf[start:start + size]))
                    start += size
            yield name, (buf, entry), private, channels, packets
            break


def vorbis_seeds(out):
    for name, _, private, channels, packets in audio_tracks(VORBIS_FIXTURES, "A_VORBIS"):
        seed = bytes([channels]) + struct.pack("<H", len(private)) + private
        for packet in packets:
            seed += struct.pack("<H", len(packet)) + packet
        with open(os.path.join(out, name), "wb") as f:
            f.write(seed)


OPUS_FIXTURES = ("vp9_opus", "vp8_opus_mono", "vp9_opus51", "opus_tone_1s")
OPUS_PASS_BIT = 0x2000


def opus_seeds(out):
    for name, (buf, entry), head, channels, packets in audio_tracks(OPUS_FIXTURES, "A_OPUS"):
        delay = ebml.child_uint(buf, entry, ebml.ID_CODEC_DELAY, 0) // 500000
        seed = bytes([channels, min(delay, 255)]) + struct.pack("<H", len(head)) + head
        for i, packet in enumerate(packets):
            flags = OPUS_PASS_BIT if i == len(packets) - 1 else 0
            seed += struct.pack("<H", len(packet) | flags) + packet
        with open(os.path.join(out, name), "wb") as f:
            f.write(seed)


def pipeline_seeds(out):
    for name in sorted(os.listdir(DATA)):
        if not name.endswith(MEDIA_ENDINGS):
            continue
        with open(os.path.join(DATA, name), "rb") as f:
            media = f.read()
        if len(media) > PIPELINE_LIMIT:
            continue
        # Without a sink, with the double, with the engine sink and with the
        # wave sink; the real sinks also paused, resumed and then sought.
        for run in (0x00, 0x01, 0x05, 0x0D, 0x55, 0x5D):
            with open(os.path.join(out, "%s.%d" % (name, run)), "wb") as f:
                f.write(media + bytes([0x00, 0x35, run]))
        # The sink handed on from a first playback (after 3 frames; paused
        # after none), and a looped file sought far beyond its end.
        for extra, run in ((0x07, 0x05), (0x07, 0x0D), (0x11, 0x05), (0x11, 0x0D), (0x20, 0x07), (0x20, 0x0F)):
            with open(os.path.join(out, "%s.%d.%d" % (name, extra, run)), "wb") as f:
                f.write(media + bytes([extra, 0x35, run]))


FUZZERS = {
    "demux_fuzzer": container_seeds,
    "parser_fuzzer": container_seeds,
    "vpx_fuzzer": vpx_seeds,
    "av1_fuzzer": av1_seeds,
    "vorbis_fuzzer": vorbis_seeds,
    "opus_fuzzer": opus_seeds,
    "pipeline_fuzzer": pipeline_seeds,
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUTDIR")
    for fuzzer, make in FUZZERS.items():
        out = os.path.join(sys.argv[1], fuzzer)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        make(out)


if __name__ == "__main__":
    main()
