#!/usr/bin/env bash
# Installs what the report tool and its tests need, when it is missing:
# Debian's matplotlib (for /usr/bin/python3) and Debian's chromium (the page test).
# Can be sourced (defines mv_report_deps) or run.
mv_report_deps() {
  local missing=()
  local pkg
  for pkg in python3-matplotlib chromium; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  local sudo=
  [ "$(id -u)" = 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  mv_report_deps
fi
