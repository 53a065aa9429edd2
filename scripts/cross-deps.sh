#!/bin/bash
# Installs what a cross build of the host side for another Debian architecture needs, only
# what is missing: Debian's cross compiler for it, qemu-user to run its programs here, and
# that architecture's builds of the libraries the host side links (multiarch, beside the
# machine's own). With all of it present it installs nothing and asks nothing.
#   scripts/cross-deps.sh arm64|i386
set -euo pipefail

arch=${1:-}
case "$arch" in
    arm64) compiler=g++-aarch64-linux-gnu ;;
    i386) compiler=g++-i686-linux-gnu ;;
    *)
        echo "usage: $0 arm64|i386" >&2
        exit 2
        ;;
esac

host_tools=("$compiler" qemu-user)
target_libs=(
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
for p in "${target_libs[@]}"; do
    installed "$p:$arch" || missing+=("$p:$arch")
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

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "cross-deps: adding $arch to dpkg's architectures (multiarch)"
    "${sudo[@]}" dpkg --add-architecture "$arch"
fi
echo "cross-deps: installing ${missing[*]}"
"${apt[@]}" update
# A library of another architecture must be the same version as the machine's own copy of
# it (multiarch), so the install may update a few of the machine's packages too, libc6
# among them.
"${apt[@]}" install -y "${missing[@]}"
