#!/bin/bash
# Installs what the arm64 cross build of the host side needs, only what is missing: Debian's
# aarch64 cross compiler, qemu-user to run its programs here, and the arm64 builds of the
# libraries the host side links (multiarch, beside the machine's own). With all of it
# present it installs nothing and asks nothing.
set -euo pipefail

host_tools=(g++-aarch64-linux-gnu qemu-user)
arm64_libs=(
    libgtest-dev libgmock-dev
    libunicorn-dev
    libboost-context-dev
    libfmt-dev
    libbenchmark-dev
)

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${host_tools[@]}"; do
    installed "$p" || missing+=("$p")
done
for p in "${arm64_libs[@]}"; do
    installed "$p:arm64" || missing+=("$p:arm64")
done
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi
# Another install may hold dpkg's lock for a while: wait for it instead of failing.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900)

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "cross-deps: adding arm64 to dpkg's architectures (multiarch)"
    "${sudo[@]}" dpkg --add-architecture arm64
fi
echo "cross-deps: installing ${missing[*]}"
"${apt[@]}" update
# An arm64 library must be the same version as the machine's own copy of it (multiarch),
# so the install may update a few of the machine's packages too, libc6 among them.
"${apt[@]}" install -y "${missing[@]}"
