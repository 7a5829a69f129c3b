#!/usr/bin/env bash
# Installs a build tree into a scratch prefix (through DESTDIR, as a package
# build does) and checks the installed surface: exactly the public headers the
# libraries list (public_headers.txt of the build tree), all in
# include/cluster_admin/, and none of the internal ones, each header compiling
# on its own as C; then builds a C program against it, every installed header
# in one translation unit, every library linked through its installed
# pkg-config file, and runs the program; then a CMake program through
# find_package(cluster_admin).
# Usage: install_check.sh BUILD_DIR C_COMPILER [PREFIX]
#   PREFIX: check an installed tree there (an unpacked package's usr) instead
#   of installing BUILD_DIR.
set -euo pipefail
build=$1
cc=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ $# -ge 3 ]; then
  prefix=$3
else
  DESTDIR=$scratch/root cmake --install "$build" --prefix /opt/cluster-check >/dev/null
  prefix=$scratch/root/opt/cluster-check
fi
version=$(sed -n 's/^#define CLUSTER_ADMIN_VERSION "\(.*\)"$/\1/p' \
  "$build/lib/libcluster/include/cluster_version.h")
[ -n "$version" ] || { echo "no version in the build tree's cluster_version.h" >&2; exit 1; }

# --- the headers -------------------------------------------------------------
stray=$(cd "$prefix/include" && find . -mindepth 1 -maxdepth 1 ! -name cluster_admin)
[ -z "$stray" ] || { echo "installed outside include/cluster_admin: $stray" >&2; exit 1; }
inc=$prefix/include/cluster_admin
installed=$(cd "$inc" && find . -type f | sed 's|^\./||' | sort)
listed=$(grep -v '^$' "$build/public_headers.txt" | sort)
if [ "$installed" != "$listed" ]; then
  echo "installed headers differ from the listed public headers (< installed, > listed):" >&2
  diff <(echo "$installed") <(echo "$listed") >&2 || true
  exit 1
fi
# Headers internal to their libraries, which no program outside the tree may
# include: none of them may be installed.
for h in ccdd_io.h ccdd_text.h ccdd_stream.h ccdd_consistency.h ccdd_shadow.h \
         ccdd_copy.h ccdd_request.h ccdlibu.h ccdlib_error.h ndlib_int.h cl_string.h; do
  [ ! -e "$inc/$h" ] || { echo "internal header $h is installed" >&2; exit 1; }
done
read -ra tirpc_cflags <<<"$(pkg-config --cflags libtirpc)"
for h in $installed; do
  echo "#include <cluster_admin/$h>" | "$cc" -std=c11 -Wall -Wextra -Werror -D_GNU_SOURCE -fsyntax-only \
    -I"$prefix/include" "${tirpc_cflags[@]}" -x c - \
    || { echo "installed header $h does not compile on its own as C" >&2; exit 1; }
done

# --- the libraries ------------------------------------------------------------
# The library folder is lib, or lib/<multiarch> in a Debian layout.
pcdir=$(find "$prefix" -type d -name pkgconfig -path '*/lib*' | head -n 1)
[ -n "$pcdir" ] || { echo "no pkg-config folder installed" >&2; exit 1; }
libdir=$(dirname "$pcdir")
libs=()
for a in "$libdir"/lib*.a; do
  n=$(basename "$a" .a)
  n=${n#lib}
  case $n in cluster_*) ;; *) echo "library lib$n.a has no name of its own" >&2; exit 1 ;; esac
  m=${n//_/-}
  [ -f "$pcdir/$m.pc" ] || { echo "no pkg-config file $m.pc for lib$n.a" >&2; exit 1; }
  libs+=("$m")
done
for n in log cdb tli clustm ccd ccdd ndlib; do
  [ -f "$libdir/libcluster_$n.a" ] || { echo "libcluster_$n.a not installed" >&2; exit 1; }
done
export PKG_CONFIG_PATH=$pcdir
for m in "${libs[@]}"; do
  got=$(pkg-config --modversion "$m")
  [ "$got" = "$version" ] || { echo "$m.pc says version '$got', not $version" >&2; exit 1; }
done

src=$scratch/use.c
{
  for h in $installed; do
    echo "#include <cluster_admin/$h>"
  done
  cat <<'PROG'
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    (void)argc;
    char id[MSGID_LEN];
    printf("%d %s\n", log_prio(2010), make_msgid_num(id, CCDLIB_MSGID_PREFIX, 2010));

    unsigned int len = 63;
    char text[64];
    int rc = ccd_perror(12, text, &len);
    printf("%d %s %u\n", rc, text, len);
    ccdlib_debug_msg("not shown: %s", "debug lines are off");
    printf("%s %d\n", ccdlib_msgid(4404), ccdlib_debug);

    cdb_handle *h = cdbopen(argv[1]);
    char *value = NULL;
    if (h == NULL || cdbmatch(h, "cmm.failfastmode", &value) != 0)
        return 1;
    printf("%s %s\n", value, cdb_sperrno(5));
    free(value);
    cdbclose(h);

    struct tli_netconfig *nc = tli_getnetconfigent(TLI_TICLTS);
    if (nc == NULL)
        return 1;
    int fd = t_open(nc->nc_device, O_RDWR, NULL);
    if (fd < 0 || t_close(fd) != 0)
        return 1;
    tli_freenetconfigent(nc);
    printf("%s\n", cm_sperror());

    ndlib_handle nh;
    memset(&nh, 0, sizeof nh);
    static netdisk_info rec;
    char row[1025];
    if (ndlib_parse(&nh, &rec, "NETDISK:nd1:12:alpha,beta:/p0,/p1:lg1::::3:1:600:0:3") != 0 ||
        ndlib_unparse(&nh, &rec, row) != 0)
        return 1;
    ndsd_trans_req req;
    memset(&req, 0, sizeof req);
    if (ndshared_set_reqid(&req) != 0)
        return 1;
    printf("%s %d\n", row, req.req_pid == (int)getpid());
    return 0;
}
PROG
} >"$src"

# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -D_GNU_SOURCE "$src" -o "$scratch/use" \
  $(pkg-config --cflags --libs "${libs[@]}")

# shellcheck disable=SC2016
printf 'cmm.failfastmode: panic\nother: ${cmm.failfastmode}\n' >"$scratch/c.cdb"
check_output() {  # program: runs it on the test file and checks what it prints
  local got
  got=$("$1" "$scratch/c.cdb")
want="5 QUAMcluster.ccd.ccdlib.2010
0 buffer is too small 19
QUAMcluster.ccd.ccdlib.4404 0
panic dangling reference"
want_last="NETDISK:nd1:12:alpha,beta:/p0,/p1:lg1::::0003:1:0600:0:3 1"
  case "$got" in
    "$want"$'\n'*$'\n'"$want_last") ;;
    *) printf 'unexpected output of %s:\n%s\n' "$1" "$got" >&2; exit 1 ;;
  esac
}
check_output "$scratch/use"

# --- each module alone -----------------------------------------------------------
# A program that uses one library names only its module: the module must bring
# every library that one needs (the archives are static).
while read -r module header call; do
  printf '#include <cluster_admin/%s>\n#include <stdio.h>\n#include <stdlib.h>\n' "$header" \
    >"$scratch/one.c"
  printf 'int main(void) { %s; return 0; }\n' "$call" >>"$scratch/one.c"
  # shellcheck disable=SC2046
  "$cc" -std=c11 -Wall -Wextra -Werror -D_GNU_SOURCE "$scratch/one.c" -o "$scratch/one" \
    $(pkg-config --cflags --libs "$module") \
    || { echo "a program of $module alone does not build" >&2; exit 1; }
  "$scratch/one" >/dev/null || { echo "the program of $module alone fails" >&2; exit 1; }
done <<'MODULES'
cluster-log errorlog.h printf("%d", log_prio(2010))
cluster-tli tli.h puts(t_strerror(1))
cluster-cdb cdb.h puts(cdb_sperrno(5))
cluster-clustm clustm.h puts(cm_sperror())
cluster-ccdd ccdd_support.h free(NULL); ccd_free(ccd_malloc(8, "T"), "T")
cluster-ccd ccdlib.h printf("%d", ccd_retry_error(4))
cluster-ndlib ndlib.h ndlib_handle h = {0}; char t[128]; ndlib_errtext(&h, t, sizeof t)
MODULES

# --- the CMake package ----------------------------------------------------------
# The same program, built by a CMake project that knows only the package.
mkdir "$scratch/cm"
cp "$src" "$scratch/cm/use.c"
cat >"$scratch/cm/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(use_cluster_admin C)
find_package(cluster_admin $version REQUIRED)
add_executable(use use.c)
target_compile_definitions(use PRIVATE _GNU_SOURCE)
target_link_libraries(use PRIVATE cluster_admin::ndlib cluster_admin::ccd cluster_admin::cdb
                      cluster_admin::clustm cluster_admin::tli cluster_admin::log)
CM
if ! { cmake -S "$scratch/cm" -B "$scratch/cm/build" -DCMAKE_C_COMPILER="$cc" \
         -DCMAKE_PREFIX_PATH="$prefix" && cmake --build "$scratch/cm/build"; } >"$scratch/cm.log" 2>&1
then
  cat "$scratch/cm.log" >&2
  echo "the CMake program does not build" >&2
  exit 1
fi
check_output "$scratch/cm/build/use"
echo "installed headers and libraries build and link from C, through pkg-config and CMake"
