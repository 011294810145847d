#!/usr/bin/env bash
# Builds the benchmarks (Release, no sanitizer) and runs them all with the default service
# configuration, printing one table: intake rate of logsysd beside the bare framing server,
# how long the store needs after the last "ACK", the service's memory, and the per-message
# Google Benchmarks.
#
#   scripts/bench.sh [--quick] [--no-build] [--latency] [--flood] [--pending]
#
# --flood runs only the intake comparison (hosts that wait for each "ACK", 1 and 4
# connections, logsysd beside the bare server, LOGSYS_BENCH_REPEATS alternating repeats,
# default 3) and the check that every acknowledged record is a row.
#
# --pending runs only bench/pending-cpu.sh: the service's CPU over its first minute with
# 3,000 pending files and the collection server unreachable.
#
# --latency runs only the paced-latency comparison instead: one connection at 200 and at
# 2,000 messages per second, ROUNDS alternating rounds (bare, logsysd, bare, ...) per pace,
# each exchange timed from its header to its body's "ACK"; it prints every round's
# percentiles and the medians of the per-round ratios logsysd / bare.
#
# logsysd runs from a temporary layout (binary four folders below a root that holds the
# plug-in configuration; HOME and XDG folders inside it) in a private network namespace, so
# port 6868 never meets another instance. Needs root, or unprivileged user namespaces.
# Environment: LOGSYS_BENCH_BUILD (build folder, default <repo>/build-bench),
# LOGSYS_BENCH_KEEP=1 keeps the temporary folder, LOGSYS_BENCH_PERF=<file> records the
# service with perf during the intake comparison (or the paced rounds with --latency),
# LOGSYS_BENCH_JOURNAL_SYNC=1 runs it with "JournalSync" 1 (the journal flushed before the
# "ACK"s of each turn).
# LOGSYS_BENCH_ACK=0 runs the service with "AckAfterStore" 0 (acknowledged on receipt)
# instead of the default 1.
#
# The default run also counts the service's wake-ups (context switches of all its threads)
# over IDLE_SECONDS with no client, and sends 500,000 pipelined texts from a peer that never
# reads its "ACK"s, reporting the service's added peak memory.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${LOGSYS_BENCH_BUILD:-$ROOT/build-bench}
QUICK=0
DO_BUILD=1
INSIDE=0
LATENCY=0
FLOOD_ONLY=0
for arg in "$@"; do
  case $arg in
    --quick) QUICK=1 ;;
    --latency) LATENCY=1 ;;
    --flood) FLOOD_ONLY=1 ;;
    --no-build) DO_BUILD=0 ;;
    --inside) INSIDE=1 ;;  # internal: the measuring half, run inside the namespace
    --pending) exec "$ROOT/bench/pending-cpu.sh" $([[ $DO_BUILD == 0 ]] && echo --no-build) ;;
    *) echo "usage: $0 [--quick] [--no-build] [--latency] [--flood] [--pending]" >&2; exit 2 ;;
  esac
done

# Sizes of the runs (--quick shrinks them for a smoke test of the script itself).
MESSAGES=20000; FLOOD_SECONDS=20; BACKLOG=200000; REPEATS=${LOGSYS_BENCH_REPEATS:-3}
# Paced latency: rounds per pace and seconds per round (each round sends pace x seconds).
ROUNDS=${LOGSYS_BENCH_ROUNDS:-5}; PACES="200 2000"; ROUND_SECONDS=(10 5)
if [[ $QUICK == 1 ]]; then MESSAGES=2000; FLOOD_SECONDS=2; BACKLOG=20000; REPEATS=1; fi
if [[ $QUICK == 1 ]]; then ROUNDS=1; ROUND_SECONDS=(1 1); fi
IDLE_SECONDS=30; STALL_TEXTS=500000
if [[ $QUICK == 1 ]]; then IDLE_SECONDS=3; STALL_TEXTS=50000; fi
ACK_AFTER_STORE=${LOGSYS_BENCH_ACK:-1}
JOURNAL_SYNC=${LOGSYS_BENCH_JOURNAL_SYNC:-0}
BARE_PORT=6869
SERVICE_PORT=6868

