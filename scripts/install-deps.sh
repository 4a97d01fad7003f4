#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian 12 packages needed to build, test and demonstrate the launcher, when any is
# missing. As root it runs apt-get itself; otherwise it prints the command to run and fails.
set -euo pipefail

packages=(
  cmake g++ make                     # build
  qt6-base-dev qt6-webengine-dev libgl-dev
  fonts-liberation2                  # free faces that stand in for the style sheets' fonts, measured to fit
  libcurl4-openssl-dev               # transfers
  libsodium-dev minisign             # signed updates: verification, and the operators' signing tool
  libssl-dev                         # SHA-256 of downloads and published files
  libzstd-dev casync                 # chunk files; casync is the tests' oracle for chunks and indexes
  nginx                              # the local update and news server of the demo and tests
  squid                              # a caching proxy in front of the test server: updates seen through caches
  trafficserver                      # a caching edge (CDN) named as a mirror in front of the test server
  xvfb xdotool x11-utils imagemagick # a display, clicks, window queries and screenshots without a desktop
  qt6-wayland                        # the launcher on Wayland desktops (Qt picks it when the session is Wayland)
  weston openbox                     # a Wayland compositor and an X11 window manager for the window's tests
  dbus-daemon at-spi2-core libglib2.0-bin  # the end-to-end tests read the window's texts on the accessibility bus
  curl libcpp-httplib-dev
  python3 openssl ca-certificates    # the end-to-end driver, its HTTPS server's certificate
  time                               # CPU time of the benchmarks' peers
  strace                             # the system calls an update makes: its directories flushed before its record
  zsync                              # the delta benchmark's peer with fixed 4 KiB blocks
  aria2                              # the mirror benchmark's peer
  clang-format desktop-file-utils    # CI's format check, the menu entry's check
  iproute2 iptables libnetfilter-queue-dev  # the benchmarks' simulated round trip
  clang libclang-rt-14-dev           # fuzzers
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != *"install ok installed"* ]]; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: every needed package is installed"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root, then try again:" >&2
  echo "  sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
# Keep the packages' services (nginx on port 80) from starting: nothing here needs them running.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
