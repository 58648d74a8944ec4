#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR [PYTHON PYTHON_DIR]
# With PYTHON (the interpreter the module morlavine is built for) and
# PYTHON_DIR (its directory below the prefix), the installed module is
# imported from another directory and screens the example too.
set -euo pipefail
build=$(cd "$1" && pwd)
python=${2:-}
python_dir=${3:-}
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
# The Python module, from the installed tree only: imported in a directory
# outside the source and build trees, it screens a fresh copy of the example
# as the installed binary did.
screen_with_module() {  # ROOT (where the package is) WHAT
  local root=$1 what=$2 job=$tmp/job_$2
  PATH=$prefix/bin:/usr/bin:/bin morlavine_example --out "$job" >/dev/null
  (cd "$tmp" && env -u PYTHONPATH PYTHONPATH="$root" PYTHONNOUSERSITE=1 "$python" -c '
import sys, morlavine
assert morlavine.__file__.startswith(sys.argv[1]), morlavine.__file__
result = morlavine.screen(sys.argv[2])
run = morlavine.read_run(sys.argv[2] + "/data/MVD01002.raw")
assert run.counts.shape == (len(result["every_spectrum"]["mark"]), 1500)
' "$root" "$job") || fail "the $what module does not import and screen the example"
  for f in spec.bad spike.dat morlavine.log MVD01005.bad; do
    cmp -s "$job/$f" "$work/$f" || fail "the $what module wrote another $f than the installed morlavine_new"
  done
}
if [ -n "$python" ]; then
  for f in __init__.py __init__.pyi; do
    [ -e "$prefix/$python_dir/morlavine/$f" ] || fail "cmake --install did not install $python_dir/morlavine/$f"
  done
  screen_with_module "$prefix/$python_dir" installed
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
if [ -n "$python" ]; then
  grep -q " ./usr/$python_dir/morlavine/__init__.py\$" <<<"$contents" ||
    fail "the package does not hold /usr/$python_dir/morlavine"
  dpkg-deb --field "$deb" Depends | grep -q python3-numpy || fail "the package does not depend on python3-numpy"
  # The package's files, unpacked aside (installing it would change the system).
  dpkg-deb -x "$deb" "$tmp/unpacked"
  screen_with_module "$tmp/unpacked/usr/$python_dir" packaged
fi
echo "install and package: ok"
