# Shared by the HTTP benchmarks (bench/http/run, bench/hlsserver/run): wrk and the
# open-loop client with their outputs checked whole, nginx with as many workers as the
# engine's server has threads serving (one event loop), and the serving processes' CPU
# and memory. Expects $build, $tmp and the array pids of the sourcing script. The cores
# the servers and clients are pinned to can be moved by SERVER_CORE, NGINX_CORE and
# CLIENT_CORES (see below).

source bench/rounds.sh

threads=2
connections=64

# With four cores or more each server runs on a core of its own and the clients share
# the rest: the latency tail then shows the servers, not the scheduling noise of the
# machine. By default the server runs on core 1, nginx on core 2 and the clients on
# cores 3 to the last; SERVER_CORE, NGINX_CORE and CLIENT_CORES (a list as taskset
# takes it, e.g. 8-14 or 8,10-12) move them, e.g. off cores that other work holds:
#   SERVER_CORE=6 NGINX_CORE=7 CLIENT_CORES=8-14 bench/rtmp/run
# client_core_count is the number of cores the clients get (that of the machine when
# nothing is pinned).
if [ "$(nproc)" -ge 4 ] || [ -n "${SERVER_CORE:-}${NGINX_CORE:-}${CLIENT_CORES:-}" ]; then
  server_cpu=(taskset -c "${SERVER_CORE:-1}")
  nginx_cpu=(taskset -c "${NGINX_CORE:-2}")
  client_cpu=(taskset -c "${CLIENT_CORES:-3-$(($(nproc) - 1))}")
  client_core_count=$("${client_cpu[@]}" nproc)
else
  server_cpu=()
  nginx_cpu=()
  client_cpu=()
  client_core_count=$(nproc)
fi

# Fails the benchmark: a figure from answers that were not all 2xx means nothing.
fail() {
  echo "benchmark failed: $*" >&2
  exit 1
}

wait_answering() {
  for _ in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1")" = 200 ] && return 0
    sleep 0.05
  done
  fail "no answer from $1"
}

# Requests per second of wrk on a URL; any non-2xx answer or socket error fails.
wrk_rps() {
  local out
  out=$("${client_cpu[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" "$1")
  if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
    fail "wrk on $1: $(grep -e 'Non-2xx' -e 'Socket errors' <<<"$out" | tr '\n' ' ')"
  fi
  awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out"
}

# Runs bench_httpload with its arguments; fails unless every request got a 2xx answer.
# Prints its line.
httpload() {
  local out
  out=$("${client_cpu[@]}" "$build/bin/bench_httpload" "$@")
  grep -q ' non2xx=0 errors=0 unanswered=0 ' <<<"$out" || fail "bench_httpload $*: $out"
  echo "$out"
}

# The value of key=value in a line.
field() {
  sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" <<<"$2"
}

# An awk program's figure from a /proc file of each process, added up: FILE PROGRAM PID...
sum_proc() {
  local file=$1 program=$2 pid sum=0
  shift 2
  for pid in "$@"; do
    sum=$((sum + $(awk "$program" "/proc/$pid/$file")))
  done
  echo "$sum"
}

# CPU time (user and system, in clock ticks) some processes have used.
cpu_ticks() {
  sum_proc stat '{ print $14 + $15 }' "$@"
}

# The CPU share (%) of some processes since start_usage, which set usage_from.
start_usage() {
  usage_from="$(cpu_ticks "$@") $(date +%s%N)"
}
usage_pct() {
  local ticks=${usage_from% *} started=${usage_from#* }
  echo $((($(cpu_ticks "$@") - ticks) * 100 * 1000000000 / $(getconf CLK_TCK) / ($(date +%s%N) - started)))
}

# The peak resident memory (KiB) of some processes over their lives, added up.
peak_rss_kb() {
  sum_proc status '/^VmHWM:/ { print $2 }' "$@"
}

# The processes of the nginx started last (its master and workers), once its workers run.
nginx_processes() {
  local master=${pids[-1]} workers
  for _ in $(seq 100); do
    workers=$(pgrep -P "$master" | tr '\n' ' ')
    [ -z "$workers" ] || { echo "$master $workers"; return; }
    sleep 0.05
  done
  fail "nginx started no worker"
}

# Starts nginx with nginx_workers (1) workers on the http block given, with the
# main-context lines given second (modules, other blocks) and up to $nginx_connections
# (4096) connections; false when there is no nginx and it cannot be installed.
start_nginx() {
  if ! command -v nginx >/dev/null && [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx >/dev/null 2>&1 || true
  fi
  command -v nginx >/dev/null || return 1
  cat >"$tmp/nginx.conf" <<CONF
${2:-}
worker_processes ${nginx_workers:-1};
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections ${nginx_connections:-4096}; }
http {
  access_log off;
  keepalive_requests 100000000;
  $1
}
CONF
  # nginx workers drop root: they must be able to read the files.
  chmod -R a+rX "$tmp"
  "${nginx_cpu[@]}" nginx -p "$tmp" -c "$tmp/nginx.conf" &
  pids+=($!)
}