# ---------------------------------------------------------------------------------------
# Inside the namespace: start the servers, flood them, write key=value results.
# ---------------------------------------------------------------------------------------
if [[ $INSIDE == 1 ]]; then
  : "${BENCH_TMP:?}" "${BENCH_RESULTS:?}"
  BIN=$BUILD/bin
  APPDIR=$BENCH_TMP/l1/l2/l3/l4
  ip link set lo up
  result() { echo "$1=$2" >> "$BENCH_RESULTS"; }
  status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

  # Waits (bounded) until a line appears in a file.
  wait_for_line() {
    local file=$1 text=$2 tries=0
    until grep -q -- "$text" "$file" 2>/dev/null; do
      tries=$((tries + 1))
      if ((tries > 300)); then echo "timed out waiting for '$text' in $file" >&2; return 1; fi
      sleep 0.1
    done
  }

  result load_start "$(cut -d' ' -f1-3 /proc/loadavg)"
  "$BIN/bare_framing_server" "$BARE_PORT" > "$BENCH_TMP/bare.out" 2>&1 &
  BARE_PID=$!
  env -i PATH=/usr/bin:/bin HOME="$BENCH_TMP/home" XDG_DATA_HOME="$BENCH_TMP/data" \
      XDG_CONFIG_HOME="$BENCH_TMP/config" XDG_CACHE_HOME="$BENCH_TMP/cache" \
      XDG_RUNTIME_DIR="$BENCH_TMP/runtime" \
      "$APPDIR/logsysd" "bench;logsys;0;bench" > "$BENCH_TMP/logsysd.out" 2>&1 &
  SERVICE_PID=$!
  trap 'kill $BARE_PID $SERVICE_PID 2>/dev/null || true' EXIT
  wait_for_line "$BENCH_TMP/bare.out" "bare framing server"
  wait_for_line "$BENCH_TMP/logsysd.out" "init success."
  DB_FOLDER=$(sed -n 's/^sqlite filepath is //p' "$BENCH_TMP/logsysd.out")
  sleep 2
  result idle_hwm_kb "$(status_kb $SERVICE_PID VmHWM)"
  result idle_rss_kb "$(status_kb $SERVICE_PID VmRSS)"
  # Wake-ups of an idle service: context switches of every thread over IDLE_SECONDS.
  switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
      awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
  }
  if [[ $LATENCY == 0 && $FLOOD_ONLY == 0 ]]; then
    s0=$(switches $SERVICE_PID); sleep "$IDLE_SECONDS"; s1=$(switches $SERVICE_PID)
    result idle_wakeups "$((s1 - s0))"
    result idle_seconds "$IDLE_SECONDS"
  fi

  TOTAL_ACKED=0
  field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<< "$2"; }
  count() { local v; v=$(field "$1" "$2"); echo "${v:-0}"; }
  # LOGSYS_BENCH_PERF=<file> records the service's threads (perf record -g) during the
  # intake comparison, or during the paced rounds with --latency.
  PERF_PID=
  start_perf() {
    if [[ -n ${LOGSYS_BENCH_PERF:-} ]]; then
      perf record -q -g -p "$SERVICE_PID" -o "$LOGSYS_BENCH_PERF" > /dev/null 2>&1 &
      PERF_PID=$!
    fi
  }
  stop_perf() { if [[ -n $PERF_PID ]]; then kill -INT "$PERF_PID"; wait "$PERF_PID" || true; PERF_PID=; fi; }
  if [[ $LATENCY == 1 ]]; then
    # Paced latency: the same paced client against both servers, alternating, per pace.
    start_perf
    k=0
    for pace in $PACES; do
      n=$((pace * ROUND_SECONDS[k])); k=$((k + 1))
      for round in $(seq 1 "$ROUNDS"); do
        out=$("$BIN/intake_flood" --port $BARE_PORT --pace "$pace" --messages "$n") || true
        result "lat_bare_${pace}_$round" "$out"
        out=$("$BIN/intake_flood" --port $SERVICE_PORT --pace "$pace" --messages "$n" \
              --db-folder "$DB_FOLDER") || true
        result "lat_svc_${pace}_$round" "$out"
        TOTAL_ACKED=$((TOTAL_ACKED + $(count acked "$out")))
      done
    done
    stop_perf
  else
    # 1. Intake: the same client against both servers, alternating, REPEATS times.
    start_perf
    for rep in $(seq 1 "$REPEATS"); do
      for conns in 1 4; do
        out=$("$BIN/intake_flood" --port $BARE_PORT --connections $conns --messages $MESSAGES) || true
        result "bare_${conns}_rate_$rep" "$(field rate "$out")"
        out=$("$BIN/intake_flood" --port $SERVICE_PORT --connections $conns --messages $MESSAGES \
              --db-folder "$DB_FOLDER") || true
        result "svc_${conns}_rate_$rep" "$(field rate "$out")"
        TOTAL_ACKED=$((TOTAL_ACKED + $(count acked "$out")))
        result "svc_${conns}_drain_$rep" "$(field drain_ms "$out")"
      done
    done
    stop_perf
  fi
  if [[ $LATENCY == 0 && $FLOOD_ONLY == 0 ]]; then
    # 1b. A peer that never reads its "ACK"s: STALL_TEXTS pipelined command records, sent
    # without waiting until the service stops reading this peer; its peak memory before/after.
    # The texts the service read and stored are counted as rows (no "ACK" was read for them).
    count_rows() {
      local total=0 n db
      for db in "$DB_FOLDER"/Logsdb.db "$DB_FOLDER"/LogsBakdb*.db; do
        [[ -f $db ]] || continue
        n=$(sqlite3 -readonly "$db" "SELECT COUNT(*) FROM Operations" 2>/dev/null) || n=0
        total=$((total + n))
      done
      echo "$total"
    }
    rows0=$(count_rows)
    hwm0=$(status_kb $SERVICE_PID VmHWM)
    stall=$(python3 - "$SERVICE_PORT" "$STALL_TEXTS" <<'PYEOF'
import select, socket, struct, sys, time
port, total = int(sys.argv[1]), int(sys.argv[2])
body = ('74;2025;{"MsgType": 3, "MsgApp": "47", "MsgData": {"CommandName": "LINE", '
        '"FileName": "stall.dwg", "STime": 1741953600000, "ETime": 1741953601000, '
        '"CpuRatio": 5}}').encode()
frame = struct.pack(">I", len(body)) + body
batch = frame * 1000
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.setblocking(False)
sent, off, t0 = 0, 0, time.time()
while sent < total:
    try:
        n = s.send(batch[off:])
    except BlockingIOError:
        if not select.select([], [s], [], 2.0)[1]:
            break  # the service stopped reading this peer
        continue
    except OSError:
        break  # closed by the service
    off += n
    if off == len(batch):
        off, sent = 0, sent + 1000
print("sent=%d seconds=%.1f" % (sent, time.time() - t0))
s.close()
PYEOF
) || true
    result stall_sent "$(field sent "$stall")"
    result stall_added_kb "$(( $(status_kb $SERVICE_PID VmHWM) - hwm0 ))"
    sleep 2  # the peer is gone; what the service read of it is stored by now
    stall_rows=$(( $(count_rows) - rows0 ))
    result stall_rows "$stall_rows"
    TOTAL_ACKED=$((TOTAL_ACKED + stall_rows))

    # 2. Store keeps up: a 4-connection flood of FLOOD_SECONDS, then time until all are rows.
    out=$("$BIN/intake_flood" --port $SERVICE_PORT --connections 4 --seconds "$FLOOD_SECONDS" \
          --db-folder "$DB_FOLDER") || true
    result flood_acked "$(field acked "$out")"
    TOTAL_ACKED=$((TOTAL_ACKED + $(count acked "$out")))
    result flood_rate "$(field rate "$out")"
    result flood_drain_ms "$(field drain_ms "$out")"
    result flood_hwm_kb "$(status_kb $SERVICE_PID VmHWM)"
    result flood_rss_kb "$(status_kb $SERVICE_PID VmRSS)"

    # 3. A backlog: pipelined frames outrun the store; after the drain the memory must return.
    out=$("$BIN/intake_flood" --port $SERVICE_PORT --connections 4 --messages "$BACKLOG" \
          --pipeline --db-folder "$DB_FOLDER" --drain-timeout 300) || true
    result backlog_acked "$(field acked "$out")"
    TOTAL_ACKED=$((TOTAL_ACKED + $(count acked "$out")))
    result backlog_rate "$(field rate "$out")"
    result backlog_drain_ms "$(field drain_ms "$out")"
    result backlog_hwm_kb "$(status_kb $SERVICE_PID VmHWM)"
    sleep 3
    result backlog_rss_kb "$(status_kb $SERVICE_PID VmRSS)"
    if command -v gdb > /dev/null; then
      # What releasing glibc's free pages would give (the same call a worker could make when
      # its queue drains): measured, not applied by the service.
      gdb -p $SERVICE_PID -batch -ex 'call (int) malloc_trim(0)' > /dev/null 2>&1 || true
      result trimmed_rss_kb "$(status_kb $SERVICE_PID VmRSS)"
    fi
  fi
  result rotated_files "$(find "$DB_FOLDER" -name 'LogsBakdb*.db' | wc -l)"

  kill -TERM $SERVICE_PID
  status=0; wait $SERVICE_PID || status=$?
  result service_exit "$status"
  # Every acknowledged record must be a row in one of the files, and every file sound.
  rows=0; bad=0
  for db in "$DB_FOLDER"/Logsdb.db "$DB_FOLDER"/LogsBakdb*.db; do
    [[ -f $db ]] || continue
    n=$(sqlite3 -readonly "$db" "SELECT COUNT(*) FROM Operations" 2>/dev/null) || { bad=$((bad + 1)); continue; }
    [[ $(sqlite3 -readonly "$db" "PRAGMA integrity_check" 2>/dev/null) == ok ]] || bad=$((bad + 1))
    rows=$((rows + n))
  done
  result load_end "$(cut -d' ' -f1-3 /proc/loadavg)"
  result total_acked "$TOTAL_ACKED"
  result total_rows "$rows"
  result damaged_files "$bad"
  kill -TERM $BARE_PID; wait $BARE_PID || true
  trap - EXIT
  exit 0
