# Sourced by the scripts that need an X server. start_private_xvfb GEOMETRY:
# when DISPLAY is unset, starts Xvfb on a display number the server picks
# itself (scripts started side by side must not share one: the first to end
# would take the others' server down with it), exports DISPLAY, and stops the
# server when the script exits. xvfb_pid is set when a server was started.
xvfb_pid=""

stop_private_xvfb() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
}

start_private_xvfb() {
    if [ -n "${DISPLAY:-}" ]; then return 0; fi
    local number_file number=""
    number_file=$(mktemp)
    # Xvfb writes the number to descriptor 3 once it accepts connections.
    # -noreset: the server would reset whenever its last client leaves, and a
    # test connecting during that reset would find no display.
    Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp -noreset +bs 3>"$number_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    trap stop_private_xvfb EXIT
    for _ in $(seq 1 200); do
        number=$(head -n 1 "$number_file")
        if [ -n "$number" ]; then break; fi
        sleep 0.05
    done
    rm -f "$number_file"
    if [ -z "$number" ]; then
        echo "Xvfb did not start" >&2
        exit 1
    fi
    export DISPLAY=":$number"
}
