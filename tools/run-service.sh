#!/usr/bin/env bash
# Starts the service from the assembled bundle tree (./dev run) and keeps it in
# the foreground. The banner is printed once the service listens on its socket;
# when the service ends before that, the reason is taken from its log and the
# script exits non-zero. Ctrl-C stops the service.
set -euo pipefail
build=${1:?build directory}
bundle="$(cd "$build" && pwd)/Quendrix.app"
exe="$bundle/Contents/MacOS/service"
[ -x "$exe" ] || { echo "run: $exe is missing; build first" >&2; exit 1; }

home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
name=Quendrix
socket=/tmp/$name-service/ipc_service
log=$home/Library/Logs/$name/service/service_rCURRENT.log
# A start continues the log file: only what this run adds is looked at.
offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
new_log() { tail -c +"$((offset + 1))" "$log" 2>/dev/null || true; }

cd "$bundle/Contents/MacOS"
"$exe" &
pid=$!
stopping=0
trap 'stopping=1; kill -TERM "$pid" 2>/dev/null || true' INT TERM

# Listening: the socket exists and the pid file names this process (the pid file
# is only a convenience of the service, so its start record counts as well).
until [ -S "$socket" ] && { [ "$(cat "$socket.pid" 2>/dev/null)" = "$pid" ] ||
                              new_log | grep -q "Started protected ipc service server"; }; do
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    [ "$stopping" = 1 ] && exit 0
    echo "run: the service ended before it was ready (exit status $status). Its log says:" >&2
    if ! new_log | grep -E '\] ERROR ' >&2; then
      echo "  nothing; see $log" >&2
    fi
    exit 1
  fi
  sleep 0.05
done

echo "Bundle:        $bundle"
echo "Socket:        $socket (pid file beside it)"
echo "Configuration: $home/Library/Preferences/com.dravonk.$name/${name}.toml and ${name}2.toml"
echo "               (the first written at start, the second on the first push)"
echo "Log:           $log"
if [ "$(id -u)" -ne 0 ]; then
  echo
  echo "Not running as root: the service runs as $(id -un). It accepts only peers of its own"
  echo "user id or the console owner, and its socket directory is owned by you, not root."
fi
echo "Service pid $pid. Stop it with Ctrl-C."
echo

status=0
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" && status=0 || status=$?
done
# Stopped by Ctrl-C: a normal end.
if [ "$stopping" = 1 ]; then exit 0; fi
echo "run: the service ended (exit status $status); see $log" >&2
exit "$status"
