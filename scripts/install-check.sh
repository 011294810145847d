#!/usr/bin/env bash
# Install check: installs into a temporary prefix, checks the installed tree (logsysd with
# libKxQiSvr beside it, RPATH $ORIGIN, the tools, the client library with headers, CMake
# package and .pc file), builds examples/client-app from that prefix with find_package,
# runs it against the installed logsysd in a network namespace of its own, builds a C host
# with pkg-config, builds the client-only configuration, makes the Debian packages (in
# Debian's layout) and checks them with lintian, and runs the packaged service from its
# unpacked package against a local collector.
# Exits non-zero on the first failure.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${LOGSYS_INSTALL_BUILD:-$SRC/build-install}
DEB_BUILD=${LOGSYS_DEB_BUILD:-$BUILD-deb}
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

"$SRC/scripts/install-deps.sh"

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

step "Debian packages (Debian layout, cpack -G DEB) in $DEB_BUILD"
# A build of its own: the packages lay files out as Debian does (prefix /usr, the service
# in /usr/lib/logsysd, the client library in the multiarch folder, manual pages).
cmake -S "$SRC" -B "$DEB_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOGSYS_SANITIZER= \
      -DLOGSYS_DEBIAN_LAYOUT=ON -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}" > /dev/null
cmake --build "$DEB_BUILD" -j2 --target logsysd KxQiSvr logsys-send logsys-collector \
      logsys-inspect logsys-client logsys-client-static package-files
