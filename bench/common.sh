# Shared by the benchmark scripts (sourced, not run): an Xvfb display with its own session bus,
# a clean environment per run, and the process-tree helpers. Expects $work, $build and the array
# pids (processes to end on exit) to exist.

# A display of its own, with a session bus, in $display.
start_display() {
  Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  display=":$(cat "$work/display")"
  eval "$(DISPLAY="$display" dbus-launch --sh-syntax)"
  pids+=("$DBUS_SESSION_BUS_PID")
}
cache="$work/cache"
mkdir -p "$cache"
bundle_id=$(node -e 'try { console.log(require(process.argv[1]).CFBundleIdentifier || "") } catch { console.log("") }' "$build/bundle/Info.json")

# The clean environment with a home of its own ($1), as a command prefix in CLEAN. (Not a
# function that runs the command: a background function would be a subshell, and $! its pid.)
# The programs' own caches go; the desktop's stay.
clean_env() {
  local home=$1
  mkdir -p "$home/.config" "$home/.local/share"
  rm -rf "${cache:?}/${bundle_id:-app.nimbal.Studio}" "$cache/bench.barewindow" "$cache/webkitgtk" \
    "$cache/chromium"
  CLEAN=(env -i PATH="/usr/local/bin:/usr/bin:/bin" LANG="${LANG:-C.UTF-8}" DISPLAY="$display"
    DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" NO_AT_BRIDGE=1 GDK_BACKEND=x11
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    XDG_CACHE_HOME="$cache")
}
# The tree of a process: itself and all its descendants.
tree() {
  local all=("$1") frontier=("$1") next
  while [ ${#frontier[@]} -gt 0 ]; do
    next=()
    for p in "${frontier[@]}"; do
      for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do all+=("$c"); next+=("$c"); done
    done
    frontier=("${next[@]}")
  done
  echo "${all[@]}"
}
# Proportional set size in kB of a tree, leaving out processes whose command line has $2.
pss() {
  local total=0 kb
  for p in $(tree "$1"); do
    if [ -n "${2:-}" ] && tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null | grep -q -- "$2"; then continue; fi
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
# Stops a process and waits until it and every process of its tree (given) are gone.
stop_tree() { # pid tree...
  local p=$1; shift
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for _ in $(seq 200); do
    local alive=0
    for q in "$@"; do [ -e /proc/"$q" ] && alive=1; done
    [ $alive -eq 0 ] && return 0
    sleep 0.05
  done
  for q in "$@"; do kill -KILL "$q" 2>/dev/null || true; done
}
wait_for() { # file pattern seconds
  for _ in $(seq $(( $3 * 20 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print 0; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# CPU time in clock ticks used so far by the processes given (user and system, all threads).
cpu_ticks() {
  local total=0 t
  for p in "$@"; do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$p"/stat 2>/dev/null || echo 0)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
# A stdin for the host that stays open and silent, so it neither quits nor spins reading: a
# FIFO this script holds open for writing and never writes to. Use as `node host.js <"$quiet_stdin"`.
quiet_stdin="$work/quiet-stdin"
mkfifo "$quiet_stdin"
exec 7<>"$quiet_stdin"
