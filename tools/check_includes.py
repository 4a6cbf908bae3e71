#!/usr/bin/python3
"""Checks that every quoted #include of the module, its runtime and the
engine stand-in follows the dependency rules of ARCHITECTURE.md.

Usage: check_includes.py [ROOT]   (the source tree; the script's own by default)
Prints one line per include that breaks a rule and exits 1, or exits 0.

Each folder may include itself and the folders listed for it; an include of
anything else is refused. The rules in words:
  - binding -> player -> controller -> components -> core -> runtime -> host;
  - a codec adapter (vpx, av1, vorbis, opus) includes its stage (video,
    audio) and never another adapter; the stage never includes an adapter,
    except its factory, the one file that knows them all;
  - the engine stand-in (host/) never includes the module, its runtime or
    its binding; among its own folders the engine core (vell) is the bottom.
"""
import os
import re
import sys

# Folder -> folders it may include (besides itself).
HOST = {"host/vell"}
RUNTIME = {"runtime"} | HOST
CORE = {"videoplayer/core"} | RUNTIME
ALLOWED = {
    "host/vell": set(),
    "host/vellpy": {"host/vell"},
    "host/audio": {"host/vell"},
    "host/quaxel": {"host/vell", "host/vellpy"},
    "host/ovra2": {"host/vell", "host/vellpy", "host/audio"},
    "host/waveout": {"host/vell", "host/vellpy", "host/audio"},
    "runtime": HOST,
    "demux": RUNTIME,
    "binding": RUNTIME,
    "videoplayer/core": RUNTIME,
    "videoplayer/convert": RUNTIME,
    "videoplayer/webm": CORE | {"demux"},
    "videoplayer/video": CORE | {"videoplayer/convert"},
    "videoplayer/vpx": CORE | {"videoplayer/video", "videoplayer/convert"},
    "videoplayer/av1": CORE | {"videoplayer/video", "videoplayer/convert"},
    "videoplayer/audio": CORE,
    "videoplayer/vorbis": CORE | {"videoplayer/audio"},
    "videoplayer/opus": CORE | {"videoplayer/audio"},
    "videoplayer/sinks": CORE | {"host/audio", "host/waveout"},
    "videoplayer/controller": CORE,
    "videoplayer/player": CORE | {"videoplayer/controller", "videoplayer/sinks", "binding",
                                  "host/quaxel", "host/vellpy"},
}
# Files that may reach further than their folder: the factories, the one
# place each stage names its adapters.
EXCEPTIONS = {
    "videoplayer/video/video_decoder_factory.cpp": {"videoplayer/vpx", "videoplayer/av1"},
    "videoplayer/audio/audio_decoder_factory.cpp": {"videoplayer/vorbis", "videoplayer/opus"},
}
# Include paths that name a host folder from inside the host (its headers
# are found as "vell/...", "quaxel/...").
HOST_PREFIXES = ("vell", "vellpy", "quaxel", "ovra2", "waveout", "audio")
CHECKED = ("videoplayer", "runtime", "binding", "demux", "host")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The rule folder of a source path relative to the root, or None."""
    parts = path.split("/")
    if parts[0] in ("videoplayer", "host") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    if parts[0] in ("runtime", "binding", "demux") and len(parts) > 1:
        return parts[0]
    return None


def target_of(include, source_folder):
    """The rule folder an include names, or None for a file of its own folder."""
    if "/" not in include:
        return source_folder
    first = include.split("/")[0]
    if first in ("videoplayer", "runtime", "binding", "demux") or include.startswith("host/"):
        return folder_of(include) or first
    if first in HOST_PREFIXES and source_folder and (source_folder.startswith("host/") or
                                                     first != "audio"):
        return "host/" + first
    return folder_of(include)


def violations(root):
    found = []
    for top in CHECKED:
        for directory, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
                source = folder_of(path)
                if source not in ALLOWED:
                    found.append(f"{path}: folder {source or top} has no rule in tools/check_includes.py")
                    continue
                allowed = {source} | ALLOWED[source] | EXCEPTIONS.get(path, set())
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = target_of(m.group(1), source)
                        if target not in allowed:
                            found.append(f"{path}:{number}: {source} may not include "
                                         f"\"{m.group(1)}\" ({target})")
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) break the dependency rules (ARCHITECTURE.md)")
        return 1
    print("includes follow the dependency rules")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
