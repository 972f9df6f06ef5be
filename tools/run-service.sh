#!/usr/bin/env bash
# Starts the service from the assembled bundle tree in the foreground (./dev run).
set -euo pipefail
build=${1:?build directory}
bundle="$build/Quendrix.app"
exe="$bundle/Contents/MacOS/service"
[ -x "$exe" ] || { echo "run: $exe is missing; build first" >&2; exit 1; }

home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
name=Quendrix
echo "Bundle:        $bundle"
echo "Socket:        /tmp/$name-service/ipc_service (pid file beside it)"
echo "Configuration: $home/Library/Preferences/com.dravonk.$name/${name}.toml and ${name}2.toml"
echo "Log:           $home/Library/Logs/$name/service/service_rCURRENT.log"
if [ "$(id -u)" -ne 0 ]; then
  echo
  echo "Not running as root: the service runs as $(id -un). It accepts only peers of its own"
  echo "user id or the console owner, and its socket directory is owned by you, not root."
fi
echo "Stop it with Ctrl-C."
echo
cd "$bundle/Contents/MacOS"
exec "$exe"
