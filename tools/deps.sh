# Sourced by ./run.sh and ./test.sh: installs the Debian packages the build
# needs when any is missing. A stamp remembers the last check that found
# them all; it holds while the package database has not changed since, so a
# second run forks nothing here.
vp_packages=(cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
             libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
             libwebm-dev libvpx-dev libvorbis-dev libogg-dev libyuv-dev libopus-dev libdav1d-dev python3-dev python3-pytest
             libasound2-dev libsoxr-dev libsoundtouch-dev python3-pygame xvfb imagemagick python3-numpy
             dav1d vpx-tools ffmpeg  # dav1d, vpx-tools (vpxdec), ffmpeg: the playback tests compare with their output
             python3-mypy python3-venv python3-pip python3-build python3-pyglet)
# python3-mypy: mypy --strict and stubtest (tools/typecheck.sh); python3-venv,
# python3-pip: the wheel installed into a fresh virtual environment;
# python3-build: /usr/bin/python3 -m build --no-isolation; python3-pyglet: its example.

# The stamp and the database it is checked against (both overridable, for
# the stamp's own tests).
vp_packages_stamp=${VP_PACKAGES_STAMP:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/.packages.stamp}
vp_dpkg_status=${VP_DPKG_STATUS:-/var/lib/dpkg/status}

vp_install_missing() {
  local wanted="${vp_packages[*]}${*:+ $*}" line=
  # Any install or removal rewrites the database, which then is newer.
  if [[ -f $vp_packages_stamp && $vp_packages_stamp -nt $vp_dpkg_status ]] &&
     read -r line <"$vp_packages_stamp" && [[ $line == "$wanted" ]]; then
    return 0
  fi
  local missing=() p
  for p in "${vp_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null; } || {
      echo "package install failed: ${missing[*]}" >&2
      return 1
    }
  fi
  mkdir -p "$(dirname "$vp_packages_stamp")" && echo "$wanted" >"$vp_packages_stamp"
  return 0
}

# vp_tree_changed_since STAMP ROOT: true when STAMP is missing or a file or
# folder under ROOT (outside build/ and .git/) is newer than it. A removed
# file shows as its folder changing.
vp_tree_changed_since() {
  local stamp=$1 root=$2
  [[ -f $stamp ]] || return 0
  [[ -n $(find "$root" \( -path "$root/build" -o -path "$root/.git" \) -prune -o \
              -newer "$stamp" -print -quit) ]]
}
