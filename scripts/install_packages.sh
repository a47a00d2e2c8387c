#!/usr/bin/env bash
# Installs, with apt-get, the missing Debian packages of the named groups of
# scripts/packages.txt; does nothing (and asks no registry) when all are
# there.
#   scripts/install_packages.sh GROUP...     e.g. build python
set -euo pipefail
list="$(dirname "${BASH_SOURCE[0]}")/packages.txt"
(($#)) || { echo "usage: $0 GROUP... (the [groups] of $list)" >&2; exit 2; }

packages=()
for group in "$@"; do
  grep -qx "\[$group\]" "$list" || { echo "install_packages.sh: no group [$group] in $list" >&2; exit 2; }
  # The lines after [group] up to the next group, without comments.
  mapfile -t -O "${#packages[@]}" packages < <(awk -v header="[$group]" '
    /^\[/ { inside = ($0 == header); next }
    inside { sub(/#.*/, ""); if (NF) print $1 }' "$list")
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  # A package of another architecture (name:arch, Debian's multiarch) needs
  # that architecture known to dpkg first.
  for package in "${missing[@]}"; do
    [[ "$package" == *:* ]] || continue
    architecture="${package##*:}"
    [[ "$architecture" == "$(dpkg --print-architecture)" ]] && continue
    dpkg --print-foreign-architectures | grep -qx "$architecture" || $SUDO dpkg --add-architecture "$architecture"
  done
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
