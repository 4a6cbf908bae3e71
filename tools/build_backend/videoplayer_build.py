"""The build backend of pyproject.toml: the project's own CMake build, then
its `python` install component packed as a wheel. Nothing is downloaded:
CMake, Ninja, the compilers and the libraries are Debian packages
(tools/deps.sh), and this module needs only the standard library.

    pip install --no-build-isolation .            (into a virtual environment)
    /usr/bin/python3 -m build --no-isolation               (an sdist, and a wheel built from it)

Settings (pip --config-settings KEY=VALUE, build -C KEY=VALUE):
    build-dir   the CMake build tree to use (default build/wheel under the
                source); an existing tree, e.g. build/release, is built in
                place and only installed from
    jobs        build parallelism (default: VP_JOBS, else every core)

The wheel holds what `cmake --install BUILD --component python` puts in
its Python folder: the `videoplayer` package, `_videoplayer`, the engine
modules (vell, quaxel, ovra2, waveout) with their libraries in
videoplayer.libs/ (found through an $ORIGIN RPATH) and their stubs. The
modules link Debian's codec libraries (libvpx, libdav1d, libopus,
libvorbis, libwebm), so the wheel is for this system and its interpreter."""
from __future__ import annotations

import base64
import hashlib
import os
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGETS = ("videoplayer_pymodule", "vell_pymodule", "quaxel_pymodule", "ovra2_python", "waveout_python",
           "videoplayer_package")
# What an sdist leaves out when the tree is not a git checkout.
SDIST_SKIP = {".git", "build", "__pycache__", "dist"}


def _project() -> dict[str, object]:
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project: dict[str, object] = tomllib.load(f)["project"]
    return project


def _name_version() -> tuple[str, str]:
    project = _project()
    return str(project["name"]), str(project["version"])


def _metadata() -> str:
    project = _project()
    lines = ["Metadata-Version: 2.1", "Name: %s" % project["name"], "Version: %s" % project["version"],
             "Summary: %s" % project.get("description", ""),
             "Requires-Python: %s" % project.get("requires-python", ">=3")]
    readme = os.path.join(ROOT, str(project.get("readme", "README.md")))
    if os.path.isfile(readme):
        with open(readme, encoding="utf-8") as f:
            lines += ["Description-Content-Type: text/markdown", "", f.read()]
    return "\n".join(lines) + "\n"


def _tag() -> str:
    impl = "cp%d%d" % sys.version_info[:2]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (impl, impl, platform)


def _setting(config_settings: dict[str, object] | None, key: str) -> str | None:
    value = (config_settings or {}).get(key)
    if isinstance(value, list):
        value = value[-1] if value else None
    return None if value is None else str(value)


def _run(args: list[str]) -> None:
    sys.stderr.write("+ %s\n" % " ".join(args))
    subprocess.run(args, check=True, stdout=sys.stderr)


def _cache_value(build: str, name: str) -> str | None:
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except FileNotFoundError:
        pass
    return None


def _build_and_install(config_settings: dict[str, object] | None, stage: str) -> str:
    """Builds the modules and installs the python component under `stage`;
    returns the folder that holds the importable tree."""
    build = os.path.abspath(_setting(config_settings, "build-dir") or os.path.join(ROOT, "build", "wheel"))
    jobs = _setting(config_settings, "jobs") or os.environ.get("VP_JOBS") or str(os.cpu_count() or 1)
    if _cache_value(build, "CMAKE_HOME_DIRECTORY") is None:
        _run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"])
    _run(["cmake", "--build", build, "-j", jobs, "--target", *TARGETS])
    _run(["cmake", "--install", build, "--component", "python", "--prefix", stage])
    pythondir = _cache_value(build, "VP_INSTALL_PYTHONDIR")
    if not pythondir:
        raise RuntimeError("%s was not configured with the project's install rules" % build)
    return os.path.join(stage, pythondir)


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _dist_info(directory: str) -> str:
    name, version = _name_version()
    info = os.path.join(directory, "%s-%s.dist-info" % (name, version))
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    with open(os.path.join(info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write("Wheel-Version: 1.0\nGenerator: videoplayer_build\nRoot-Is-Purelib: false\nTag: %s\n" % _tag())
    return os.path.basename(info)


# -- PEP 517 -----------------------------------------------------------------
def get_requires_for_build_wheel(config_settings: dict[str, object] | None = None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings: dict[str, object] | None = None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: dict[str, object] | None = None) -> str:
    return _dist_info(metadata_directory)


def build_wheel(wheel_directory: str, config_settings: dict[str, object] | None = None,
                metadata_directory: str | None = None) -> str:
    name, version = _name_version()
    filename = "%s-%s-%s.whl" % (name, version, _tag())
    with tempfile.TemporaryDirectory() as tmp:
        tree = _build_and_install(config_settings, os.path.join(tmp, "stage"))
        info = _dist_info(tree)
        records = []
        os.makedirs(wheel_directory, exist_ok=True)
        with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
            for folder, dirs, files in os.walk(tree):
                dirs[:] = sorted(d for d in dirs if d != "__pycache__")
                for file in sorted(files):
                    path = os.path.join(folder, file)
                    arcname = os.path.relpath(path, tree).replace(os.sep, "/")
                    if arcname == info + "/RECORD":
                        continue
                    with open(path, "rb") as f:
                        data = f.read()
                    entry = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
                    entry.external_attr = (os.stat(path).st_mode & 0o777 | 0o100000) << 16
                    entry.compress_type = zipfile.ZIP_DEFLATED
                    wheel.writestr(entry, data)
                    records.append(_record_line(arcname, data))
            records.append("%s/RECORD,," % info)
            wheel.writestr(info + "/RECORD", "\n".join(records) + "\n")
    return filename


def _sdist_files() -> list[str]:
    try:
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True, capture_output=True).stdout
        files = [f for f in listed.decode().split("\0") if f and os.path.isfile(os.path.join(ROOT, f))]
        if files:
            return files
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for folder, dirs, names in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in SDIST_SKIP]
        files += [os.path.relpath(os.path.join(folder, n), ROOT) for n in names]
    return files


def build_sdist(sdist_directory: str, config_settings: dict[str, object] | None = None) -> str:
    name, version = _name_version()
    base = "%s-%s" % (name, version)
    os.makedirs(sdist_directory, exist_ok=True)
    path = os.path.join(sdist_directory, base + ".tar.gz")
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for file in sorted(_sdist_files()):
            tar.add(os.path.join(ROOT, file), arcname="%s/%s" % (base, file), recursive=False)
        with tempfile.NamedTemporaryFile("w", delete=False, encoding="utf-8") as info:
            info.write(_metadata())
        try:
            tar.add(info.name, arcname="%s/PKG-INFO" % base)
        finally:
            os.unlink(info.name)
    return os.path.basename(path)

