#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. cmake --install into a prefix, then use the installed tools from a
#    directory outside the source and build trees, with nothing else on PATH.
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
programs="morlavine_new morlavine_summary morlavine_report morlavine_example rawdump raw2nexus"
for p in $programs; do
  [ -x "$prefix/bin/$p" ] || fail "cmake --install did not install bin/$p"
  page=$prefix/share/man/man1/$p.1.gz
  [ -e "$page" ] || fail "cmake --install did not install the manual page $p(1)"
  # Each page points to every other program.
  see=$(zcat "$page" | sed -n '/^\.SH SEE ALSO/,/^\.SH /p')
  for q in $programs; do
    [ "$q" = "$p" ] && continue
    grep -q "^\.BR $q (1)" <<<"$see" || fail "$p(1) does not point to $q(1) in SEE ALSO"
  done
  man -l "$page" >/dev/null 2>&1 || fail "the manual page $p(1) does not format"
  # Each answers --version.
  "$prefix/bin/$p" --version | grep -q "^$p " || fail "the installed $p does not answer --version"
done
[ -e "$prefix/share/morlavine/report/mvreport/page.py" ] || fail "the report's package is not installed"
# The README lists every installed program.
readme=$(dirname "$0")/../../README.md
for p in $programs; do
  grep -q "\`$p\`" "$readme" || fail "the README does not name $p"
done
work=$tmp/work
PATH=$prefix/bin:/usr/bin:/bin morlavine_example --out "$work" >/dev/null
(cd "$work" && PATH=$prefix/bin:/usr/bin:/bin morlavine_new > morlavine.log) ||
  fail "the installed morlavine_new failed in $work"
for f in spec.bad spike.dat varnek_run_par.dat varnek_calib.dat; do
  [ -s "$work/$f" ] || fail "the installed morlavine_new wrote no $f"
done
run=$(ls "$work"/data/*.raw 2>/dev/null | head -n 1 || true)
[ -n "$run" ] || run=$(find "$work" -name '*.raw' | head -n 1)
[ -n "$run" ] || fail "the example has no RAW file"
PATH=$prefix/bin:/usr/bin:/bin rawdump "$run" > "$tmp/rawdump.txt" || fail "the installed rawdump failed on $run"
grep -q NDET "$tmp/rawdump.txt" || fail "rawdump printed no NDET"
PATH=$prefix/bin:/usr/bin:/bin morlavine_summary "$work" --expect "$work/faults.txt" --masks >/dev/null ||
  fail "the installed morlavine_summary disagrees with the injected faults"
# The installed report finds its package (share/morlavine/report) and the
# summary tool beside it.
if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  PATH=$prefix/bin:/usr/bin:/bin morlavine_report "$work" --max-tof 1 >/dev/null ||
    fail "the installed morlavine_report failed on $work"
  grep -q 'href="../mask.msk"' "$work/report/index.html" || fail "the installed report does not link mask.msk"
fi
man -l "$prefix/share/man/man1/morlavine_new.1.gz" >/dev/null 2>&1 ||
  fail "the manual page morlavine_new(1) does not format"

# 2. The Debian package: built with cpack from the build directory, holding
#    the executables and the manual pages, with its dependencies declared.
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$tmp"/pkg/morlavine_*.deb | head -n 1)
[ -f "$deb" ] || fail "no morlavine_*.deb made"
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/morlavine_new ./usr/bin/rawdump ./usr/bin/morlavine_example ./usr/bin/morlavine_report \
         ./usr/share/morlavine/report/mvreport/build.py \
         ./usr/share/man/man1/morlavine_new.1.gz ./usr/share/man/man1/rawdump.1.gz; do
  grep -q " $f\$" <<<"$contents" || fail "the package does not hold $f"
done
dpkg-deb --field "$deb" Depends | grep -q python3-matplotlib || fail "the package does not depend on python3-matplotlib"
echo "install and package: ok"
