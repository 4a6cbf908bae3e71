"""EBML/WebM reading shared by webm_tool.py and webm_edit.py.

Walks a whole file held in memory into a tree of elements, and turns the
Clusters into one record per Block or SimpleBlock, the unit a WebM demuxer
hands out. Standard library only.
"""

import struct

ID_EBML = 0x1A45DFA3
ID_DOCTYPE = 0x4282
ID_SEGMENT = 0x18538067
ID_SEEKHEAD = 0x114D9B74
ID_INFO = 0x1549A966
ID_TIMESTAMP_SCALE = 0x2AD7B1
ID_DURATION = 0x4489
ID_TRACKS = 0x1654AE6B
ID_TRACK_ENTRY = 0xAE
ID_TRACK_NUMBER = 0xD7
ID_TRACK_TYPE = 0x83
ID_FLAG_LACING = 0x9C
ID_CODEC_ID = 0x86
ID_CODEC_PRIVATE = 0x63A2
ID_CODEC_DELAY = 0x56AA
ID_VIDEO = 0xE0
ID_PIXEL_WIDTH = 0xB0
ID_PIXEL_HEIGHT = 0xBA
ID_ALPHA_MODE = 0x53C0
ID_AUDIO = 0xE1
ID_SAMPLING_FREQUENCY = 0xB5
ID_CHANNELS = 0x9F
ID_BIT_DEPTH = 0x6264
ID_CLUSTER = 0x1F43B675
ID_CLUSTER_TIMESTAMP = 0xE7
ID_SIMPLE_BLOCK = 0xA3
ID_BLOCK_GROUP = 0xA0
ID_BLOCK = 0xA1
ID_REFERENCE_BLOCK = 0xFB
ID_BLOCK_ADDITIONS = 0x75A1
ID_BLOCK_MORE = 0xA6
ID_BLOCK_ADD_ID = 0xEE
ID_BLOCK_ADDITIONAL = 0xA5
ID_CUES = 0x1C53BB6B
ID_CUE_POINT = 0xBB
ID_CUE_TRACK_POSITIONS = 0xB7
ID_CUE_TRACK = 0xF7
ID_TAGS = 0x1254C367
ID_VOID = 0xEC
ID_CRC32 = 0xBF

MASTERS = {
    ID_EBML, ID_SEGMENT, ID_SEEKHEAD, 0x4DBB, ID_INFO, ID_TRACKS,
    ID_TRACK_ENTRY, ID_VIDEO, ID_AUDIO, 0x55B0, 0x55D0, 0x6D80, 0x6240,
    ID_CLUSTER, ID_BLOCK_GROUP, ID_BLOCK_ADDITIONS, ID_BLOCK_MORE, ID_CUES,
    ID_CUE_POINT, ID_CUE_TRACK_POSITIONS, ID_TAGS, 0x7373, 0x63C0, 0x67C8,
    0x1043A770, 0x45B9, 0xB6, 0x80, 0x1941A469, 0x61A7,
}

# What may appear inside an unknown-size element; anything else ends it.
CLUSTER_CHILDREN = {
    ID_CLUSTER_TIMESTAMP, 0x5854, 0xA7, 0xAB, ID_SIMPLE_BLOCK,
    ID_BLOCK_GROUP, 0xAF, ID_VOID, ID_CRC32,
}


class Element:
    def __init__(self, eid, pos, header_len, size, data_start, end):
        self.id = eid
        self.pos = pos
        self.header_len = header_len
        self.size = size  # None when the size is "unknown"
        self.data_start = data_start
        self.end = end
        self.children = []


def read_vint(buf, pos, keep_marker=False):
    """Returns (value, length, all_ones); raises ValueError on a bad vint."""
    if pos >= len(buf):
        raise ValueError("vint past end at %d" % pos)
    first = buf[pos]
    length = 1
    mask = 0x80
    while length <= 8 and not (first & mask):
        length += 1
        mask >>= 1
    if length > 8:
        raise ValueError("invalid vint at %d" % pos)
    if pos + length > len(buf):
        raise ValueError("vint past end at %d" % pos)
    value = first if keep_marker else first & (mask - 1)
    for b in buf[pos + 1:pos + length]:
        value = (value << 8) | b
    all_ones = (first & (mask - 1)) == mask - 1 and all(
        b == 0xFF for b in buf[pos + 1:pos + length])
    return value, length, all_ones


