#!/usr/bin/env bash
# The service's CPU with many files waiting for a server that cannot be reached: 3,000
# pending rotated databases (each with its progress record), uploading allowed, the
# collection server's port closed. Prints the CPU time logsysd used over the first minute
# (as a share of one core), the passes it tried and its status file's size.
#
#   bench/pending-cpu.sh [--files N] [--seconds S] [--no-build]
#
# Runs in a private network namespace (nothing listens there, so every connection is
# refused at once). Needs root or unprivileged user namespaces. LOGSYS_BENCH_BUILD picks
# the build folder (default <repo>/build-bench, a Release build).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${LOGSYS_BENCH_BUILD:-$ROOT/build-bench}
FILES=3000
SECONDS_MEASURED=60
DO_BUILD=1
INSIDE=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --files) FILES=$2; shift ;;
    --seconds) SECONDS_MEASURED=$2; shift ;;
    --no-build) DO_BUILD=0 ;;
    --inside) INSIDE=1 ;;  # internal: the measuring half, inside the namespace
    *) echo "usage: $0 [--files N] [--seconds S] [--no-build]" >&2; exit 2 ;;
  esac
  shift
done

if [[ $INSIDE == 1 ]]; then
  : "${BENCH_TMP:?}"
  ip link set lo up
  APPDIR=$BENCH_TMP/l1/l2/l3/l4
  run_service() {  # args: the service's argument text
    env -i PATH=/usr/bin:/bin HOME="$BENCH_TMP/home" XDG_DATA_HOME="$BENCH_TMP/data" \
        XDG_CONFIG_HOME="$BENCH_TMP/config" XDG_CACHE_HOME="$BENCH_TMP/cache" \
        XDG_RUNTIME_DIR="$BENCH_TMP/runtime" "$APPDIR/logsysd" "$1" > "$BENCH_TMP/logsysd.out" 2>&1 &
    SERVICE_PID=$!
    local tries=0
    until grep -q "init success." "$BENCH_TMP/logsysd.out" 2>/dev/null; do
      tries=$((tries + 1)); ((tries < 300)) || { echo "logsysd did not start" >&2; exit 1; }
      sleep 0.1
    done
  }
  stop_service() { kill -TERM "$SERVICE_PID"; wait "$SERVICE_PID" || true; }
  SEND=("$BUILD/bin/logsys-send")

  # 1. One real rotated file, written by the service itself: a run start and five users.
  run_service "bench;logsys;0;bench"
  DB=$(sed -n 's/^sqlite filepath is //p' "$BENCH_TMP/logsysd.out")
  "${SEND[@]}" run-start --app 9 --product "Kx CAD" --lang en-US > /dev/null
  for n in 1 2 3 4 5; do "${SEND[@]}" user --app 9 --user-id $n --user-name "u$n" > /dev/null; done
  stop_service
  cp "$DB/Logsdb.db" "$BENCH_TMP/template.db"
  rm -f "$DB"/Logsdb.db* "$DB/status.json"

  # 2. FILES copies, each pending with a record that never had a pass.
  now=$(date +%s)
  for ((i = 1; i <= FILES; i++)); do
    cp "$BENCH_TMP/template.db" "$DB/LogsBakdb$i.db"
    printf '{"file":"LogsBakdb%d.db","judged":0,"attempts":0,"lastError":"","nextRetryAt":0,"rotatedAt":%d}' \
      "$i" "$((now - FILES + i))" > "$DB/LogsBakdb$i.db.pending"
  done

  # 3. Uploading allowed, the server unreachable: the CPU over the first SECONDS_MEASURED.
  ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  run_service "bench;logsys;1;bench"
  t0=$(date +%s.%N); c0=$(ticks "$SERVICE_PID")
  sleep "$SECONDS_MEASURED"
  t1=$(date +%s.%N); c1=$(ticks "$SERVICE_PID")
  tried=$(grep -l '"attempts":[1-9]' "$DB"/LogsBakdb*.db.pending 2>/dev/null | wc -l)
  status_bytes=$(stat -c %s "$DB/status.json")
  last_error=$(sed -n 's/^  "lastError": "\(.*\)",$/\1/p' "$DB/status.json" | tail -1)
  stop_service
  hz=$(getconf CLK_TCK)
  python3 - "$c0" "$c1" "$t0" "$t1" "$hz" "$FILES" "$tried" "$status_bytes" "$last_error" <<'EOF'
import sys
c0, c1, t0, t1, hz = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
files, tried, status_bytes, last_error = sys.argv[6], sys.argv[7], sys.argv[8], sys.argv[9]
cpu = (c1 - c0) / hz
wall = t1 - t0
share = 100.0 * cpu / wall
print("pending files                      %s" % files)
print("measured                           %.1f s from the start" % wall)
print("logsysd CPU                        %.2f s = %.1f %% of one core (goal <= 10 %%: %s)"
      % (cpu, share, "met" if share <= 10.0 else "NOT met"))
print("records with a pass tried          %s (the others deferred with it)" % tried)
print("status.json                        %s bytes" % status_bytes)
print("lastError                          %s" % last_error)
EOF
  exit 0
fi

if [[ $DO_BUILD == 1 ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOGSYS_SANITIZER= > /dev/null
  cmake --build "$BUILD" -j2 --target logsysd KxQiSvr logsys-send > /dev/null
fi
BENCH_TMP=$(mktemp -d /tmp/logsys-pending.XXXXXX)
trap 'rm -rf "$BENCH_TMP"' EXIT
APPDIR=$BENCH_TMP/l1/l2/l3/l4
CFGDIR=$BENCH_TMP/Resources/plugins/KxExperience.bundle/contents/modules
mkdir -p "$APPDIR" "$CFGDIR" "$BENCH_TMP"/{home,data,config,cache,runtime}
chmod 700 "$BENCH_TMP/runtime"
cp -P "$BUILD/bin/logsysd" "$BUILD/bin"/libKxQiSvr.so* "$APPDIR/"
# The collection server's address has nothing listening in the namespace: refused at once.
echo '{"Log": 0, "Debug": 0, "Interval": 604800, "ClientRsa": "https://127.0.0.1:9/rsa",
       "SendEvents": "https://127.0.0.1:9/events"}' > "$CFGDIR/VoLogSys.cfg"
if [[ $(id -u) == 0 ]]; then NS=(unshare -n); else NS=(unshare -r -n); fi
BENCH_TMP=$BENCH_TMP LOGSYS_BENCH_BUILD=$BUILD \
  "${NS[@]}" bash "${BASH_SOURCE[0]}" --inside --files "$FILES" --seconds "$SECONDS_MEASURED"
