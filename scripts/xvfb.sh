# Sourced by the test harness and the demo, for a private X display and for the wait on a
# process that announces itself by writing a file:
#
#   start_xvfb <scratch folder> <screen geometry, e.g. 1280x1024x24>
#
# Starts Xvfb on a display number the server chooses itself (so that several may run side by
# side), sets `xvfb` to its process id and exports DISPLAY. Fails, with the server's own log on
# standard error, when the server does not come up within ten seconds. The server never resets:
# by default it starts over whenever its last client leaves, and a client that connects meanwhile
# (a program started just after a short-lived xwininfo) is refused the display.
#
#   wait_for_file <file> <process id>
#
# Succeeds once the file is not empty; fails when the process ends first or ten seconds pass.
wait_for_file() {
  local file=$1 process=$2
  for _ in $(seq 100); do
    if [ -s "$file" ]; then break; fi
    if ! kill -0 "$process" 2>/dev/null; then break; fi
    sleep 0.1
  done
  [ -s "$file" ]
}

start_xvfb() {
  local scratch=$1 geometry=$2
  Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp -noreset 3>"$scratch/display" \
    >"$scratch/xvfb.log" 2>&1 &
  xvfb=$!
  if ! wait_for_file "$scratch/display" "$xvfb"; then
    echo "Xvfb did not start" >&2
    cat "$scratch/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$scratch/display")"
}