def sized_element(buf, eid, pos, header_len, size, end):
    """A known-size element with its children parsed; it must end by
    `end`."""
    data_start = pos + header_len
    elem_end = data_start + size
    if elem_end > end:
        raise ValueError("element 0x%X at %d runs past its parent"
                         % (eid, pos))
    elem = Element(eid, pos, header_len, size, data_start, elem_end)
    if eid in MASTERS:
        elem.children = parse_children(buf, data_start, elem_end, eid)
    return elem


def parse_children(buf, start, end, parent_id):
    """Children of a known-size master element."""
    children = []
    pos = start
    while pos < end:
        eid, id_len, _ = read_vint(buf, pos, keep_marker=True)
        size, size_len, unknown = read_vint(buf, pos + id_len)
        if unknown:
            raise ValueError("unknown size inside 0x%X at %d"
                             % (parent_id, pos))
        elem = sized_element(buf, eid, pos, id_len + size_len, size, end)
        children.append(elem)
        pos = elem.end
    return children


def parse_file(path):
    """Returns (bytes, top-level elements); raises ValueError when the file
    is not well-formed EBML."""
    with open(path, "rb") as f:
        buf = f.read()
    return buf, parse_top(buf)


def parse_top(buf):
    top = []
    pos = 0
    while pos < len(buf):
        eid, id_len, _ = read_vint(buf, pos, keep_marker=True)
        size, size_len, unknown = read_vint(buf, pos + id_len)
        data_start = pos + id_len + size_len
        end = len(buf) if unknown else data_start + size
        if end > len(buf):
            raise ValueError("top element 0x%X runs past the end" % eid)
        elem = Element(eid, pos, id_len + size_len, None if unknown else size,
                       data_start, end)
        elem.children = parse_segment_children(buf, data_start, end) \
            if eid == ID_SEGMENT else parse_children(buf, data_start, end, eid)
        top.append(elem)
        pos = end
    return top


def parse_segment_children(buf, start, end):
    """Segment level: a Cluster of unknown size ends at the next element
    that cannot be one of its children."""
    children = []
    pos = start
    while pos < end:
        eid, id_len, _ = read_vint(buf, pos, keep_marker=True)
        size, size_len, unknown = read_vint(buf, pos + id_len)
        data_start = pos + id_len + size_len
        if unknown:
            if eid != ID_CLUSTER:
                raise ValueError("unknown size 0x%X at %d" % (eid, pos))
            elem_end = scan_unknown_cluster(buf, data_start, end)
            elem = Element(eid, pos, id_len + size_len, None, data_start,
                           elem_end)
            elem.children = parse_children(buf, data_start, elem_end, eid)
        else:
            elem = sized_element(buf, eid, pos, id_len + size_len, size, end)
        children.append(elem)
        pos = elem.end
    return children


def scan_unknown_cluster(buf, start, end):
    pos = start
    while pos < end:
        eid, id_len, _ = read_vint(buf, pos, keep_marker=True)
        if eid not in CLUSTER_CHILDREN:
            return pos
        size, size_len, _ = read_vint(buf, pos + id_len)
        pos += id_len + size_len + size
    return min(pos, end)


def find(elems, eid):
    return [e for e in elems if e.id == eid]


def first(elems, eid):
    found = find(elems, eid)
    return found[0] if found else None


def walk(elems):
    for e in elems:
        yield e
        yield from walk(e.children)


def uint(buf, e):
    return int.from_bytes(buf[e.data_start:e.end], "big") if e.size else 0


def flt(buf, e):
    data = buf[e.data_start:e.end]
    if len(data) == 4:
        return struct.unpack(">f", data)[0]
    if len(data) == 8:
        return struct.unpack(">d", data)[0]
    return 0.0


def text(buf, e):
    return buf[e.data_start:e.end].rstrip(b"\0").decode("utf-8", "replace")


def child_uint(buf, parent, eid, default=None):
    e = first(parent.children, eid) if parent else None
    return uint(buf, e) if e else default


def segment_of(top):
    seg = first(top, ID_SEGMENT)
    if seg is None:
        raise ValueError("no Segment")
    return seg


def timestamp_scale(buf, seg):
    return child_uint(buf, first(seg.children, ID_INFO), ID_TIMESTAMP_SCALE,
                      1000000)


