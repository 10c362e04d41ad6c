# shellcheck shell=bash
# Pieces the scripts share. Source it, do not run it:
#   source "$root/scripts/lib.sh"
# The functions that start a process set a global with its pid (xvfb_pid, sim_pid), so that the
# caller's cleanup can stop it with kolm_stop. Call them in the script's own shell, not in $(...).

kolm_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# kolm_as_root <command...>: runs the command as root, through sudo unless already root.
kolm_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# kolm_configure <build-dir> [cmake options...]: configures a build tree of the project, with
# Ninja when it is installed and the tree is new. CMake's own output is dropped.
kolm_configure() {
  local dir="$1"; shift
  local generator=()
  if command -v ninja >/dev/null && [ ! -f "$dir/CMakeCache.txt" ]; then
    generator=(-G Ninja)
  fi
  cmake -S "$kolm_root" -B "$dir" "${generator[@]}" "$@" >/dev/null
}

# kolm_build <build-dir> [targets...]: builds those targets of a configured tree, or all of it.
kolm_build() {
  local dir="$1"; shift
  local targets=() t
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
}

# kolm_stop <pid>...: stops those background processes of this shell and waits for them.
# Empty pids and processes already gone are ignored.
kolm_stop() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# kolm_start_xvfb <width>x<height>x<depth> <work-dir>: starts a private Xvfb on a display number
# nobody else uses, exports DISPLAY for it and sets xvfb_pid. Its log is <work-dir>/xvfb.log;
# if the server does not answer, the log is shown and the function fails.
kolm_start_xvfb() {
  local size="$1" work="$2" _
  # Xvfb picks the display number and writes it to fd 3.
  Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  # shellcheck disable=SC2034 # the caller's cleanup stops it
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  DISPLAY=":$(cat "$work/display")"
  export DISPLAY
  # On this X server, whatever the caller chose (scripts/test runs everything else offscreen).
  export QT_QPA_PLATFORM=xcb
  if ! xdpyinfo >/dev/null 2>&1; then
    cat "$work/xvfb.log" >&2
    echo "Xvfb did not start" >&2
    return 1
  fi
}

# kolm_start_kolmsim <program> <log> [kolmsim options...]: starts kolmsim in the background, its
# output to <log>, sets sim_pid and waits up to 10 s for its "listening on" line. If kolmsim
# exits before it listens, or has not listened within the 10 s, it is stopped, its log is shown,
# sim_pid is cleared and the function fails.
kolm_start_kolmsim() {
  local program="$1" log="$2" _; shift 2
  "$program" "$@" >"$log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$log" && return 0
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      sim_pid=""
      cat "$log" >&2
      return 1
    fi
    sleep 0.1
  done
  # Still running but never listening: the caller must not go on as if it were.
  kolm_stop "$sim_pid"
  sim_pid=""
  cat "$log" >&2
  echo "kolmsim did not say it was listening within 10 s" >&2
  return 1
}

# kolm_wait_window <name>: waits up to 20 s for a visible window of class <name> (a program's
# own top-level window has the program's name as its class) and prints its id.
kolm_wait_window() {
  timeout 20 xdotool search --sync --onlyvisible --class "^$1\$" | head -n 1
  [ "${PIPESTATUS[0]}" -eq 0 ]
}
