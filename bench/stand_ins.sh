# Sourced by the bench scripts: a work folder for the run, the processes the program watches, and
# the fake browser launcher; everything started is ended, and the folder removed, at exit.

# Makes `work` (a fresh folder under /tmp named PREFIX.XXXXXX) and `pids`, the process groups to
# end at exit.
#   bench_work PREFIX
bench_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Runs a command in a process group of its own, so that it is removed with its children.
start() { setsid "$@" </dev/null >/dev/null 2>&1 & pids+=($!); disown; }

# A process tree named like LIVE Studio and two processes named like Discord.
start_stand_ins() {
  cp /bin/sh "$work/TikTok LIVE Studio.exe"
  cp /bin/sleep "$work/Discord.exe"
  start "$work/TikTok LIVE Studio.exe" -c "/bin/sleep 100000 & /bin/sleep 100000 & wait"
  start "$work/Discord.exe" 100000
  start "$work/Discord.exe" 100000
}

# work/data for the program's data folder, and work/bin holding a browser launcher that only
# records the panel's address in work/url (tests/fakes/xdg-open).
fake_browser() {
  mkdir -p "$work/bin" "$work/data"
  cp tests/fakes/xdg-open "$work/bin/xdg-open"
}

# Waits up to 10 s for the program to give the panel's address.
wait_for_url() {
  for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
}
