#!/usr/bin/env bash
# Installs the Python package into a fresh virtual environment without
# network access, as the README says, and runs the README's Python example
# on a media file with the built library.
#   check_python_install.sh PYTHON SOURCE_DIR LIBRARY MEDIA_FILE
set -euo pipefail
python=$1 source=$2 library=$3 media=$4
work=$(mktemp -d)
window_pid=""
cleanup() {
    if [ -n "$window_pid" ]; then kill "$window_pid" 2>/dev/null || true; wait "$window_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
"$python" -m venv --system-site-packages "$work/venv"
# A copy of the package folder: the build leaves nothing in the checkout.
cp -r "$source/python" "$work/python"
PIP_NO_INDEX=1 "$work/venv/bin/pip" install -q --no-build-isolation --no-index "$work/python"
awk '/^```python$/ {on=1; next} /^```$/ {on=0} on' "$source/README.md" > "$work/count.py"
test -s "$work/count.py"

# A window to play into, kept open by a helper while the example runs.
mkfifo "$work/window"
(cd "$source/python/tests" && exec "$python" -c '
import sys; from conftest import XWindow
w = XWindow(); print(hex(w.id), flush=True); import signal; signal.pause()' > "$work/window" < /dev/null) &
window_pid=$!
read -r window < "$work/window"

# From another folder, so that the installed package is the one imported.
cd "$work"
out=$(QUORVEL_LIBRARY="$library" timeout 120 "$work/venv/bin/python" count.py "$media" "$window")
echo "$out"
"$work/venv/bin/python" -c 'import quorvel, sys; sys.exit(0 if "/venv/" in quorvel.__file__ else 1)'
count=${out%% *}
[ "$count" -ge 10 ]
