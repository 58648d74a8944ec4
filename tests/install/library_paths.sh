#!/usr/bin/env bash
# Usage: library_paths.sh FILE...
# No program or module of the build looks for its libraries in the working
# directory or a path relative to it: every entry of its RPATH or RUNPATH is
# an absolute directory or $ORIGIN.
set -euo pipefail
status=0
for f in "$@"; do
  [ -e "$f" ] || continue
  paths=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p')
  [ -n "$paths" ] || continue
  n=$(awk -F: '{ print NF }' <<<"$paths")
  for ((i = 0; i < n; i++)); do
    e=$(cut -d: -f$((i + 1)) <<<"$paths")
    case $e in
      /* | '$ORIGIN' | '$ORIGIN'/*) ;;
      *) echo "FAIL: $f looks for libraries in '${e:-the working directory}' (run path $paths)" >&2; status=1 ;;
    esac
  done
done
exit $status
