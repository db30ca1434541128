#!/usr/bin/env bash
# The Windows agent's print path under Wine, to the printer's last byte, beside the floor of the
# spooler's API alone: POST /print to the agent's loopback port, through its spool and
# OpenPrinterW … WritePrinter … EndDocPrinter, Wine's spooler, a private CUPS raw queue and the
# printer simulator, against bench/wine/winspool_raw.cpp sending the same bytes through the same
# calls with nothing around them. Also counts the programs the agent starts for those jobs
# (none: raw jobs go through the spooler's API, not PowerShell).
# Prints table rows shaped like scripts/bench.sh's table (metric, agent, baseline, ratio, goal).
#   scripts/wine-bench.sh [windows build dir] [linux build dir]
# WINE_BENCH_SAMPLES (default 15) prints per side are measured, after one unmeasured print each.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(dirname "$here")
win=$(realpath "${1:-build/windows}")
lin=$(realpath "${2:-build/dev}")
samples=${WINE_BENCH_SAMPLES:-15}
agent="$win/tarvo-edge-agent.exe"
server="$lin/tools/devserver/tarvo-devserver"
sim="$lin/tools/printersim/tarvo-printersim"
sandbox="$here/cups-sandbox.sh"
floor_src="$root/bench/wine/winspool_raw.cpp"
floor="$win/bench/winspool_raw.exe"
[ -e "$agent" ] || { echo "wine-bench: $agent is missing (make windows first)" >&2; exit 1; }
# The recording stand-ins come with the Windows test tree (make wintest); without them the
# programs started are counted from process samples alone.
standins=""
[ -e "$win/standins/powershell.exe" ] && standins="$win/standins"
for f in "$server" "$sim"; do
  [ -x "$f" ] || { echo "wine-bench: $f is missing (build the Linux tools: make build)" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "wine-bench: wine is not installed (scripts/bootstrap.sh)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "wine-bench: python3 is missing" >&2; exit 1; }

# The floor program, compiled straight with MinGW-w64 when missing or older than its source
# (one file: no CMake tree needed).
if [ ! -x "$floor" ] || [ "$floor_src" -nt "$floor" ]; then
  cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
  [ -n "$cxx" ] || { echo "wine-bench: x86_64-w64-mingw32-g++ is missing (scripts/bootstrap.sh)" >&2; exit 1; }
  mkdir -p "$win/bench"
  "$cxx" -std=c++2b -municode -static -O2 -Wall -Wextra -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE \
    "$floor_src" -o "$floor.tmp" -lwinspool
  mv -f "$floor.tmp" "$floor"
fi

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="$win/wineprefix"
# A disk folder of the build tree, as the Linux benchmarks use (the agent's spool syncs its
# files; a tmpfs would make that free). A run that was killed leaves its folder and maybe its
# cupsd: both go first.
tmp="$win/bench-tmp"
if [ -d "$tmp" ]; then
  find "$tmp" -path '*/cups/cupsd.pid' | while read -r pidfile; do
    bash "$sandbox" stop "$(dirname "$pidfile")" >/dev/null 2>&1 || true
  done
  rm -rf "$tmp"
fi
mkdir -p "$tmp"
work=$(mktemp -d "$tmp/wine.XXXXXX")
# CUPS runs its backends as the user lp, which reads the spooled jobs under this folder.
chmod 0755 "$tmp" "$work"
server_pid=""
agent_pid=""
sim_pid=""
watch_pid=""
cleanup() {
  [ -n "$watch_pid" ] && kill -TERM "$watch_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  [ -d "$work/cups" ] && bash "$sandbox" stop "$work/cups" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "wine-bench: FAILED: $*" >&2
  for f in "$work"/*.log; do [ -s "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
  [ -f "$work/cups/log/error_log" ] && { echo "--- cups error_log" >&2; tail -n 20 "$work/cups/log/error_log" >&2; }
  exit 1
}
wait_for() {  # wait_for <what> <command...>: up to 30 s
  local what=$1; shift
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
free_port() {
  python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'
}

# The printer simulator behind a raw queue of a private cupsd; Wine's spooler reaches that
# daemon through CUPS_SERVER.
jobs="$work/jobs"
"$sim" --port-file "$work/sim.port" --dir "$jobs" >"$work/sim.log" 2>&1 &
sim_pid=$!
wait_for "the printer simulator" test -s "$work/sim.port"
eval "$(bash "$sandbox" start "$work/cups" 2>"$work/cups-start.log")" || fail "cups-sandbox.sh start"
export CUPS_SERVER
bash "$sandbox" queue "$work/cups" Caja "socket://127.0.0.1:$(cat "$work/sim.port")/?waiteof=false&snmp=false" \
  --default >/dev/null 2>"$work/cups-queue.log" || fail "cups-sandbox.sh queue"

# Starts Wine's session if none runs, and shows the queue is there for Wine.
listing=$(wine "$agent" printers 2>"$work/printers.log" | tr -d '\r') || fail "printers"
echo "$listing" | grep -qx '\* Caja' || fail "Wine's spooler does not list Caja as the default: $listing"

# About 1 KB of receipt-like text, a line at a time, ending in a newline.
text="$work/ticket.txt"
python3 - "$text" <<'EOF'
import sys
line = "2 x Cafe con leche        3,00\n"
t = ""
while len(t) + len(line) <= 1024:
    t += line
open(sys.argv[1], "w").write(t)
EOF

# ---- the agent: POST /print to the job file at the printer ----
"$server" -port-file "$work/server.port" -printer Caja >"$work/server.log" 2>&1 &
server_pid=$!
wait_for "the development server" test -s "$work/server.port"
api=$(free_port)
calls="$work/calls"
mkdir -p "$calls"
# The recording stand-ins (PowerShell among them) first on the agent's PATH: each start of one
# leaves a call-N.txt in $calls. The folder's name also marks this run's processes for the
# watcher below.
if [ -n "$standins" ]; then
  WINEPATH=$(winepath -w "$standins")
  export WINEPATH
fi
TARVO_STANDIN_DIR=$(winepath -w "$calls")
TARVO_EDGE_AGENT_CONFIG=$(winepath -w "$work/config.json")
export TARVO_STANDIN_DIR TARVO_EDGE_AGENT_CONFIG
printf '{"port_local": %d, "printer": "Caja", "auto_update": false}' "$api" >"$work/config.json"
wine "$agent" login --server "http://127.0.0.1:$(cat "$work/server.port")" --email tecnico@tarvo.dev \
  --password demo1234 >"$work/login.log" 2>&1 || fail "login"
wine "$agent" run >"$work/agent.log" 2>&1 &
agent_pid=$!
wait_for "the agent's hello" grep -q "hello from" "$work/server.log"
wait_for "the agent's loopback API" curl -sf "http://127.0.0.1:$api/health"

# Programs started while the jobs print: a watcher lists every process of Wine (or started by
# one) that carries this run's stand-in folder in its environment (anything the agent starts
# inherits it), sampled every 50 ms (a Wine program takes longer than that to start), besides
# the stand-ins' own records. It stops by itself after 10 minutes at the latest.
python3 - "$TARVO_STANDIN_DIR" "$work/watch.out" "$work/watch.stop" <<'EOF' &
import os, sys, time
marker = ("TARVO_STANDIN_DIR=" + sys.argv[1]).encode()
def is_wine(pid):
    try:
        name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return False
    return name.startswith("wine") and not name.startswith("wineserver")
def carriers():
    found = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{p}/stat", "rb") as f:
                ppid = int(f.read().rsplit(b")", 1)[1].split()[1])
            if not (is_wine(p) or is_wine(ppid)):
                continue
            with open(f"/proc/{p}/cmdline", "rb") as f:
                found[int(p)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, ValueError, IndexError):
            pass
    return found
before = carriers()
seen = {}
with open(sys.argv[2] + ".ready", "w") as f:
    f.write("%d\n" % len(before))
deadline = time.monotonic() + 600
while not os.path.exists(sys.argv[3]) and time.monotonic() < deadline:
    for pid, cmd in carriers().items():
        if pid not in before:
            seen[pid] = cmd
    time.sleep(0.05)
with open(sys.argv[2], "w") as f:
    f.write("%d %d\n" % (len(before), len(seen)))
    for pid, cmd in seen.items():
        f.write("%d %s\n" % (pid, cmd))
EOF
watch_pid=$!
wait_for "the process watcher" test -s "$work/watch.out.ready"

# One unmeasured print, then the samples: each from just before the POST to the job file's
# appearance, polled every 2 ms; every job must hold exactly the text. A pause of random length
# (up to 2 s) before each post keeps the posts from falling in step with the agent's periodic
# work, as a till's posts would.
python3 - "$api" "$text" "$jobs" "$samples" >"$work/agent.us" 2>"$work/post.log" <<'EOF' || fail "POST /print"
import http.client, json, os, random, sys, time
api, text_file, jobs, samples = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
text = open(text_file, "rb").read()
body = json.dumps({"text": text.decode(), "printer": "Caja"}).encode()
def next_job():
    n = 1
    while os.path.exists(os.path.join(jobs, "job-%06d.bin" % n)):
        n += 1
    return n
n = next_job()
pauses = random.Random(7)
for i in range(samples + 1):
    time.sleep(pauses.uniform(0, 2))
    path = os.path.join(jobs, "job-%06d.bin" % n)
    c = http.client.HTTPConnection("127.0.0.1", api, timeout=10)
    c.connect()
    t0 = time.perf_counter()
    c.request("POST", "/print", body, {"X-Tarvo-Edge": "1", "Content-Type": "application/json"})
    r = c.getresponse()
    answer = r.read().decode(errors="replace")
    if r.status != 202 or '"queued":true' not in answer:
        sys.exit("POST /print answered %d: %s" % (r.status, answer.strip()))
    deadline = t0 + 15
    while not os.path.exists(path):
        if time.perf_counter() > deadline:
            sys.exit("job %d did not reach the printer within 15 s" % n)
        time.sleep(0.002)
    t = time.perf_counter() - t0
    c.close()
    got = open(path, "rb").read()
    if got != text:
        sys.exit("job %d holds %d bytes, not the %d of the text" % (n, len(got), len(text)))
    if i > 0:
        print("%.0f" % (t * 1e6))
    n += 1
EOF
touch "$work/watch.stop"
wait "$watch_pid" || true
watch_pid=""
read -r _ wine_started <"$work/watch.out" || fail "the process watcher wrote nothing"
started=$(find "$calls" -name 'call-*.txt' | wc -l)
if [ "$started" -gt 0 ] || [ "$wine_started" -gt 0 ]; then
  echo "wine-bench: programs started during the agent's jobs:" >&2
  tail -n +2 "$work/watch.out" >&2
  for f in "$calls"/call-*.txt; do [ -e "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
fi

kill -INT "$agent_pid"
for _ in $(seq 150); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

# ---- the floor: the spooler's API alone, the same bytes, one Wine start for every job ----
wine "$floor" Caja "$(winepath -w "$jobs")" "$(winepath -w "$text")" $((samples + 1)) \
  >"$work/floor.out" 2>"$work/floor.log" || fail "winspool_raw"
tr -d '\r' <"$work/floor.out" | sed -n 's/^job [0-9]*: \([0-9]*\) us$/\1/p' | tail -n +2 >"$work/floor.us"

# ---- the rows ----
echo "Figures under Wine are only indicative: Wine's spooler, CUPS, the simulator and the agent share this machine's cores, and Wine is not Windows."
python3 - "$work/agent.us" "$work/floor.us" "$started" "$wine_started" "$samples" "$(stat -c %s "$text")" \
  "${standins:+yes}" <<'EOF'
import sys
def load(p):
    return [float(l) for l in open(p) if l.strip()]
agent, floor = load(sys.argv[1]), load(sys.argv[2])
started, watched, samples, text_bytes = (int(a) for a in sys.argv[3:7])
def pct(v, q):
    v = sorted(v)
    return v[min(int(q * (len(v) - 1) + 0.5), len(v) - 1)]
goal, goal_text = 3, "≤ 3× bare (after the spool wakes on enqueue)"
rows = []
for name, q in (("p50", 0.5), ("p99", 0.99)):
    r = ["POST /print → last byte at the printer %s (Wine)" % name, "", "", "", goal_text, ""]
    r[1] = "%.2f ms" % (pct(agent, q) / 1000) if agent else "n/a (no figure)"
    r[2] = "bare winspool %.2f ms" % (pct(floor, q) / 1000) if floor else "n/a (no figure)"
    if agent and floor:
        ratio = pct(agent, q) / pct(floor, q)
        r[3] = "%.2f×" % ratio
        r[4] = goal_text
        r[5] = "ok" if ratio <= goal else "MISS"
    rows.append(r)
# Whichever witness saw more: the stand-ins' records or the process samples.
count = max(started, watched)
rows.append(["  programs started per raw job (Wine)", "%g (%d in %d jobs)" % (count / max(samples, 1), count, samples),
             "", "", "0", "ok" if count == 0 else "MISS"])
table = [["metric", "agent", "baseline", "ratio", "goal", ""]] + rows
w = [max(len(r[i]) for r in table) for i in range(6)]
for k, r in enumerate(table):
    print("  ".join(c.ljust(w[i]) for i, c in enumerate(r)).rstrip())
    if k == 0:
        print("-" * (sum(w) + 2 * 5))
print("%d prints each way after one unmeasured print, of %d bytes of text through Wine's spooler into a "
      "private CUPS raw queue and the printer simulator; the baseline is bench/wine/winspool_raw.cpp "
      "(OpenPrinterW … EndDocPrinter per job, one Wine start for all). Programs the agent started during its "
      "jobs: %s, %d seen in process samples every 50 ms."
      % (samples, text_bytes,
         "%d recorded by the stand-ins (PowerShell first on its PATH)" % started if sys.argv[7]
         else "no stand-ins (make wintest builds them)", watched))
EOF
