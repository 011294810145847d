#!/usr/bin/env bash
# Runs logsysd alone on this machine: installs the dependencies, builds the service and its
# library, lays out a local demo installation with a sample configuration, and starts the
# service in the foreground. Ctrl-C (or SIGTERM) stops it cleanly: it drains its queue,
# closes its database and stores its end-of-run times.
#
#   scripts/run-demo.sh [demo folder]      (default: ./logsysd-demo)
#
# Everything the service writes stays inside the demo folder: HOME and the XDG folders
# point there, so no file of your own account is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash scripts/install-deps.sh

build=${LOGSYS_DEMO_BUILD:-$repo/build-demo}
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target logsysd KxQiSvr -j "$(nproc)"

demo=$(realpath -m "${1:-$repo/logsysd-demo}")
# The service finds its configuration four folder levels above its executable.
bin="$demo/app/Contents/MacOS/bin"
modules="$demo/Resources/plugins/KxExperience.bundle/contents/modules"
mkdir -p "$bin" "$modules" "$demo/home/.config" "$demo/home/.local/share" "$demo/run"
chmod 700 "$demo/run"
cp -fP "$build/bin/logsysd" "$build/bin"/libKxQiSvr.so* "$bin/"  # with the versioned name logsysd loads
if [ ! -f "$modules/VoLogSys.cfg" ]; then
  cat > "$modules/VoLogSys.cfg" <<'CFG'
{
  "Log": 1,
  "Debug": 0,
  "MaxCommandCout": 10000,
  "LogKeepTime": 24,
  "Interval": 604800
}
CFG
fi

export HOME="$demo/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_RUNTIME_DIR="$demo/run"
args="demo;product;0;demo"

if command -v ss >/dev/null && ss -ltn | grep -q '127.0.0.1:6868\b\|\*:6868\b\|0.0.0.0:6868\b'; then
  echo "run-demo: port 6868 is already in use; stop the other logsysd first." >&2
  exit 1
fi

cat <<INFO
run-demo: configuration  $modules/VoLogSys.cfg
run-demo: database       $XDG_DATA_HOME/logsysd/demo/product/Logs/Logsdb.db
run-demo: diagnostic log $bin/VoSysLog/Glimra<date>.txt
run-demo: settings       $XDG_CONFIG_HOME/Unknown Organization/logsysd.ini
run-demo: listening on 127.0.0.1:6868; Ctrl-C stops the service cleanly.
INFO
exec "$bin/logsysd" "$args"
