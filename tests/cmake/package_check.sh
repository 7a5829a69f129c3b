#!/usr/bin/env bash
# Builds the Debian package from the source tree in a release build of its
# own (prefix /usr, no test seams), then checks it as a node would get it:
# lintian finds no error; it declares its dependencies; its files are exactly
# the expected list (package_files.txt: nothing outside the project's names)
# with the folders of the fixed paths at 0755; unpacked into a scratch root,
# its headers and libraries build a C program through pkg-config and a CMake
# program through find_package (install_check.sh), and its vrel answers
# --version with the project's version.
# Usage: package_check.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER
#   PACKAGE_JOBS: parallelism of its build (default 2, light beside the
#   suite's other tests)
#   (exit 77 when dpkg-deb is not installed)
set -euo pipefail
src=$1
work=$2
cc=$3
cxx=$4
here=$(cd "$(dirname "$0")" && pwd)
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed: skipped"; exit 77; }

build=$work/release
rm -rf "$work"
mkdir -p "$work"
log=$work/build.log
if ! { cmake -S "$src" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
       && cmake --build "$build" -j "${PACKAGE_JOBS:-2}" \
       && cmake --build "$build" --target package; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "the package does not build (log: $log)" >&2
  exit 1
fi
debs=("$build"/cluster-admin_*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "no single package in $build" >&2
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# --- lintian -------------------------------------------------------------------
if command -v lintian >/dev/null; then
  lint_rc=0
  lint=$(lintian --fail-on error "$deb" 2>&1) || lint_rc=$?
  lint=$(grep -v 'running with root privileges' <<<"$lint" || true)
  [ -z "$lint" ] || echo "$lint"
  [ "$lint_rc" = 0 ] || { echo "lintian finds errors in the package" >&2; exit 1; }
  echo "lintian: no error"
else
  echo "lintian is not installed: its check is skipped"
fi

# --- control fields ------------------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
for d in libtirpc3 rpcbind; do
  [[ ", $depends," == *", $d"[\ ,]* ]] || { echo "Depends: $depends lacks $d" >&2; exit 1; }
done
version=$(dpkg-deb -f "$deb" Version)

# --- the files -------------------------------------------------------------------
root=$work/root
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
# Every command comes with its page.
for c in "$root"/usr/sbin/*; do
  page=$root/usr/share/man/man8/$(basename "$c").8.gz
  [ -f "$page" ] || { echo "command $(basename "$c") has no manual page" >&2; exit 1; }
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || "$cc" -print-multiarch)
got=$( (cd "$root" && find . \( -type f -o -type l \) -printf '%P\n' \
         && find . -mindepth 1 -type d -empty -printf '%P/\n') \
       | sed "s|^usr/lib/$multiarch/|usr/lib/@MULTIARCH@/|" | LC_ALL=C sort)
want=$(LC_ALL=C sort "$here/package_files.txt")
if [ "$got" != "$want" ]; then
  echo "the package's files differ from package_files.txt (< package, > list):" >&2
  diff <(echo "$got") <(echo "$want") >&2 || true
  exit 1
fi
for d in etc/opt/QUAMcluster/conf var/opt/QUAMcluster/ccd; do
  line=$(dpkg-deb -c "$deb" | awk -v p="./$d/" '$6 == p')
  case $line in
    "drwxr-xr-x root/root "*) ;;
    *) echo "$d is not a folder of root's with mode 0755 in the package: $line" >&2; exit 1 ;;
  esac
done

# --- used from the scratch root ----------------------------------------------------
"$here/install_check.sh" "$build" "$cc" "$root/usr"
out=$("$root/usr/sbin/vrel" --version)
[ "$out" = "vrel $version" ] || { echo "vrel --version says '$out', not 'vrel $version'" >&2; exit 1; }
echo "the package installs, builds C and CMake programs, and its vrel is $version"
