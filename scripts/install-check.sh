#!/usr/bin/env bash
# Install check: installs into a temporary prefix, checks the installed tree (logsysd with
# libKxQiSvr beside it, RPATH $ORIGIN, the tools, the client library with headers, CMake
# package and .pc file), builds examples/client-app from that prefix with find_package,
# runs it against the installed logsysd in a network namespace of its own, builds a C host
# with pkg-config, builds the client-only configuration, and makes the Debian packages.
# Exits non-zero on the first failure.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${LOGSYS_INSTALL_BUILD:-$SRC/build-install}
WORK=$(mktemp -d /tmp/logsys-install.XXXXXX)
SERVICE_PID=""
cleanup() {
  if [[ -n $SERVICE_PID ]] && kill -0 "$SERVICE_PID" 2>/dev/null; then kill "$SERVICE_PID" || true; fi
  [[ ${LOGSYS_INSTALL_KEEP:-0} == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
fail() { echo "install-check: $*" >&2; exit 1; }

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

step "Building the installed targets in $BUILD"
# The install needs only what it installs: no tests, no benchmarks.
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOGSYS_SANITIZER= \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}" > /dev/null
cmake --build "$BUILD" -j2 --target logsysd KxQiSvr logsys-send logsys-collector logsys-inspect \
      logsys-client logsys-client-static

# logsysd reads its configuration four folders above its own: install into <root>/a/b/c.
ROOT=$WORK/root
PREFIX=$ROOT/a/b/c
step "cmake --install into $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX"
for f in bin/logsysd bin/logsys-send bin/logsys-collector bin/logsys-inspect \
         include/logsys/client.h include/logsys/client_c.h include/logsys/messages.h \
         include/logsys/export.h lib/cmake/logsys/logsysConfig.cmake \
         lib/cmake/logsys/logsysConfigVersion.cmake lib/pkgconfig/logsys-client.pc \
         lib/liblogsys-client.a; do
  [[ -e $PREFIX/$f ]] || fail "$f is not installed"
done
soname=$(readelf -d "$PREFIX/bin/logsysd" | sed -n 's/.*NEEDED.*\[\(libKxQiSvr[^]]*\)\].*/\1/p')
[[ -n $soname && -e $PREFIX/bin/$soname ]] || fail "logsysd needs '$soname', not installed beside it"
readelf -d "$PREFIX/bin/logsysd" | grep -Eq 'R(UN)?PATH.*\$ORIGIN' || fail "logsysd has no \$ORIGIN RPATH"
ls "$PREFIX"/lib/liblogsys-client.so.* > /dev/null || fail "no versioned liblogsys-client.so"
# Only the public headers: the blocking connection stays inside the build tree.
extra=$(cd "$PREFIX/include/logsys" && ls | grep -Ev '^(client|client_c|messages|export)\.h$' || true)
[[ -z $extra ]] || fail "headers installed that are not public: $extra"
if grep -Eqi 'Qt5|libevent|SQLite|GTest' "$PREFIX"/lib/cmake/logsys/*.cmake; then
  fail "the client's CMake package names a service dependency"
fi
echo "installed tree ok (logsysd needs $soname)"

step "Exported symbols of the shared client library (nm -D)"
# The binary interface is the public API and nothing else: the C functions and the
# logsys::v1 namespace (no internal class, no copy of a standard-library template).
so=$(readlink -f "$PREFIX/lib/liblogsys-client.so")
[[ $(basename "$so") == liblogsys-client.so.2.* ]] || fail "unexpected library file $(basename "$so")"
readelf -d "$so" | grep -q 'SONAME.*\[liblogsys-client\.so\.2\]' || fail "soname is not liblogsys-client.so.2"
nm -D --defined-only "$so" | awk '$2 != "A" {print $3}' | c++filt > "$WORK/exports.txt"
bad=$(grep -Ev '^logsys::v1::|^logsys_client_' "$WORK/exports.txt" || true)
[[ -z $bad ]] || fail "symbols exported beyond the public API:"$'\n'"$bad"
for sym in logsys_client_new logsys_client_flush logsys_client_set_upload_allowed \
           logsys_client_send_operation 'logsys::v1::Client::Flush(' 'logsys::v1::Client::Client(logsys::v1::ClientOptions const&)'; do
  grep -qF -- "$sym" "$WORK/exports.txt" || fail "$sym is not exported"
done
echo "$(wc -l < "$WORK/exports.txt") symbols exported, all public"

step "Building examples/client-app from the installed prefix (find_package)"
cmake -S "$SRC/examples/client-app" -B "$WORK/app" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" > /dev/null
cmake --build "$WORK/app"

step "A C host through pkg-config and <logsys/client_c.h>"
cat > "$WORK/host.c" <<'C'
#include <logsys/client_c.h>
#include <stdio.h>
int main(void) {
  logsys_client_options o;
  logsys_client_options_init(&o);
  o.port = 1; /* nothing listens: the text stays queued */
  logsys_client* c = logsys_client_new(&o);
  if (!c || !logsys_client_send_run_end(c, "1")) return 1;
  logsys_client_stats s;
  s.size = sizeof(s);
  if (!logsys_client_get_stats(c, &s)) return 1;
  printf("C host: liblogsys-client %s, queued %llu\n", logsys_client_version(),
         (unsigned long long)s.queued);
  logsys_client_free(c);
  return s.queued == 1 ? 0 : 1;
}
C
export PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig
# shellcheck disable=SC2046
cc -std=c11 -o "$WORK/host" "$WORK/host.c" $(pkg-config --cflags --libs logsys-client) \
   -Wl,-rpath,"$PREFIX/lib"
"$WORK/host"

step "The same C host linked statically through pkg-config --static"
# Libs.private must name all a static link needs (the C++ runtime, threads).
# shellcheck disable=SC2046
cc -std=c11 -o "$WORK/host-static" "$WORK/host.c" $(pkg-config --cflags logsys-client) \
   $(pkg-config --static --libs logsys-client | sed 's/-llogsys-client\b/-l:liblogsys-client.a/')
if readelf -d "$WORK/host-static" | grep -q 'NEEDED.*liblogsys-client'; then
  fail "the static host needs the shared client library"
fi
"$WORK/host-static"

step "Running client-app against the installed logsysd (own network namespace)"
CFGDIR=$ROOT/Resources/plugins/KxExperience.bundle/contents/modules
mkdir -p "$CFGDIR" "$WORK/home"
echo '{"Log": 1, "Debug": 1, "MaxCommandCout": 100000, "Interval": 999999999}' > "$CFGDIR/VoLogSys.cfg"
cat > "$WORK/run.sh" <<'RUN'
set -euo pipefail
ip link set lo up
"$PREFIX/bin/logsysd" "root;prod;0;tag" > "$WORK/logsysd.out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  grep -q "begin KxEventServer start." "$WORK/logsysd.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$WORK/logsysd.out"; exit 1; }
  sleep 0.1
done
"$WORK/app/client-app" --app 4711 --commands 7
# The app's exit is the last one: the service ends by itself.
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill "$pid"; echo "logsysd did not end after the exit"; exit 1; fi
wait "$pid"
RUN
env -i PATH="$PATH" HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/.local/share" \
    XDG_CONFIG_HOME="$WORK/home/.config" XDG_RUNTIME_DIR="$WORK/home" LANG=C.UTF-8 \
    PREFIX="$PREFIX" WORK="$WORK" unshare -n bash "$WORK/run.sh"
DB=$WORK/home/.local/share/logsysd/root/prod/Logs/Logsdb.db
rows=$(sqlite3 -readonly "$DB" "SELECT COUNT(*) FROM Operations;")
users=$(sqlite3 -readonly "$DB" "SELECT COUNT(*) FROM Users;")
echo "stored: $rows command records, $users user rows"
[[ $rows == 7 && $users == 1 ]] || fail "expected 7 command records and 1 user row"

step "Client-only configuration (C++ compiler and CMake only)"
cmake -S "$SRC" -B "$WORK/client-only" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DLOGSYS_CLIENT_ONLY=ON "${launcher[@]}" > /dev/null
cmake --build "$WORK/client-only"
cmake --install "$WORK/client-only" --prefix "$WORK/client-prefix" > /dev/null
[[ ! -e $WORK/client-prefix/bin/logsysd ]] || fail "the client-only install holds logsysd"
cmake -S "$SRC/examples/client-app" -B "$WORK/app2" -G Ninja \
      -DCMAKE_PREFIX_PATH="$WORK/client-prefix" > /dev/null
cmake --build "$WORK/app2"

step "Debian packages (cpack -G DEB)"
(cd "$BUILD" && cpack -G DEB -B "$WORK/deb" > "$WORK/cpack.log") || { cat "$WORK/cpack.log"; fail "cpack failed"; }
for pkg in logsysd liblogsys-client-dev; do
  deb=$(ls "$WORK"/deb/${pkg}_*.deb 2>/dev/null | head -1)
  [[ -n $deb ]] || fail "no $pkg package"
  echo "$(basename "$deb"):"
  dpkg-deb -c "$deb" | awk '{print "  " $6 ($7 ? " " $7 " " $8 : "")}' > "$WORK/$pkg.list"
  cat "$WORK/$pkg.list"
done
grep -q 'usr/bin/logsysd$' "$WORK/logsysd.list" || fail "logsysd not in its package"
grep -q 'usr/bin/libKxQiSvr.so.1 ' "$WORK/logsysd.list" || fail "libKxQiSvr not in the service package"
grep -q 'logsys/client.h$' "$WORK/liblogsys-client-dev.list" || fail "headers not packaged"
grep -q 'logsys-client.pc$' "$WORK/liblogsys-client-dev.list" || fail ".pc file not packaged"

echo
echo "install-check: all good"
