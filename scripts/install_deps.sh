#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need; says what is missing otherwise.
set -euo pipefail

packages=(
  build-essential clang cmake pkg-config
  libjpeg-dev libpng-dev libtiff-dev zlib1g-dev libimath-dev libjxr-dev
  libgtest-dev libbenchmark-dev
  libopenmpi-dev openmpi-bin
  imagemagick libtiff-tools libjxr-tools python3 python3-pil python3-numpy time
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "This machine has no apt-get: install them by other means and run again." >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Run as root (or with sudo): apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
