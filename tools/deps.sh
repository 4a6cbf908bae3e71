# Sourced by ./run.sh and ./test.sh: installs the Debian packages the build
# needs when any is missing, so a second run costs one dpkg query.
vp_packages=(cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
             libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
             libwebm-dev libvpx-dev libvorbis-dev libogg-dev libyuv-dev libopus-dev libdav1d-dev python3-dev python3-pytest
             libasound2-dev libsoxr-dev python3-pygame xvfb imagemagick python3-numpy
             dav1d vpx-tools)  # dav1d, vpx-tools (vpxdec): the playback tests compare with their output

vp_install_missing() {
  local missing=() p
  for p in "${vp_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null; } || {
    echo "package install failed: ${missing[*]}" >&2
    return 1
  }
}
