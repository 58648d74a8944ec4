#!/usr/bin/env bash
# Installs what the report tool and its tests need, when it is missing:
# Debian's matplotlib (for /usr/bin/python3) and Debian's chromium (the page test).
# Can be sourced (defines mv_report_deps) or run.
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../../scripts/deps.sh"
mv_report_deps() { mv_install_missing python3-matplotlib chromium; }
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  mv_report_deps
fi