def tracks_of(buf, seg):
    tracks = []
    tr = first(seg.children, ID_TRACKS)
    for entry in find(tr.children, ID_TRACK_ENTRY) if tr else []:
        t = {"number": child_uint(buf, entry, ID_TRACK_NUMBER),
             "type": child_uint(buf, entry, ID_TRACK_TYPE),
             "lacing_flag": child_uint(buf, entry, ID_FLAG_LACING, 1),
             "codec_delay": child_uint(buf, entry, ID_CODEC_DELAY, 0)}
        cid = first(entry.children, ID_CODEC_ID)
        t["codec"] = text(buf, cid) if cid else ""
        cp = first(entry.children, ID_CODEC_PRIVATE)
        t["codec_private"] = cp.size if cp else 0
        video = first(entry.children, ID_VIDEO)
        if video:
            t["width"] = child_uint(buf, video, ID_PIXEL_WIDTH)
            t["height"] = child_uint(buf, video, ID_PIXEL_HEIGHT)
            t["alpha_mode"] = child_uint(buf, video, ID_ALPHA_MODE, 0)
        audio = first(entry.children, ID_AUDIO)
        if audio:
            sf = first(audio.children, ID_SAMPLING_FREQUENCY)
            t["rate"] = flt(buf, sf) if sf else 8000.0
            t["channels"] = child_uint(buf, audio, ID_CHANNELS, 1)
            t["bit_depth"] = child_uint(buf, audio, ID_BIT_DEPTH, 0)
        tracks.append(t)
    return tracks


def parse_block(buf, e):
    """Returns (track, relative_ts, flags, lacing, frame_sizes, data_pos),
    data_pos being where the first frame's bytes start."""
    pos = e.data_start
    track, n, _ = read_vint(buf, pos)
    pos += n
    rel = struct.unpack(">h", buf[pos:pos + 2])[0]
    flags = buf[pos + 2]
    pos += 3
    lacing = (flags >> 1) & 3
    total = e.end - pos
    if lacing == 0:
        return track, rel, flags, lacing, [total], pos
    count = buf[pos] + 1
    pos += 1
    sizes = []
    if lacing == 1:
        for _ in range(count - 1):
            size = 0
            while True:
                b = buf[pos]
                pos += 1
                size += b
                if b != 255:
                    break
            sizes.append(size)
    elif lacing == 3:
        size, n, _ = read_vint(buf, pos)
        pos += n
        sizes.append(size)
        for _ in range(count - 2):
            raw, n, _ = read_vint(buf, pos)
            pos += n
            size += raw - ((1 << (7 * n - 1)) - 1)
            sizes.append(size)
    else:
        payload = e.end - pos
        return track, rel, flags, lacing, [payload // count] * count, pos
    sizes.append(e.end - pos - sum(sizes))
    return track, rel, flags, lacing, sizes, pos


def additional_of(buf, group, add_id=1):
    adds = first(group.children, ID_BLOCK_ADDITIONS)
    for more in find(adds.children, ID_BLOCK_MORE) if adds else []:
        if child_uint(buf, more, ID_BLOCK_ADD_ID, 1) == add_id:
            data = first(more.children, ID_BLOCK_ADDITIONAL)
            if data:
                return buf[data.data_start:data.end]
    return None


def blocks(path):
    """Yields one dict per Block/SimpleBlock in file order."""
    buf, top = parse_file(path)
    seg = segment_of(top)
    scale = timestamp_scale(buf, seg)
    for cluster in find(seg.children, ID_CLUSTER):
        base = child_uint(buf, cluster, ID_CLUSTER_TIMESTAMP, 0)
        for e in cluster.children:
            if e.id == ID_SIMPLE_BLOCK:
                block, extra, key = e, None, None
            elif e.id == ID_BLOCK_GROUP:
                block = first(e.children, ID_BLOCK)
                extra = additional_of(buf, e)
                key = 0 if find(e.children, ID_REFERENCE_BLOCK) else 1
            else:
                continue
            track, rel, flags, lacing, sizes, data_pos = parse_block(buf,
                                                                    block)
            if key is None:
                key = 1 if flags & 0x80 else 0
            yield {"track": track, "ts": (base + rel) * scale, "key": key,
                   "sizes": sizes, "lacing": lacing,
                   "simple": e.id == ID_SIMPLE_BLOCK,
                   "additional": extra, "element": e, "data_pos": data_pos,
                   "cluster": cluster}
