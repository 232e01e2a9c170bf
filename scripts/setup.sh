#!/usr/bin/env bash
# Installs what building and running need on a fresh Debian 12 machine (run
# as root), and with --test what testing and the benchmarks need too: Debian
# packages with apt-get, and a newer Node.js for the page's build where the
# system's is too old (scripts/node.sh). The page's npm packages come from the
# committed lock file during the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev libbrotli-dev brotli
  nlohmann-json3-dev libfmt-dev
  nodejs npm
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev libbenchmark-dev
    xvfb xauth webkit2gtk-driver xdotool x11-utils libx11-dev chromium openssl imagemagick clang-format)
  # The portable layers built for Windows, and their tests run under wine.
  packages+=(g++-mingw-w64-x86-64-posix wine googletest)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine that already has its own Node.js keeps it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -ra missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's build tools need Node.js 20.19 or later.
bash "$root/scripts/node.sh" >/dev/null