(cd "$DEB_BUILD" && cpack -G DEB -B "$WORK/deb" > "$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack failed"; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
client_soname=$(readelf -d "$DEB_BUILD/bin/liblogsys-client.so" | sed -n 's/.*SONAME.*\[\(liblogsys-client\.so\.[0-9]*\)\].*/\1/p')
[[ -n $client_soname ]] || fail "liblogsys-client.so has no SONAME"
client_pkg=liblogsys-client${client_soname##*.so.}
for pkg in logsysd "$client_pkg" liblogsys-client-dev; do
  deb=$(ls "$WORK"/deb/"${pkg}"_*.deb 2>/dev/null | head -1)
  [[ -n $deb ]] || fail "no $pkg package"
  echo "$(basename "$deb"):"
  dpkg-deb -f "$deb" Depends | sed 's/^/  Depends: /'
  dpkg-deb -c "$deb" | awk '{print "  " $6 ($7 ? " " $7 " " $8 : "")}' > "$WORK/$pkg.list"
  cat "$WORK/$pkg.list"
  grep -q "usr/share/doc/$pkg/copyright$" "$WORK/$pkg.list" || fail "$pkg has no copyright file"
  grep -q "usr/share/doc/$pkg/changelog.gz$" "$WORK/$pkg.list" || fail "$pkg has no changelog"
  summary=$(dpkg-deb -f "$deb" Description | head -1)
  grep -qxF "$summary" "$WORK/summaries" 2>/dev/null && fail "$pkg shares its description with another package"
  echo "$summary" >> "$WORK/summaries"
  # Every dependency dpkg-shlibdeps found carries a version.
  depends=$(dpkg-deb -f "$deb" Depends)
  if [[ -n $depends ]] && tr ',' '\n' <<< "$depends" | grep -v '(' | grep -q .; then
    fail "$pkg has an unversioned dependency: $depends"
  fi
done
expect() { grep -Eq "$2" "$WORK/$1.list" || fail "$1: nothing matches $2"; }
expect logsysd '/usr/lib/logsysd/logsysd$'
expect logsysd '/usr/lib/logsysd/libKxQiSvr\.so\.1 '
expect logsysd '/usr/bin/logsysd -> \.\./lib/logsysd/logsysd$'
expect logsysd '/etc/logsys/VoLogSys\.cfg$'
expect logsysd '/etc/logsys/README$'
for page in man8/logsysd.8 man1/logsys-inspect.1 man1/logsys-send.1 man1/logsys-collector.1; do
  expect logsysd "/usr/share/man/$page\.gz$"
done
expect "$client_pkg" "/usr/lib/$multiarch/$client_soname "
expect liblogsys-client-dev 'logsys/client\.h$'
expect liblogsys-client-dev "/usr/lib/$multiarch/liblogsys-client\.a$"
expect liblogsys-client-dev "/usr/lib/$multiarch/liblogsys-client\.so -> "
expect liblogsys-client-dev "/usr/lib/$multiarch/pkgconfig/logsys-client\.pc$"
expect liblogsys-client-dev "/usr/lib/$multiarch/cmake/logsys/logsysConfig\.cmake$"
grep -q 'usr/bin/lib' "$WORK/logsysd.list" && fail "a library in /usr/bin"
grep -Eq '/liblogsys-client\.so\.[0-9]' "$WORK/liblogsys-client-dev.list" && fail "the runtime library is in -dev"
dpkg-deb -f "$WORK"/deb/liblogsys-client-dev_*.deb Depends | grep -q "^$client_pkg (= " ||
  fail "liblogsys-client-dev does not depend on $client_pkg of its version"
dpkg-deb --ctrl-tarfile "$WORK"/deb/logsysd_*.deb | tar -xO ./conffiles | grep -qx /etc/logsys/VoLogSys.cfg ||
  fail "/etc/logsys/VoLogSys.cfg is no conffile"
# Only what the binaries link: the Depends name Qt's widgets because logsysd links them.
needed=$(for f in logsysd logsys-inspect logsys-send logsys-collector libKxQiSvr.so.1; do
  readelf -d "$DEB_BUILD/bin/$f"; done | grep NEEDED)
if dpkg-deb -f "$WORK"/deb/logsysd_*.deb Depends | grep -q libqt5widgets5; then
  grep -q 'libQt5Widgets' <<< "$needed" || fail "logsysd depends on Qt widgets it does not link"
fi

step "lintian"
lintian --version
lintian --fail-on error --tag-display-limit 0 --suppress-tags maintscript-calls-ldconfig \
        "$WORK"/deb/*.deb || fail "lintian reports errors"

step "The packaged service, unpacked, with its configuration in /etc/logsys (unshare -m -n)"
# The service runs from the unpacked package: nothing lies at the plug-in bundle's place
# four folders above /usr/lib/logsysd, so it must read /etc/logsys/VoLogSys.cfg, which a
# private mount namespace supplies; its own folder is mounted read-only, as an installed
# /usr is to its user, so the diagnostic log must go to $XDG_STATE_HOME/logsysd.
RUN=$WORK/deb-run
mkdir -p "$RUN/unpacked" "$RUN/etc-logsys" "$RUN/home" "$RUN/overlay/upper" "$RUN/overlay/work"
dpkg-deb -x "$WORK"/deb/logsysd_*.deb "$RUN/unpacked"
cat > "$RUN/run.sh" <<'RUN'
set -euo pipefail
ip link set lo up
mount --make-rprivate /
if [[ -d /etc/logsys ]]; then
  mount --bind "$RUN/etc-logsys" /etc/logsys
else
  # No /etc/logsys on this machine: an overlay gives one to this namespace alone.
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$RUN/overlay/upper,workdir=$RUN/overlay/work" /etc
  mkdir /etc/logsys
  mount --bind "$RUN/etc-logsys" /etc/logsys
fi
svc=$RUN/unpacked/usr/lib/logsysd
mount --bind "$svc" "$svc"
mount -o remount,bind,ro "$svc"
bin=$RUN/unpacked/usr/bin
"$bin/logsys-collector" --port 0 --ca-out "$RUN/ca.pem" --events "$RUN/events.jsonl" 2> "$RUN/collector.log" &
collector=$!
trap 'kill $collector 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q "listening on" "$RUN/collector.log" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on \(https:[^ ]*\).*/\1/p' "$RUN/collector.log" | head -n1)
url=${url%/}
[[ -n $url ]] || { cat "$RUN/collector.log"; exit 1; }
cat > /etc/logsys/VoLogSys.cfg <<CFG
{"Log": 1, "MaxCommandCout": 5, "CaFile": "$RUN/ca.pem",
 "ClientRsa": "$url/api/client/clientrsa", "SendEvents": "$url/api/client/sendEvents"}
CFG
"$bin/logsysd" "root;prod;1;tag" > "$RUN/logsysd.out" 2>&1 &
pid=$!
for _ in $(seq 200); do
  grep -q "init success." "$RUN/logsysd.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$RUN/logsysd.out"; exit 1; }
  sleep 0.1
done
"$bin/logsys-send" run-start --app 4711 --product KxCAD --version 3.0 > /dev/null
"$bin/logsys-send" user --app 4711 --user-id 1 --user-name operator > /dev/null
for i in 1 2 3 4 5 6; do "$bin/logsys-send" command --app 4711 --name "LINE$i" > /dev/null; done
# Five messages rotate the database; its upload (the user's record) reaches the collector.
for _ in $(seq 600); do [[ -s $RUN/events.jsonl ]] && break; sleep 0.1; done
"$bin/logsys-send" exit --app 4711 > /dev/null
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill "$pid"; echo "logsysd did not end after the exit"; exit 1; fi
wait "$pid"
RUN
env -i PATH="$PATH" HOME="$RUN/home" XDG_DATA_HOME="$RUN/home/.local/share" \
    XDG_CONFIG_HOME="$RUN/home/.config" XDG_STATE_HOME="$RUN/home/.local/state" \
    XDG_RUNTIME_DIR="$RUN/home" LANG=C.UTF-8 RUN="$RUN" \
    unshare -m -n bash "$RUN/run.sh" || { cat "$RUN/logsysd.out" "$RUN/collector.log" 2>/dev/null; fail "the packaged service run failed"; }
if grep -q "ReadCfgFile" "$RUN/logsysd.out"; then
  cat "$RUN/logsysd.out"; fail "the packaged service did not read /etc/logsys/VoLogSys.cfg"
fi
records=$(wc -l < "$RUN/events.jsonl")
[[ $records -gt 0 ]] || fail "nothing reached the collector from the packaged service"
logs=$(ls "$RUN/home/.local/state/logsysd"/Glimra*.txt 2>/dev/null | wc -l)
[[ $logs -gt 0 ]] || fail "no diagnostic log in \$XDG_STATE_HOME/logsysd"
[[ ! -e $RUN/unpacked/usr/lib/logsysd/VoSysLog ]] || fail "a log folder beside the read-only service"
[[ ! -e /etc/logsys/VoLogSys.cfg || $(cat /etc/logsys/VoLogSys.cfg) != *"$RUN"* ]] || fail "the run leaked into /etc"
echo "packaged logsysd read /etc/logsys/VoLogSys.cfg, uploaded $records event records, logged to \$XDG_STATE_HOME/logsysd"

step "The folder report of the packaged run in headless Chromium"
# The page must render on its own: no console message (it has no script, so any would be
# a failure or a blocked fetch), nothing fetched, and small.
REPORT=$WORK/report.html
"$RUN/unpacked/usr/bin/logsys-inspect" --html "$REPORT" \
    "$RUN/home/.local/share/logsysd/root/prod/Logs" > /dev/null
bytes=$(stat -c %s "$REPORT")
(( bytes < 2 * 1024 * 1024 )) || fail "the report is $bytes bytes, 2 MiB or more"
grep -Eq '(src|href)=' "$REPORT" && fail "the report refers to something outside itself"
chrome=$(command -v chromium || true)
[[ -n $chrome ]] || fail "chromium is not installed (scripts/install-deps.sh installs it)"
timeout 120 "$chrome" --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --user-data-dir="$WORK/chromium" \
    --enable-logging=stderr --v=0 --dump-dom "file://$REPORT" > "$WORK/report.dom" 2> "$WORK/chromium.log" ||
  { tail -20 "$WORK/chromium.log"; fail "chromium could not render the report"; }
if grep -q 'CONSOLE' "$WORK/chromium.log"; then
  grep 'CONSOLE' "$WORK/chromium.log"; fail "the report logs to the console"
fi
for id in status totals time products users runs crashes delivery categories files; do
  grep -q "id=\"$id\"" "$WORK/report.dom" || fail "the rendered report has no section \"$id\""
done
echo "report: $bytes bytes, rendered by $("$chrome" --version 2>/dev/null | head -1), every section present"

echo
echo "install-check: all good"
