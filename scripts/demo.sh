#!/usr/bin/env bash
# The whole road on one machine: installs what is missing, builds, starts a local
# collection server and logsysd (uploading allowed, a small message limit), replays a day
# of CAD work with logsys-send, lets the service rotate and upload its databases, shows
# what it stored (logsys-inspect, with an HTML report) and what reached the collector, and
# stops everything. Everything it makes lives in one folder (default: ./demo-run).
#
#   scripts/demo.sh
#   LOGSYS_DEMO_DIR=...  LOGSYS_DEMO_BUILD=...  override the two folders;
#   LOGSYS_DEMO_BUILD_TYPE=... the build type (default Release)
# The demo folder is made afresh at every run and left behind for a look afterwards.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
DEMO=${LOGSYS_DEMO_DIR:-$SRC/demo-run}
BUILD=${LOGSYS_DEMO_BUILD:-$SRC/build-demo}
BUILD_TYPE=${LOGSYS_DEMO_BUILD_TYPE:-Release}
PORT=6868                # fixed by the service
MAX_MESSAGES=120         # "MaxCommandCout": small, so the day fills several databases

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

COLLECTOR_PID=""
SERVICE_PID=""
cleanup() {
  # Only the two processes this script started, by their ids.
  if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    "$BUILD/bin/logsys-send" --timeout-ms 2000 exit --app 4711 >/dev/null 2>&1 || true
    wait_for 30 bash -c "! kill -0 $SERVICE_PID 2>/dev/null" || kill "$SERVICE_PID" 2>/dev/null || true
  fi
  if [ -n "$COLLECTOR_PID" ] && kill -0 "$COLLECTOR_PID" 2>/dev/null; then
    kill -TERM "$COLLECTOR_PID" 2>/dev/null || true
    wait "$COLLECTOR_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT

step "Installing what is missing (scripts/install-deps.sh)"
"$SRC/scripts/install-deps.sh"

step "Building logsysd, libKxQiSvr and the tools ($BUILD_TYPE) in $BUILD"
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
cmake --build "$BUILD" --target logsysd KxQiSvr logsys-collector logsys-send logsys-inspect
BIN=$BUILD/bin

if ss -Htln "sport = :$PORT" 2>/dev/null | grep -q .; then
  die "port $PORT is already in use (another logsysd?); stop it first"
fi

step "Laying out a host application in $DEMO"
rm -rf "$DEMO"
# logsysd reads <its folder>/../../../../Resources/plugins/KxExperience.bundle/contents/
# modules/VoLogSys.cfg: put it four levels below a root that holds the plug-in bundle.
ROOT=$DEMO/root
APPDIR=$ROOT/Applications/KxCAD.app/Contents/MacOS
CFGDIR=$ROOT/Resources/plugins/KxExperience.bundle/contents/modules
mkdir -p "$APPDIR" "$CFGDIR" "$DEMO/home" "$DEMO/dumps"
# libKxQiSvr.so.<major> is the name logsysd loads; -P keeps the version links as links.
cp -P "$BIN/logsysd" "$BIN"/libKxQiSvr.so* "$APPDIR/"
cp "$SRC/examples/dumps/"*.dmp "$DEMO/dumps/"
# The service's data and settings go into the demo folder, not the user's home.
export HOME=$DEMO/home
export XDG_DATA_HOME=$DEMO/home/.local/share
export XDG_CONFIG_HOME=$DEMO/home/.config
export XDG_CACHE_HOME=$DEMO/home/.cache

step "Starting logsys-collector (HTTPS on 127.0.0.1, its own CA)"
"$BIN/logsys-collector" --port 0 --ca-out "$DEMO/collector-ca.pem" \
  --events "$DEMO/collector-events.jsonl" 2>"$DEMO/collector.log" &
COLLECTOR_PID=$!
wait_for 15 grep -q "listening on" "$DEMO/collector.log" || { cat "$DEMO/collector.log"; die "the collector did not start"; }
COLLECTOR_URL=$(sed -n 's/.*listening on \(https:[^ ]*\).*/\1/p' "$DEMO/collector.log" | head -n1)
COLLECTOR_URL=${COLLECTOR_URL%/}
echo "collector: $COLLECTOR_URL (CA in $DEMO/collector-ca.pem)"

cat >"$CFGDIR/VoLogSys.cfg" <<CFG
{
  "Log": 1,
  "Debug": 0,
  "MaxCommandCout": $MAX_MESSAGES,
  "LogKeepTime": 24,
  "Interval": 604800,
  "StoreKey": "ZEBRAHOLDSWINTERLAMP",
  "CaFile": "$DEMO/collector-ca.pem",
  "ClientRsa": "$COLLECTOR_URL/api/client/clientrsa",
  "SendEvents": "$COLLECTOR_URL/api/client/sendEvents",
  "Lange": "en-us",
  "AppId": "1000000001",
  "ChannelCode": "demo"
}
CFG
echo "configuration: $CFGDIR/VoLogSys.cfg (message limit $MAX_MESSAGES, uploading allowed)"

step "Starting logsysd on port $PORT"
# Argument string: root folder;product key;upload allowed;application tag.
"$APPDIR/logsysd" "KxCAD;2025;1;KxCAD" >"$DEMO/logsysd.out" 2>&1 &
SERVICE_PID=$!
wait_for 15 grep -q "init success." "$DEMO/logsysd.out" || { cat "$DEMO/logsysd.out"; die "logsysd did not start"; }
DBDIR=$(sed -n 's/^sqlite filepath is //p' "$DEMO/logsysd.out" | head -n1)
echo "logsysd: pid $SERVICE_PID, databases in $DBDIR"

step "Replaying a day of CAD work (examples/session.jsonl) with logsys-send"
# The crash record names the dump by its path on the recording machine: point it here.
sed "s#/Users/lea.moreau/Library/Logs/KxCAD/#$DEMO/dumps/#" "$SRC/examples/session.jsonl" \
  >"$DEMO/session.jsonl"
"$BIN/logsys-send" replay "$DEMO/session.jsonl" --pace-ms 5 --heartbeat 30

step "Waiting for the last rotation, the uploads and the service's exit"
# The session ends with the exit announcement of the last application: the service drains
# its queue, closes its databases, waits for running uploads and ends.
if ! wait_for 180 bash -c "! kill -0 $SERVICE_PID 2>/dev/null"; then
  die "logsysd did not end within 180 s after the exit announcement"
fi
wait "$SERVICE_PID" 2>/dev/null || true
SERVICE_PID=""
echo "logsysd ended: $(grep -a "KxEventServer start" "$DEMO/logsysd.out" | tail -n 1)"

step "What the service stored ($DBDIR)"
ls -l "$DBDIR" | sed 's/^/  /'
# The whole folder together: each file's delivery, runs joined across files, the crash
# with its dump; the HTML report adds the service's status, totals, the time axis and the
# rollups per product and per user.
ls "$DBDIR"/Logsdb.db "$DBDIR"/LogsBakdb* >/dev/null 2>&1 || die "no database files in $DBDIR"
"$BIN/logsys-inspect" --config "$CFGDIR/VoLogSys.cfg" --html "$DEMO/report.html" "$DBDIR"
echo
"$BIN/logsys-inspect" --status "$DBDIR" || true
echo
echo "HTML report: $DEMO/report.html"

step "What reached the collector ($DEMO/collector-events.jsonl)"
kill -TERM "$COLLECTOR_PID" 2>/dev/null || true
wait "$COLLECTOR_PID" 2>/dev/null || true
COLLECTOR_PID=""
tail -n 1 "$DEMO/collector.log" | sed 's/^/  /'
python3 - "$DEMO/collector-events.jsonl" <<'PY'
import collections, json, sys
path = sys.argv[1]
records = []
try:
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                records.append(json.loads(line)["record"])
except FileNotFoundError:
    pass
print(f"  {len(records)} event records")
kinds = collections.Counter(r.get("type", "?") for r in records)
print("  by type:     " + ", ".join(f"{k} {n}" for k, n in sorted(kinds.items())))
cats = collections.Counter((r.get("category") or "(none)") for r in records)
print("  by category: " + ", ".join(f"{k} {n}" for k, n in sorted(cats.items())))
products = sorted({f'{r.get("product")} {r.get("appVersion")} ({r.get("language")})' for r in records})
print("  products:    " + "; ".join(products))
def data_of(r):
    """The stored record's data: "extra" itself, or its "MsgData" (object or JSON text)."""
    extra = r.get("extra") or {}
    data = extra.get("MsgData", extra) if isinstance(extra, dict) else {}
    if isinstance(data, str):
        try:
            data = json.loads(data)
        except ValueError:
            data = {}
    return data if isinstance(data, dict) else {}
for r in records:
    if r.get("type") == "error":
        data = data_of(r)
        dump = r.get("dumpGzipData") or ""
        print(f'  crash: {data.get("DwgFileName", "?")}')
        print(f'         last command {data.get("BreakDownLastCmd", "-")}, last operations '
              f'{data.get("BreakDownLastOps", "-")}, dump attached: '
              f'{"%d Base64 characters of gzip" % len(dump) if dump else "no"}')
top = collections.Counter()
for r in records:
    data = data_of(r)
    if "UseCount" in data:
        top[data.get("CommandName")] += int(data["UseCount"])
if top:
    print("  most used commands (usage statistics): " +
          ", ".join(f"{k} {n}" for k, n in top.most_common(8)))
PY

step "Done"
echo "Everything is in $DEMO: logsysd.out, the diagnostic log beside logsysd"
echo "($APPDIR/VoSysLog), the databases, collector-events.jsonl and report.html."
