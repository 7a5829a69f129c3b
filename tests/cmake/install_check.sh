#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and checks the installed
# surface: exactly the public headers the libraries list (public_headers.txt
# of the build tree) and none of the internal ones, each header compiling on
# its own as C; then builds a C program against it, every installed header in
# one translation unit, every library linked through its installed pkg-config
# file, and runs the program.
# Usage: install_check.sh BUILD_DIR C_COMPILER
set -euo pipefail
build=$1
cc=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

# --- the headers -------------------------------------------------------------
installed=$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | sort)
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
  [ ! -e "$prefix/include/$h" ] || { echo "internal header $h is installed" >&2; exit 1; }
done
for h in $installed; do
  echo "#include <$h>" | "$cc" -std=c11 -Wall -Wextra -Werror -D_GNU_SOURCE -fsyntax-only \
    -I"$prefix/include" $(pkg-config --cflags libtirpc) -x c - \
    || { echo "installed header $h does not compile on its own as C" >&2; exit 1; }
done

# --- the libraries ------------------------------------------------------------
libs=()
for a in "$prefix"/lib/lib*.a; do
  n=$(basename "$a" .a)
  n=${n#lib}
  [ -f "$prefix/lib/pkgconfig/$n.pc" ] || { echo "no pkg-config file for lib$n.a" >&2; exit 1; }
  libs+=("$n")
done
for n in cluster cdb tli clustm ccd; do
  [ -f "$prefix/lib/lib$n.a" ] || { echo "lib$n.a not installed" >&2; exit 1; }
done

src=$prefix/use.c
{
  for h in "$prefix"/include/*.h; do
    echo "#include <$(basename "$h")>"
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

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -D_GNU_SOURCE "$src" -o "$prefix/use" \
  $(pkg-config --cflags --libs "${libs[@]}")

printf 'cmm.failfastmode: panic\nother: ${cmm.failfastmode}\n' >"$prefix/c.cdb"
got=$("$prefix/use" "$prefix/c.cdb")
want="5 QUAMcluster.ccd.ccdlib.2010
0 buffer is too small 19
QUAMcluster.ccd.ccdlib.4404 0
panic dangling reference"
want_last="NETDISK:nd1:12:alpha,beta:/p0,/p1:lg1::::0003:1:0600:0:3 1"
case "$got" in
  "$want"$'\n'*$'\n'"$want_last") ;;
  *) printf 'unexpected output:\n%s\n' "$got" >&2; exit 1 ;;
esac
echo "installed headers and libraries build and link from C"
