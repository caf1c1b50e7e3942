#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need.
# Skips apt entirely when everything is already there, so a second run is quick.
#   --package       also what `make package` needs (lintian)
#   --fresh-system  also what tools/check-fresh-install.sh needs (debootstrap)
#   --a11y          also what `make test-a11y` needs: a display, a bus and the
#                   accessibility stack, read from Python
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build make git
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  fonts-liberation2 fonts-dejavu-core
  libcli11-dev nlohmann-json3-dev
  help2man man-db desktop-file-utils appstream bash-completion
  strace
  g++-mingw-w64-x86-64-posix googletest wine wine64
)
for arg in "$@"; do
  case "$arg" in
    --package) PACKAGES+=(dpkg-dev file lintian) ;;
    --fresh-system) PACKAGES+=(debootstrap) ;;
    --a11y) PACKAGES+=(xvfb xauth xdotool dbus dbus-x11 at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi) ;;
    *) echo "install-deps.sh: unknown option $arg (known: --package, --fresh-system, --a11y)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
