#!/usr/bin/env bash
# A private CUPS daemon for the print tests, the demo and the benchmarks: its own folder,
# configuration, spool, logs and port on 127.0.0.1. The system's CUPS is never touched; clients
# reach the private one through CUPS_SERVER (written to DIR/env).
#
#   scripts/cups-sandbox.sh start DIR
#       Creates DIR, starts cupsd on a free port of 127.0.0.1, waits until it answers and prints
#       CUPS_SERVER=127.0.0.1:PORT (also in DIR/env; the daemon's pid is in DIR/cupsd.pid).
#   scripts/cups-sandbox.sh queue DIR NAME URI [--default] [-o NAME=VALUE ...]
#       Adds a raw queue (bytes go to the device untouched), enabled and accepting jobs.
#       --default makes it the server's default destination; -o options go to lpadmin
#       (for example -o printer-error-policy=abort-job).
#   scripts/cups-sandbox.sh stop DIR [--clean]
#       Stops the daemon (SIGTERM, then SIGKILL after 10 s). DIR stays for inspection unless
#       --clean is given.
#
# Printer URIs for the printer simulator: socket://127.0.0.1:PORT/?waiteof=false&snmp=false
# (the "/" before "?" is needed: CUPS refuses "socket://host:port?..." as a bad device URI).
# Options of CUPS's socket backend:
#   waiteof=false  close as soon as the job is sent, instead of half-closing and waiting (up to
#                  90 s per wait) for the printer to close first;
#   snmp=false     no SNMP queries (UDP 161) to the device before and after each job (this
#                  daemon's snmp.conf turns SNMP off for every backend as well);
#   contimeout=S   give up after S seconds of refused connections (by default the backend keeps
#                  retrying for a week, every 5 s growing to every 30 s) and leave the job to the
#                  queue's printer-error-policy.
# Jobs that cannot be sent follow printer-error-policy, retry-job as in Debian's own cupsd.conf
# (held, tried again later); a queue can choose stop-printer or abort-job with -o.
# Queue names: CUPS takes UTF-8 letters ("Cocina_ñ") but no spaces, tabs, "/", "\", "?", "'",
# "\"" or "#", at most 127 bytes.
#
# Runs as root (cupsd starts its backends as the user "lp"); DIR's parent folders must be
# searchable by that user, which the script checks. CUPS_SANDBOX_SERVERBIN overrides the folder
# of the CUPS programs (backends, filters), /usr/lib/cups by default.
set -euo pipefail

die() {
  echo "cups-sandbox: $*" >&2
  exit 1
}

usage() {
  sed -n '6,15p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# The absolute path of $1 (which may not exist yet).
abspath() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$PWD" "$1" ;;
  esac
}

log_hint() {
  local dir=$1
  echo "cups-sandbox: logs in $dir/log (error_log, cupsd.out)" >&2
  if [ -f "$dir/log/error_log" ]; then
    tail -n 20 "$dir/log/error_log" >&2 || true
  fi
}

running_pid() {
  local dir=$1 pid
  [ -f "$dir/cupsd.pid" ] || return 1
  pid=$(cat "$dir/cupsd.pid")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  printf '%s\n' "$pid"
}

# True when something listens on 127.0.0.1:$1 (or on every address at that port).
port_in_use() {
  ss -Htln "sport = :$1" 2>/dev/null | grep -q .
}

serverbin() {
  if [ -n "${CUPS_SANDBOX_SERVERBIN:-}" ]; then
    printf '%s\n' "$CUPS_SANDBOX_SERVERBIN"
  elif [ -d /usr/lib/cups/backend ]; then
    printf '%s\n' /usr/lib/cups
  else
    printf '%s\n' /usr/libexec/cups
  fi
}

write_config() {
  local dir=$1 port=$2 bin=$3
  cat >"$dir/conf/cups-files.conf" <<EOF
# Written by scripts/cups-sandbox.sh: every folder and log of this daemon lives in $dir.
ServerRoot $dir/conf
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ServerBin $bin
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
LogFilePerm 0644
User lp
Group lp
SystemGroup root
Printcap $dir/state/printcap
CreateSelfSignedCerts no
# No file: device URIs here (a test printing into a file would write as root).
FileDevice No
EOF
  cat >"$dir/conf/cupsd.conf" <<EOF
# Written by scripts/cups-sandbox.sh: loopback only, nothing announced, no authentication.
LogLevel ${CUPS_SANDBOX_LOGLEVEL:-info}
MaxLogSize 0
Listen 127.0.0.1:$port
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
# The daemon runs for the test or the demo that started it, never exits on its own.
IdleExitTimeout 0
# Jobs stay listed after they finish, with their names, for lpstat in tests.
PreserveJobHistory Yes
PreserveJobFiles No
MaxJobs 0
# As the system's daemon on Debian is set up (its cupsd.conf), so jobs fail the same way here.
ErrorPolicy retry-job
DefaultAuthType None
<Location />
  Order deny,allow
  Deny from all
  Allow from 127.0.0.1
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  # Anyone on loopback may print and administer: this daemon only exists for the tests.
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
  # SNMP stays off for every backend, not only for URIs that say snmp=false: an empty
  # community disables it.
  printf 'Community\n' >"$dir/conf/snmp.conf"
}