fi

# ---------------------------------------------------------------------------------------
# Outside: build, lay out, run the inner half in a namespace, run Google Benchmarks, print.
# ---------------------------------------------------------------------------------------
if [[ $DO_BUILD == 1 ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOGSYS_SANITIZER= > /dev/null
  mapfile -t BENCH_TARGETS < <(ninja -C "$BUILD" -t targets all |
                               sed -n 's/^\([A-Za-z0-9_]*_bench\): .*/\1/p' | grep -v '^cmake_' | sort -u)
  cmake --build "$BUILD" -j2 --target logsysd KxQiSvr bare_framing_server intake_flood \
        "${BENCH_TARGETS[@]}" > /dev/null
fi

BENCH_TMP=$(mktemp -d /tmp/logsys-bench.XXXXXX)
[[ ${LOGSYS_BENCH_KEEP:-0} == 1 ]] || trap 'rm -rf "$BENCH_TMP"' EXIT
APPDIR=$BENCH_TMP/l1/l2/l3/l4
CFGDIR=$BENCH_TMP/Resources/plugins/KxExperience.bundle/contents/modules
mkdir -p "$APPDIR" "$CFGDIR" "$BENCH_TMP"/{home,data,config,cache,runtime}
chmod 700 "$BENCH_TMP/runtime"
cp -P "$BUILD/bin/logsysd" "$BUILD/bin"/libKxQiSvr.so* "$APPDIR/"  # with the versioned name logsysd loads
# The default configuration, spelled out: debug off, the default message limit. The disk
# budget is raised above what a full run writes (about 100 rotated files): at its default
# (256 MiB) it deletes the oldest rotated files during the run, and their rows would read
# as lost to the final count.
CONFIG='{"Log": 0, "Debug": 0, "MaxCommandCout": 10000, "LogKeepTime": 24, "Interval": 604800, "MaxDiskUsage": 4294967296, "AckAfterStore": '"$ACK_AFTER_STORE"', "JournalSync": '"$JOURNAL_SYNC"'}'
echo "$CONFIG" > "$CFGDIR/VoLogSys.cfg"
RESULTS=$BENCH_TMP/results.txt
# What the tables print as the build's type (LOGSYS_BENCH_BUILD may name another build).
BENCH_BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null)
export BENCH_BUILD_TYPE=${BENCH_BUILD_TYPE:-unknown}
: > "$RESULTS"

if [[ $(id -u) == 0 ]]; then NS=(unshare -n); else NS=(unshare -r -n); fi
BENCH_TMP=$BENCH_TMP BENCH_RESULTS=$RESULTS LOGSYS_BENCH_BUILD=$BUILD \
  "${NS[@]}" bash "${BASH_SOURCE[0]}" --inside $([[ $QUICK == 1 ]] && echo --quick) \
  $([[ $LATENCY == 1 ]] && echo --latency) $([[ $FLOOD_ONLY == 1 ]] && echo --flood) ||
  echo "bench.sh: the measuring half stopped early; the table shows what it got" >&2

# Google Benchmarks: every *_bench program of the build, in name order (not with --latency).
GB_OUT=$BENCH_TMP/gbench.txt
: > "$GB_OUT"
[[ $LATENCY == 1 || $FLOOD_ONLY == 1 ]] ||
for prog in $(find "$BUILD/bin" "$BUILD/bench" -maxdepth 3 -type f -name '*_bench' -perm -u+x \
              2>/dev/null | sort -u); do
  # dump_bench is no Google Benchmark: it drives the collector itself (see bench/README.md).
  [[ $(basename "$prog") == dump_bench ]] && continue
  args=(--benchmark_format=json)
  [[ $QUICK == 1 ]] && args+=(--benchmark_min_time=0.01)
  "$prog" "${args[@]}" 2> /dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
for b in d["benchmarks"]:
    if b.get("run_type") == "aggregate": continue
    t = b["real_time"]; unit = b["time_unit"]
    ns = t * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
    print("%s\t%s\t%.0f" % (sys.argv[1], b["name"], ns))
' "$(basename "$prog")" >> "$GB_OUT" || echo "$(basename "$prog")	(failed)	0" >> "$GB_OUT"
done

if [[ $LATENCY == 1 ]]; then
  python3 - "$RESULTS" "$CONFIG" "$ROUNDS" $PACES <<'EOF'
import os, statistics, subprocess, sys
res = dict(l.rstrip("\n").split("=", 1) for l in open(sys.argv[1]) if "=" in l)
config, rounds, paces = sys.argv[2], int(sys.argv[3]), sys.argv[4:]
keys = ["p50_us", "p90_us", "p99_us", "p999_us", "max_us"]
names = ["p50", "p90", "p99", "p99.9", "max"]
# An "ACK" that waits for the commit holds a transaction the bare server never makes: its
# goals are 2x and 3x (aims 1.5x and 2x); acknowledged on receipt, 1.5x and 2x.
ack_after_store = os.environ.get("LOGSYS_BENCH_ACK", "1") != "0"
goals = {"p50": 2.0, "p99": 3.0} if ack_after_store else {"p50": 1.5, "p99": 2.0}
aims = {"p50": 1.5, "p99": 2.0}

def fields(line):
    return dict(f.split("=", 1) for f in line.split() if "=" in f)

cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
print("logsysd paced latency  (machine: %d cores, %s; %s)" % (os.cpu_count(), cpu,
      subprocess.run(["uname", "-r"], capture_output=True, text=True).stdout.strip()))
print("configuration: %s; upload off; %s build, no sanitizer" % (config, os.environ.get("BENCH_BUILD_TYPE", "Release")))
print("one connection; each exchange timed from its header to its body's ACK, in microseconds")
print("load average: %s at the start, %s at the end (1, 5, 15 minutes)" %
      (res.get("load_start", "?"), res.get("load_end", "?")))
for pace in paces:
    print()
    print("pace %5s/s  round  server   %s" % (pace, "  ".join("%8s" % n for n in names)))
    ratios = {n: [] for n in names}
    for r in range(1, rounds + 1):
        b = fields(res.get("lat_bare_%s_%d" % (pace, r), ""))
        s = fields(res.get("lat_svc_%s_%d" % (pace, r), ""))
        for label, f in (("bare", b), ("logsysd", s)):
            vals = ["%8s" % f.get(k, "-") for k in keys]
            # A logsysd round also waits until every acknowledged record is a row.
            short = "rows" in f and f.get("rows") != f.get("acked")
            print("              %5d  %-7s  %s%s" % (r, label, "  ".join(vals),
                  "  (rows %s of %s)" % (f.get("rows"), f.get("acked")) if short else ""))
        row = []
        for n, k in zip(names, keys):
            try:
                q = float(s[k]) / float(b[k])
                ratios[n].append(q)
                row.append("%8.2f" % q)
            except (KeyError, ValueError, ZeroDivisionError):
                row.append("%8s" % "-")
        print("              %5d  %-7s  %s" % (r, "ratio", "  ".join(row)))
    med = ["%8.2f" % statistics.median(ratios[n]) if ratios[n] else "%8s" % "-" for n in names]
    print("              median ratio     %s" % "  ".join(med))
    verdict = []
    for n, g in goals.items():
        if ratios[n]:
            m = statistics.median(ratios[n])
            verdict.append("%s %.2f (goal <= %.1f: %s%s)" % (
                n, m, g, "met" if m <= g else "MISSED",
                "; aim <= %.1f: %s" % (aims[n], "met" if m <= aims[n] else "not yet")
                if ack_after_store else ""))
    print("              " + "; ".join(verdict))
print()
print("rows stored / records acknowledged: %s / %s (%s damaged files); logsysd exit status %s" %
      (res.get("total_rows"), res.get("total_acked"), res.get("damaged_files"),
       res.get("service_exit")))
EOF
  exit 0
fi

# ---------------------------------------------------------------------------------------
# The table.
# ---------------------------------------------------------------------------------------
BENCH_FLOOD_ONLY=$FLOOD_ONLY ACK_AFTER_STORE=$ACK_AFTER_STORE \
python3 - "$RESULTS" "$GB_OUT" "$CONFIG" "$MESSAGES" "$FLOOD_SECONDS" "$BACKLOG" "$REPEATS" <<'EOF'
import os, statistics, subprocess, sys
flood_only = os.environ.get("BENCH_FLOOD_ONLY") == "1"
# Hosts that wait for each "ACK" wait for a commit when it follows the store: 0.6x then.
intake_goal = 0.6 if os.environ.get("ACK_AFTER_STORE", "1") != "0" else 0.8
res = dict(l.strip().split("=", 1) for l in open(sys.argv[1]) if "=" in l)
gb = [l.rstrip("\n").split("\t") for l in open(sys.argv[2]) if l.strip()]
config, messages, seconds, backlog, repeats = sys.argv[3:8]
repeats = int(repeats)

def num(key):
    v = res.get(key, "")
    try: return float(v)
    except ValueError: return float("nan")

def median(prefix):
    vals = [num("%s_%d" % (prefix, r)) for r in range(1, repeats + 1)]
    vals = [v for v in vals if v == v]
    return statistics.median(vals) if vals else float("nan")

cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
print("logsysd benchmarks  (machine: %d cores, %s; %s)" % (os.cpu_count(), cpu,
      subprocess.run(["uname", "-r"], capture_output=True, text=True).stdout.strip()))
print("configuration: %s; upload off; %s build, no sanitizer" % (config, os.environ.get("BENCH_BUILD_TYPE", "Release")))
print("load average: %s at the start, %s at the end (1, 5, 15 minutes)" %
      (res.get("load_start", "?"), res.get("load_end", "?")))
print()
rows = []
def row(measure, value, goal, ok):
    rows.append((measure, value, goal, "-" if ok is None else ("met" if ok else "MISSED")))

for c in (1, 4):
    bare, svc = median("bare_%d_rate" % c), median("svc_%d_rate" % c)
    ratio = svc / bare if bare else float("nan")
    row("intake %d conn: bare framing server" % c, "%.0f msg/s" % bare, "ceiling", None)
    row("intake %d conn: logsysd" % c, "%.0f msg/s" % svc, "", None)
    row("intake %d conn: ratio logsysd/bare" % c, "%.2f" % ratio, ">= %.2f" % intake_goal,
        ratio >= intake_goal)
    # Each repeat's own ratio: on a small shared machine they spread widely, and a median
    # alone would hide that.
    pairs = ["%.2f" % (num("svc_%d_rate_%d" % (c, r)) / num("bare_%d_rate_%d" % (c, r)))
             for r in range(1, repeats + 1) if num("bare_%d_rate_%d" % (c, r)) > 0]
    row("intake %d conn: ratio of each repeat" % c, " ".join(pairs), "", None)
    row("intake %d conn: rows complete after last ACK" % c, "%.0f ms" % median("svc_%d_drain" % c), "", None)
drain = num("flood_drain_ms")
if not flood_only:
  row("store: 4 conn %ss flood" % seconds, "%.0f msg acked, %.0f msg/s" % (num("flood_acked"), num("flood_rate")), "", None)
  row("store: every message a row after last ACK", "%.0f ms" % drain, "< 1000 ms", 0 <= drain < 1000)
  idle, hwm = num("idle_hwm_kb") / 1024, num("flood_hwm_kb") / 1024
  row("memory: VmHWM idle", "%.1f MB" % idle, "", None)
  row("memory: VmHWM after floods", "%.1f MB (+%.1f)" % (hwm, hwm - idle), "+32 MB max", hwm - idle <= 32)
  row("idle: wake-ups of all threads", "%.0f in %s s (%.2f/s)" % (num("idle_wakeups"), res.get("idle_seconds", "?"), num("idle_wakeups") / max(num("idle_seconds"), 1)), "0 (watchdog 1/min)", None)
  row("peer never reading its ACKs: texts sent", res.get("stall_sent", "?"), "", None)
  row("peer never reading its ACKs: texts read and stored", res.get("stall_rows", "?"), "", None)
  row("peer never reading its ACKs: peak memory added", "%.1f MB" % (num("stall_added_kb") / 1024), "<= 64 MB", num("stall_added_kb") <= 64 * 1024)
  row("backlog: %s pipelined texts, 4 conn" % backlog, "%.0f msg/s in" % num("backlog_rate"), "", None)
  row("backlog: every text a row after last ACK", "%.0f ms" % num("backlog_drain_ms"), "", None)
  row("memory: VmHWM after backlog", "%.1f MB" % (num("backlog_hwm_kb") / 1024), "", None)
  irss, brss = num("idle_rss_kb") / 1024, num("backlog_rss_kb") / 1024
  row("memory: VmRSS idle", "%.1f MB" % irss, "", None)
  row("memory: VmRSS 3 s after drained backlog", "%.1f MB (+%.1f)" % (brss, brss - irss), "+16 MB max", brss - irss <= 16)
  if "trimmed_rss_kb" in res:
      trss = num("trimmed_rss_kb") / 1024
      row("memory: same, after malloc_trim(0) (gdb)", "%.1f MB (+%.1f)" % (trss, trss - irss), "(what a trim gives)", None)
row("rotated databases (limit 10000)", res.get("rotated_files", "?"), "", None)
row("rows stored / records acknowledged", "%s / %s (%s damaged files)" % (res.get("total_rows"), res.get("total_acked"), res.get("damaged_files")), "all", res.get("total_rows") == res.get("total_acked") and res.get("damaged_files") == "0")
row("logsysd exit status after SIGTERM", res.get("service_exit", "?"), "0", res.get("service_exit") == "0")
for prog, name, ns in gb:
    row("%s: %s" % (prog, name), "%s ns/op" % ns if name != "(failed)" else "failed", "", None)

w = [max(len(r[i]) for r in rows + [("measure", "value", "goal", "")]) for i in range(4)]
fmt = "%%-%ds  %%-%ds  %%-%ds  %%s" % (w[0], w[1], w[2])
print(fmt % ("measure", "value", "goal", ""))
print(fmt % ("-" * w[0], "-" * w[1], "-" * w[2], "------"))
for r in rows: print(fmt % r)
EOF
