#!/bin/bash
# Installs the Debian packages the build needs, only those that are missing. With all of
# them present it installs nothing and asks nothing.
#
#   scripts/deps.sh           what builds and tests need
#   scripts/deps.sh --flash   also the tools that write a real board over its ST-LINK
#                             (stlink-tools' st-flash, openocd); `make flash` asks for them
set -euo pipefail

flash=0
case "${1:-}" in
    "") ;;
    --flash) flash=1 ;;
    *)
        echo "usage: scripts/deps.sh [--flash]" >&2
        exit 2
        ;;
esac

packages=(
    cmake g++ make
    gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
    libstdc++-arm-none-eabi-newlib
    libgtest-dev googletest libgmock-dev
    libunicorn-dev
    clang libclang-rt-14-dev clang-format
    libcli11-dev libfmt-dev libboost-context-dev
    python3-serial picocom
    libboost-dev nlohmann-json3-dev python3-websocket
    chromium chromium-driver python3-selenium
    libbenchmark-dev
    gdb-multiarch gcovr clang-tidy cppcheck
    valgrind
    sigrok-cli gtkwave xvfb
)
if [[ $flash -eq 1 ]]; then
    packages=(stlink-tools openocd)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

echo "deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
    "${missing[@]}"
