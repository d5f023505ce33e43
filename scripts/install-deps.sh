#!/usr/bin/env bash
# Installs every Debian package needed to build, test and demo the project.
# Idempotent; run as root on Debian 12.
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "install-deps.sh: run as root" >&2
  exit 1
fi
packages=(
  build-essential g++ cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev zlib1g-dev libusb-1.0-0-dev libhidapi-dev libudev-dev
  libzmq3-dev libczmq-dev libcpp-httplib-dev libssl-dev libcli11-dev nlohmann-json3-dev
  libsodium-dev minisign
  lintian bash-completion scdoc groff
  clang libclang-rt-14-dev clang-format
  python3 python3-crcmod python3-zmq iproute2 util-linux curl coreutils procps time
  imx-usb-loader lpc21isp
  qemu-system-x86 busybox-static
  udev  # udevd and udevadm for the test machine, which applies the installed rules
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The USB test machine (tests/vm) fetches Debian's kernel package when the
# tests run (apt-get download), so apt must know it.
if ! apt-cache show linux-image-amd64 >/dev/null 2>&1; then
  apt-get update -qq
fi
echo "install-deps.sh: all packages present"
