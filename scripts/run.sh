#!/usr/bin/env bash
# Installs what is missing, builds, lays out the application tree and starts
# the agent on its default configuration. Extra arguments go to the agent
# (the first one is the launch command).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" normal
exe="$root/build/app/KavlinRemote.app/Contents/MacOS/KavlinRemote"
echo "starting $exe (log under ~/Kavlinremote/)"
exec "$exe" "$@"