cmd_start() {
  [ $# -eq 1 ] || usage
  local dir
  dir=$(abspath "$1")
  [ "$(id -u)" -eq 0 ] || die "start needs root (cupsd runs its backends as lp)"
  local cupsd
  cupsd=$(command -v cupsd || true)
  [ -n "$cupsd" ] || cupsd=/usr/sbin/cupsd
  [ -x "$cupsd" ] || die "cupsd is not installed (Debian package cups-daemon)"
  command -v lpstat >/dev/null || die "lpstat is not installed (Debian package cups-client)"
  local bin
  bin=$(serverbin)
  [ -x "$bin/backend/socket" ] ||
    echo "cups-sandbox: warning: no socket backend in $bin/backend (Debian package cups); socket:// queues will not print" >&2
  local pid
  if pid=$(running_pid "$dir"); then
    die "a sandbox daemon already runs for $dir (pid $pid)"
  fi

  mkdir -p "$dir"/{conf/ppd,conf/ssl,spool/tmp,cache,state,log}
  # The backends run as lp: they need to pass through DIR to reach the spool and the temporary
  # folder (cupsd itself sets the modes of those two).
  chmod 0755 "$dir" "$dir/log"
  if ! runuser -u lp -- test -x "$dir/spool" 2>/dev/null; then
    die "$dir is not reachable by the user lp (a parent folder without search permission?); pick a folder under /tmp or make its parents searchable (chmod o+x)"
  fi
  rm -f "$dir/env" "$dir/cupsd.pid"

  local attempt port
  for attempt in 1 2 3 4 5; do
    port=""
    local tries
    for tries in $(seq 1 50); do
      local candidate=$((20000 + RANDOM % 40000))
      if ! port_in_use "$candidate"; then
        port=$candidate
        break
      fi
    done
    [ -n "$port" ] || die "no free port found on 127.0.0.1"
    write_config "$dir" "$port" "$bin"
    : >"$dir/log/error_log"
    # Own session, no terminal and no inherited output: the daemon must not hold the caller's
    # pipes open (a test reading this script's output would never see its end).
    setsid "$cupsd" -f -c "$dir/conf/cupsd.conf" -s "$dir/conf/cups-files.conf" \
      </dev/null >>"$dir/log/cupsd.out" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/cupsd.pid"

    # Up to 10 s for the scheduler to answer on its port.
    local ready=0 i
    for i in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then
        break
      fi
      if grep -q "Unable to open listen socket\|Unable to bind" "$dir/log/error_log" 2>/dev/null; then
        break
      fi
      if lpstat -h "127.0.0.1:$port" -r 2>/dev/null | grep -q "is running"; then
        ready=1
        break
      fi
      sleep 0.1
    done
    if [ $ready -eq 1 ]; then
      printf 'CUPS_SERVER=127.0.0.1:%s\n' "$port" >"$dir/env"
      printf 'CUPS_SERVER=127.0.0.1:%s\n' "$port"
      return 0
    fi
    # Lost the port to someone else between the check and the bind: try another one.
    if grep -q "Unable to open listen socket\|Unable to bind" "$dir/log/error_log" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      rm -f "$dir/cupsd.pid"
      continue
    fi
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$dir/cupsd.pid"
    log_hint "$dir"
    die "cupsd did not start"
  done
  log_hint "$dir"
  die "cupsd could not listen on a free port"
}

load_env() {
  local dir=$1
  [ -f "$dir/env" ] || die "no sandbox in $dir (run: $0 start $dir)"
  local line
  line=$(grep '^CUPS_SERVER=' "$dir/env")
  CUPS_SERVER=${line#CUPS_SERVER=}
  export CUPS_SERVER
}

cmd_queue() {
  [ $# -ge 3 ] || usage
  local dir name uri
  dir=$(abspath "$1")
  name=$2
  uri=$3
  shift 3
  local default=0 opts=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --default) default=1 ;;
      -o)
        [ $# -ge 2 ] || usage
        opts+=(-o "$2")
        shift
        ;;
      *) usage ;;
    esac
    shift
  done
  load_env "$dir"
  local scheme bin
  scheme=${uri%%:*}
  bin=$(sed -n 's/^ServerBin //p' "$dir/conf/cups-files.conf")
  if [ "$scheme" != "file" ] && [ ! -x "$bin/backend/$scheme" ]; then
    die "no $scheme backend in $bin/backend (the socket backend comes with Debian's package cups)"
  fi
  # CUPS 2.4 warns that raw queues are deprecated on every lpadmin -m raw; they still work and
  # are exactly what a receipt printer needs (the agent sends finished ESC/POS bytes).
  local out status=0
  out=$(lpadmin -h "$CUPS_SERVER" -p "$name" -E -v "$uri" -m raw ${opts[@]+"${opts[@]}"} 2>&1) || status=$?
  out=$(printf '%s\n' "$out" | grep -v -i 'raw queues are deprecated\|printer drivers are deprecated' || true)
  if [ $status -ne 0 ]; then
    [ -z "$out" ] || echo "$out" >&2
    log_hint "$dir"
    die "lpadmin $name failed"
  fi
  [ -z "$out" ] || echo "$out" >&2
  if [ $default -eq 1 ]; then
    lpadmin -h "$CUPS_SERVER" -d "$name" || die "lpadmin -d $name failed"
  fi
}

cmd_stop() {
  [ $# -ge 1 ] || usage
  local dir clean=0
  dir=$(abspath "$1")
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --clean) clean=1 ;;
      *) usage ;;
    esac
    shift
  done
  local pid
  if pid=$(running_pid "$dir"); then
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "cups-sandbox: cupsd $pid did not stop in 10 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$dir/cupsd.pid"
  if [ $clean -eq 1 ]; then
    rm -rf "$dir"
  fi
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
  start) cmd_start "$@" ;;
  queue) cmd_queue "$@" ;;
  stop) cmd_stop "$@" ;;
  *) usage ;;
esac
