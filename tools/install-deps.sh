#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs, in tiers. With no option:
# what building and running the window and gdfs needs (./run.sh).
# Skips apt entirely when everything is already there, so a second run is quick.
#   --tests         also what ./test.sh needs: GoogleTest, strace (the
#                   failure injection), and the tools the installed tree is
#                   checked with (help2man, man, desktop-file-validate,
#                   appstreamcli, bash-completion)
#   --bench         also Google Benchmark, and help2man and bash-completion
#                   for the completion benchmark (make bench)
#   --windows       also the mingw-w64 cross compiler, GoogleTest's sources,
#                   wine and a virtual display for the window's tests (make
#                   windows, make test-windows)
#   --fuzz          also clang 14 and its fuzzing runtime (make fuzz)
#   --a11y          also a display, a bus and the accessibility stack, read
#                   from Python (make test-a11y)
#   --package       also help2man and what makes and checks the Debian
#                   package (make package)
#   --fresh-system  also debootstrap (tools/check-fresh-install.sh)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build
  qt6-base-dev libgl-dev
  fonts-liberation2 fonts-dejavu-core
  libcli11-dev nlohmann-json3-dev
)
for arg in "$@"; do
  case "$arg" in
    --tests) PACKAGES+=(libgtest-dev strace help2man man-db desktop-file-utils appstream bash-completion) ;;
    --bench) PACKAGES+=(libbenchmark-dev help2man bash-completion) ;;
    --windows) PACKAGES+=(g++-mingw-w64-x86-64-posix googletest wine wine64 xvfb) ;;
    --fuzz) PACKAGES+=(clang-14 libclang-rt-14-dev) ;;
    --a11y) PACKAGES+=(xvfb xauth xdotool dbus dbus-x11 at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi) ;;
    --package) PACKAGES+=(help2man dpkg-dev file lintian) ;;
    --fresh-system) PACKAGES+=(debootstrap) ;;
    *)
      echo "install-deps.sh: unknown option $arg" \
        "(known: --tests, --bench, --windows, --fuzz, --a11y, --package, --fresh-system)" >&2
      exit 2
      ;;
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
