#!/usr/bin/env bash
# End-to-end benchmark: builds Release, starts its own PostgreSQL 15 (default
# durability settings) and nats-server in a temporary folder on free loopback
# ports, seeds 5,000 agents, and measures the service against pgbench running the
# same UPDATE statements on the same server in the same run. Prints a Markdown
# table and writes it, the plot and the raw figures to bench/e2e/results/.
#
#   bench/e2e/run.sh            # about 10 minutes (E2E_ROUNDS=3 rounds of the mix)
#   E2E_PERF=1 bench/e2e/run.sh # also records each service phase with perf
#                               # (bench/e2e/results/perf-<phase>.data)
#   E2E_PERF=stat ...           # counts each thread's syscalls and context switches
#                               # instead (bench/e2e/results/perf-stat-<phase>.txt)
#   E2E_ONLY=burst bench/e2e/run.sh  # only the burst phase, printed (quick A/B of CPU)
#   E2E_ONLY=stop bench/e2e/run.sh   # only the burst-then-SIGTERM phase: every queued report
#                               # applied before the service exits with status 0
#   E2E_ONLY=rate bench/e2e/run.sh   # only idle and the steady rates, printed
#   E2E_AB="bin1 bin2" bench/e2e/run.sh  # the burst alone, with each of these builds of
#                               # nats-api in turn, E2E_ROUNDS times: one line per run
#                               # (E2E_AB_PHASE=mix: the mix instead; E2E_AB_PHASE=rate:
#                               # idle and the steady rates E2E_RATES, pgbench -R beside)
#   E2E_METRICS=1 ...           # the service also serves its metrics endpoint, scraped
#                               # every second while it runs
#   E2E_ONLY=outage bench/e2e/run.sh  # only the outage phase: 2,000 check-ins/s for 20 s,
#                               # PostgreSQL stopped at 5 s and started at 10 s, once with
#                               # each db_wait of E2E_OUTAGE_WAITS (default "60 0")
#
# Debian packages it needs and installs when missing: gnuplot-nox (the plot),
# postgresql-15 (server, pgbench, psql), nats-server, curl.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
# shellcheck source=scripts/local-stack.sh
source "$root/scripts/local-stack.sh"
out="$root/bench/e2e/results"
mkdir -p "$out"

missing=()
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
[ -x /usr/lib/postgresql/15/bin/pgbench ] || missing+=(postgresql-15)
command -v nats-server >/dev/null || missing+=(nats-server)
command -v curl >/dev/null || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
pgbin=/usr/lib/postgresql/15/bin

build="$root/build/g-release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNATSAPI_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target nats-api nats-api-e2e >/dev/null
api="$build/nats-api"
drv="$build/bench/e2e/nats-api-e2e"

work=$(mktemp -d /tmp/nats-api-e2e.XXXXXX)
chmod 755 "$work"
pgdata="$work/pg"
pids=()
api_pid=
cleanup() {
  local rc=$?
  set +e
  # A failed run keeps the service's log.
  [ "$rc" -ne 0 ] && cp "$work/nats-api.log" "$out/" 2>/dev/null
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ -f "$pgdata/postmaster.pid" ]; then
    as_postgres "$pgbin/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # wait_for <seconds> <command...>: bounded poll
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 20))); do "$@" && return 0; sleep 0.05; done
  echo "timed out: $*" >&2; return 1
}
step() { echo "== $*" >&2; }

pg_port=$(free_port)
nats_port=$(free_port)
mon_port=$(free_port)
pg_pass=$(random_secret)
svc_pass=$(random_secret)
nats_key=$(random_secret)

step "PostgreSQL 15 on 127.0.0.1:$pg_port"
mkdir -p "$pgdata" "$work/pgsock" "$work/scripts" "$work/scripts-pipeline"
printf '%s\n' "$pg_pass" > "$work/pgpass"
[ "$(id -u)" -eq 0 ] && chown -R postgres:postgres "$pgdata" "$work/pgsock" "$work/pgpass"
as_postgres "$pgbin/initdb" -D "$pgdata" -U postgres --auth-host=scram-sha-256 --auth-local=trust \
  --pwfile="$work/pgpass" >/dev/null
pglog="$pgdata/server.log"
pg_options="-p $pg_port -k $work/pgsock -c listen_addresses=127.0.0.1 -c max_connections=100 \
  -c log_connections=on -c track_commit_timestamp=on"
as_postgres "$pgbin/pg_ctl" -D "$pgdata" -w -l "$pglog" -o "$pg_options" start >/dev/null
export PGPASSWORD="$pg_pass"
sock_db="host=$work/pgsock port=$pg_port user=postgres dbname=agents"
psql_db() { psql -X -q -v ON_ERROR_STOP=1 -h "$work/pgsock" -p "$pg_port" -U postgres "$@"; }
psql_db -d postgres -c "CREATE DATABASE agents"

step "schema and 5,000 agents"
"$drv" pgbench-scripts "$work/scripts"
"$drv" pgbench-scripts "$work/scripts-pipeline" pipeline
psql_db -d agents -v disks="$(cat "$work/scripts/disks.json")" -v services="$(cat "$work/scripts/services.json")" \
  -v wmi="$(cat "$work/scripts/wmi.json")" -v svcpass="$svc_pass" -f bench/e2e/schema.sql
sizes=$(printf 'disks %s B, services %s B, WMI %s B of JSON' "$(wc -c <"$work/scripts/disks.json")" \
  "$(wc -c <"$work/scripts/services.json")" "$(wc -c <"$work/scripts/wmi.json")")
step "$sizes"

step "nats-server on 127.0.0.1:$nats_port"
cat > "$work/nats.conf" <<CONF
listen: 127.0.0.1:$nats_port
http: 127.0.0.1:$mon_port
authorization { users = [ { user: brindlemoor, password: "$nats_key" } ] }
CONF
nats-server -c "$work/nats.conf" -l "$work/nats.log" &
pids+=($!)
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$nats_port" 2>/dev/null

metrics_port=$(free_port)
metrics_key=
[ -n "${E2E_METRICS:-}" ] && metrics_key=", \"metrics\": \"127.0.0.1:$metrics_port\""
write_config() {  # [extra keys]
  cat > "$work/nats-api.conf" <<CONF
{"key": "$nats_key", "natsurl": "nats://127.0.0.1:$nats_port", "user": "svc", "pass": "$svc_pass",
 "host": "127.0.0.1", "port": $pg_port, "dbname": "agents", "sslmode": "disable",
 "stop_timeout": 600$metrics_key${1:+, $1}}
CONF
}
write_config
# The burst reads the service's statement count from its metrics endpoint (the
# other phases do without one, so that idle and CPU figures have no listener in them).
burst_metrics_port=$(free_port)
sed "s/}\$/, \"metrics\": \"127.0.0.1:$burst_metrics_port\"}/" "$work/nats-api.conf" >"$work/nats-api-burst.conf"
[ -n "${E2E_METRICS:-}" ] && cp "$work/nats-api.conf" "$work/nats-api-burst.conf" && burst_metrics_port=$metrics_port
subscribed() { curl -s "http://127.0.0.1:$mon_port/subsz" | grep -q '"num_subscriptions": *[1-9]'; }
perf_pid=
scrape_pid=
start_service() {  # <phase>
  "$api" -config "${api_conf:-$work/nats-api.conf}" 2>>"$work/nats-api.log" &
  api_pid=$!
  wait_for 10 subscribed
  if [ -n "${E2E_METRICS:-}" ]; then
    # A build without the endpoint answers nothing; the loop goes on regardless.
    (while sleep 1; do curl -s -o /dev/null -m 2 "http://127.0.0.1:$metrics_port/metrics" || true; done) &
    scrape_pid=$!
  fi
  if [ "${E2E_PERF:-}" = stat ]; then
    perf stat --per-thread -p "$api_pid" -o "$out/perf-stat-$1.txt" -e task-clock,context-switches,$(
      printf 'syscalls:sys_enter_%s,' sendto recvfrom epoll_wait epoll_pwait epoll_ctl futex read write poll \
        ppoll)sched:sched_wakeup \
      2>/dev/null &
    perf_pid=$!
  elif [ -n "${E2E_PERF:-}" ]; then
    perf record -q -F 999 -g -p "$api_pid" -o "$out/perf-$1.data" 2>/dev/null &
    perf_pid=$!
  fi
}
stop_service() {
  if [ -n "$scrape_pid" ]; then kill "$scrape_pid"; wait "$scrape_pid" 2>/dev/null || true; scrape_pid=; fi
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; perf_pid=; fi
  kill "$api_pid"; wait "$api_pid" 2>/dev/null || true; api_pid=
}
settle() { psql_db -d agents -c "VACUUM agents_agent" -c "CHECKPOINT"; }
conns() { grep -c 'connection authorized: user=svc' "$pglog" || true; }
val() { sed -n "s/^$1=//p" "$2"; }

# CPU seconds (user + system) of this shell's finished children so far, from the
# second line of `times` (run in the shell whose children are meant).
children_cpu() { sed -n 2p "$1" | awk '{ gsub(/[ms]/, " "); print $1 * 60 + $2 + $3 * 60 + $4 }'; }

# pgbench against the test database over TCP, with the check-in's values defined.
pgb() {
  "$pgbin/pgbench" -n -M extended -h 127.0.0.1 -p "$pg_port" -U postgres \
    -D ts='2024-05-01 08:20:30.123456789Z' -D ver=2.4.7 "$@"
}

# One phase of the driver against the running service.
drive() {  # <phase> [key=value...]
  local phase=$1
  shift
  "$drv" "$phase" nats="nats://127.0.0.1:$nats_port" key="$nats_key" pg="$sock_db" pid="$api_pid" "$@"
}

# pgbench: the service's statements, same mix (weights per 100 reports), 20 clients,
# extended protocol. Its transactions are reports; prints reports per second.
pgbench_mix() {  # <script dir> <file of results> [transactions per client]
  local d=$1
  times >"$2.times0"
  pgb -c 20 -j 8 -t "${3:-10000}" -D host=DESKTOP-1 \
    -D os='Windows 10 Pro, 64 bit (build 19045)' -D plat=windows -D ram=15.6 -D boot=1714550430 \
    -D reboot=false -D user=alice -D none=None -D arch=amd64 -D ip=203.0.113.7 \
    -D disks="$(cat "$work/scripts/disks.json")" -D svcs="$(cat "$work/scripts/services.json")" \
    -D wmi="$(cat "$work/scripts/wmi.json")" \
    -f "$d/hello.sql@86" -f "$d/info_user.sql@3" -f "$d/info_none.sql@3" -f "$d/publicip.sql@2" \
    -f "$d/disks.sql@2" -f "$d/winsvc.sql@2" -f "$d/wmi.sql@2" agents >"$2" 2>&1
  times >"$2.times1"
  # pgbench's own client CPU per report, next to the results.
  awk -v a="$(children_cpu "$2.times0")" -v b="$(children_cpu "$2.times1")" -v n="$(( 20 * ${3:-10000} ))" \
    'BEGIN { printf "%.2f\n", (b - a) * 1e6 / n }' >"$2.cpu"
  sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' "$2"
}

# A full-sized warm-up: the first runs on a new cluster also create its WAL
# segments, and would be slower for that alone.
step "warm-up: pgbench, 200,000 reports of the mix"
pgbench_mix "$work/scripts" "$work/warmup.txt" >/dev/null


# pgbench, check-ins only: the ceiling for the burst's drain, and its own client
# CPU per transaction as a peer for the service's CPU per check-in.
pgbench_checkins() {
  step "pgbench ceiling: check-ins only"
  settle
  times >"$work/times0"
  pgb -c 20 -j 8 -t 10000 -f "$work/scripts/hello.sql" agents >"$out/pgbench_checkins.txt" 2>&1
  times >"$work/times1"
  ceiling_hello=$(sed -n 's/^tps = \([0-9]*\).* (without initial connection time)/\1/p' "$out/pgbench_checkins.txt")
  pgbench_us=$(awk -v a="$(children_cpu "$work/times0")" -v b="$(children_cpu "$work/times1")" \
    'BEGIN { printf "%.2f", (b - a) * 1e6 / 200000 }')
  step "  $ceiling_hello check-ins/s, pgbench client CPU $pgbench_us µs per check-in"
}

burst_phase() {
  step "service: burst of 200,000 check-ins behind LOCK TABLE"
  settle
  api_conf="$work/nats-api-burst.conf" start_service burst
  drive burst monitor="$mon_port" metrics="$burst_metrics_port" | tee "$out/burst.txt" >&2
  stop_service
}
# pgbench with the service's shared check-in statement, in groups of the size the
# burst's statements had on average: the database's own limit for that drain.
# Each client updates a share of the agents of its own (every n-th), as no two of
# the service's statements of one kind share an agent; so at most 5,000 / size clients.
pgbench_grouped() {  # <rows per statement>
  local g=$1 clients
  g=$(awk -v g="$g" 'BEGIN { g = int(g + 0.5); print (g < 1 ? 1 : (g > 5000 ? 5000 : g)) }')
  clients=$(( 5000 / g )); [ "$clients" -gt 20 ] && clients=20
  step "pgbench: the shared check-in statement, $g rows each, $clients clients"
  settle
  pgb -c "$clients" -j "$(( clients < 8 ? clients : 8 ))" -T 10 -D g="$g" -D slice="$(( 5000 / clients ))" -D clients="$clients" \
    -f "$work/scripts/hello_grouped.sql" agents >"$out/pgbench_grouped.txt" 2>&1
  grouped_size=$g
  grouped_rows=$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' "$out/pgbench_grouped.txt" |
    awk -v g="$g" '{ printf "%.0f", $1 * g }')
  step "  $grouped_rows check-ins/s"
}
# Steady rates: the service's CPU per check-in at a fixed publishing rate, and
# pgbench's own client CPU per transaction at the same rate (-R, 20 clients, the
# same statement, no log). Idle: the service with its link up and nothing to do.
rates=${E2E_RATES:-200 2000 10000}
pgbench_rate_cpu() {  # <rate>: prints pgbench's client CPU µs per transaction
  settle
  times >"$work/times0"
  pgb -c 20 -j 4 -R "$1" -T 10 -f "$work/scripts/hello.sql" agents >"$out/pgbench_rate_$1.txt" 2>&1
  times >"$work/times1"
  awk -v a="$(children_cpu "$work/times0")" -v b="$(children_cpu "$work/times1")" \
    -v n="$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$out/pgbench_rate_$1.txt")" \
    'BEGIN { printf "%.2f", (b - a) * 1e6 / n }'
}
# Each thread's context switches, wake-ups it made and system calls, per unit,
# from a perf-stat file (E2E_PERF=stat).
perf_per() {  # <perf-stat file> <units>
  [ -f "$1" ] || return 0
  awk -v n="$2" '
    $2 ~ /^[0-9][0-9,.]*$/ {
      name = $1; sub(/-[0-9]+$/, "", name); v = $2; gsub(",", "", v)
      ev = ($3 == "msec") ? $4 : $3
      if (ev == "context-switches") cs[name] += v
      else if (ev == "sched:sched_wakeup") wk[name] += v
      else if (ev ~ /^syscalls:/) sc[name] += v
      seen[name] = 1
    }
    END { for (t in seen) if (cs[t] + wk[t] + sc[t] > 0)
            printf "%s:cs %.2f wake %.2f sys %.2f  ", t, cs[t] / n, wk[t] / n, sc[t] / n; print "" }' "$1"
}
idle_phase() {
  start_service idle
  drive idle seconds=10 >"$out/idle.txt"
  stop_service
}
rate_cpu_phase() {  # <rate>
  settle
  start_service "rate-$1"
  local before
  before=$(conns)
  drive rate rate="$1" seconds=10 >"$out/rate_$1.txt"
  echo "connections_opened=$(( $(conns) - before ))" >>"$out/rate_$1.txt"
  stop_service
}
rate_line() {  # <rate> [pgbench µs]: the rate phase's figures on one line
  local f="$out/rate_$1.txt"
  echo "$1/s: $(val us_per_checkin "$f") µs${2:+ (pgbench $2)}, p99 $(val p99_ms "$f") ms," \
    "$(val connections_opened "$f") conns; cpu $(val us_per_checkin_by_thread "$f");" \
    "wake-ups $(val wakeups_per_checkin_by_thread "$f")" \
    "${E2E_PERF:+; perf $(perf_per "$out/perf-stat-rate-$1.txt" "$(val reports "$f")")}"
}
steady_phases() {  # idle and each rate; pgbench_us[<rate>] set beforehand, if wanted
  idle_phase
  echo "idle: $(val idle_us_per_s "$out/idle.txt") µs/s; $(val us_per_s_by_thread "$out/idle.txt")" \
    "${E2E_PERF:+; perf $(perf_per "$out/perf-stat-idle.txt" 10)}" >&2
  local rt
  for rt in $rates; do
    rate_cpu_phase "$rt"
    echo "  $(rate_line "$rt" "${pgbench_us[$rt]:-}")" >&2
  done
}
# The database stopped (fast) and started again under a steady rate, once for
# each db_wait: every report held and applied after the restart, or those of
# the outage failed.
runas() { if [ "$(id -u)" -eq 0 ]; then printf 'runuser -u postgres -- '; fi; }
outage_waits=${E2E_OUTAGE_WAITS:-60 0}
outage_phase() {  # <db_wait>
  step "service: 2,000 check-ins/s for 20 s, PostgreSQL stopped at 5 s and started at 10 s, db_wait $1"
  settle
  write_config "\"db_wait\": $1"
  local lines
  lines=0
  [ -f "$work/nats-api.log" ] && lines=$(wc -l <"$work/nats-api.log")
  start_service "outage-$1"
  drive outage rate=2000 seconds=20 stop_at=5 start_at=10 \
    stop_cmd="$(runas)$pgbin/pg_ctl -D $pgdata -m fast -w stop >/dev/null" \
    start_cmd="$(runas)$pgbin/pg_ctl -D $pgdata -w -l $pglog -o '$pg_options' start >/dev/null" \
    >"$out/outage_$1.txt"
  stop_service
  write_config
  echo "error_lines=$(tail -n +$((lines + 1)) "$work/nats-api.log" | grep -c 'level=error' || true)" >>"$out/outage_$1.txt"
  tail -n +$((lines + 1)) "$work/nats-api.log" | grep -E 'Database (unreachable|reachable)' >&2 || true
  step "  db_wait $1: applied $(val applied_fraction "$out/outage_$1.txt") of $(val reports "$out/outage_$1.txt")," \
    "held applied $(val held_applied_after_restart_s "$out/outage_$1.txt") s after the restart," \
    "p99 after $(val after_p99_ms "$out/outage_$1.txt") ms, peak RSS $(val peak_rss_kib "$out/outage_$1.txt") KiB," \
    "$(val error_lines "$out/outage_$1.txt") error lines"
}
outage_phases() {
  local w
  for w in $outage_waits; do outage_phase "$w"; done
}
outage_rows() {  # the table's rows, db_wait 60 beside 0
  local a=${outage_waits%% *} b=${outage_waits##* }
  local fa="$out/outage_$a.txt" fb="$out/outage_$b.txt"
  echo "| outage (PostgreSQL down 5 s of 20 s at 2,000/s), fraction of reports applied, db_wait $a | $(val applied_fraction "$fa") | db_wait $b: $(val applied_fraction "$fb") | | 1.00 |"
  echo "| outage, s from the restart until the held reports are applied, db_wait $a | $(val held_applied_after_restart_s "$fa") | | | |"
  echo "| outage, publish-to-commit p99 ms once they are applied, db_wait $a | $(val after_p99_ms "$fa") | db_wait $b: $(val after_p99_ms "$fb") | | |"
  echo "| outage, peak RSS MiB, db_wait $a | $(awk -v k="$(val peak_rss_kib "$fa")" 'BEGIN{printf "%.0f", k/1024}') | db_wait $b: $(awk -v k="$(val peak_rss_kib "$fb")" 'BEGIN{printf "%.0f", k/1024}') | | |"
}
if [ "${E2E_ONLY:-}" = outage ]; then
  outage_phases
  outage_rows
  exit 0
fi

declare -A pgbench_us
if [ "${E2E_ONLY:-}" = rate ]; then
  for rt in $rates; do pgbench_us[$rt]=$(pgbench_rate_cpu "$rt"); done
  steady_phases
  exit 0
fi
if [ "${E2E_ONLY:-}" = burst ]; then
  pgbench_checkins
  burst_phase
  pgbench_grouped "$(val rows_per_statement "$out/burst.txt")"
  exit 0
fi

# A burst held behind LOCK TABLE, SIGTERM once the service has all of it, then
# the lock released: the orderly stop must apply every report before it exits 0.
stop_phase() {
  step "service: burst of 200,000 check-ins behind LOCK TABLE, SIGTERM, then the lock released"
  settle
  start_service stop
  drive stop monitor="$mon_port" | tee "$out/stop.txt" >&2
  local status=0
  wait "$api_pid" || status=$?
  api_pid=
  if [ -n "$perf_pid" ]; then wait "$perf_pid" 2>/dev/null || true; perf_pid=; fi
  echo "exit_status=$status" >>"$out/stop.txt"
  grep -E 'Stopping on|Stopped:|Stop cut short' "$work/nats-api.log" | tail -2 >&2
  [ "$status" -eq 0 ] || { echo "the stop ended with status $status" >&2; exit 1; }
}
if [ "${E2E_ONLY:-}" = stop ]; then
  pgbench_checkins
  stop_phase
  exit 0
fi
if [ -n "${E2E_AB:-}" ]; then
  # Each round: pgbench, then the phase with each binary in turn.
  for r in $(seq 1 "${E2E_ROUNDS:-3}"); do
    for api in $E2E_AB; do
      if [ "${E2E_AB_PHASE:-burst}" = rate ]; then
        if [ "$api" = "${E2E_AB%% *}" ]; then
          for rt in $rates; do pgbench_us[$rt]=$(pgbench_rate_cpu "$rt"); done
        fi
        echo "round $r $api:" >&2
        steady_phases
      elif [ "${E2E_AB_PHASE:-burst}" = mix ]; then
        [ "$api" = "${E2E_AB%% *}" ] && settle && c=$(pgbench_mix "$work/scripts" "$out/pgbench_mix_ab.txt")
        settle
        start_service mix
        drive mix series="$out/mix_series_ab.dat" >"$out/mix_ab.txt"
        stop_service
        echo "round $r $api: pgbench $c/s; $(val reports_per_s "$out/mix_ab.txt")/s" \
          "$(val us_per_report "$out/mix_ab.txt") µs; peak RSS $(val peak_rss_kib "$out/mix_ab.txt") KiB," \
          "most in flight $(val max_inflight_bytes "$out/mix_ab.txt") bytes;" \
          "$(val us_per_report_by_thread "$out/mix_ab.txt")" >&2
      else
        [ "$api" = "${E2E_AB%% *}" ] && pgbench_checkins
        burst_phase 2>/dev/null
        echo "round $r $api: pgbench $ceiling_hello/s $pgbench_us µs;" \
          "$(val drain_reports_per_s "$out/burst.txt")/s $(val us_per_checkin "$out/burst.txt") µs," \
          "$(val rows_per_statement "$out/burst.txt") rows per statement;" \
          "$(val us_per_report_by_thread "$out/burst.txt")" >&2
        if [ "$api" = "${E2E_AB##* }" ]; then
          pgbench_grouped "$(val rows_per_statement "$out/burst.txt")" 2>/dev/null
          echo "round $r: pgbench shared statement, $grouped_size rows each: $grouped_rows/s" >&2
        fi
      fi
    done
  done
  exit 0
fi

# The database's speed drifts on a shared machine, so the mix runs in rounds, each
# service run between two pgbench runs. Throughput compares the mean of the
# service's rounds with the mean of all pgbench runs; each round is also shown
# against the higher pgbench run beside it. The other mix figures and the plot
# come from the round with the median of those ratios.
rounds=${E2E_ROUNDS:-3}
declare -a ceil
step "pgbench ceiling: 200,000 reports of the mix"
settle
ceil[0]=$(pgbench_mix "$work/scripts" "$out/pgbench_mix_0.txt")
step "  ${ceil[0]} reports/s"
for r in $(seq 1 "$rounds"); do
  step "service: 200,000 reports of the mix (round $r of $rounds)"
  settle
  start_service mix
  drive mix series="$out/mix_series_$r.dat" | tee "$out/mix_$r.txt" >&2
  stop_service
  step "pgbench ceiling"
  settle
  ceil[r]=$(pgbench_mix "$work/scripts" "$out/pgbench_mix_$r.txt")
  step "  ${ceil[r]} reports/s"
done
round_ratios=
for r in $(seq 1 "$rounds"); do
  c=$(awk -v a="${ceil[r-1]}" -v b="${ceil[r]}" 'BEGIN { printf "%.0f", (a > b ? a : b) }')
  round_ratios+="$(awk -v s="$(val reports_per_s "$out/mix_$r.txt")" -v c="$c" 'BEGIN { printf "%.2f", s / c }') $r"$'\n'
done
median=$(printf '%s' "$round_ratios" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p" | cut -d' ' -f2)
cp "$out/mix_$median.txt" "$out/mix.txt"
cp "$out/mix_series_$median.dat" "$out/mix_series.dat"
all_ratios=$(printf '%s' "$round_ratios" | sort -k2 -n | cut -d' ' -f1 | paste -sd' ')
all_ceilings=$(printf '%s\n' "${ceil[@]}" | awk '{ printf "%s%.0f", (NR > 1 ? " " : ""), $1 }')
ceiling=$(printf '%s\n' "${ceil[@]}" | awk '{ s += $1 } END { printf "%.0f", s / NR }')
mix_mean=$(for r in $(seq 1 "$rounds"); do val reports_per_s "$out/mix_$r.txt"; done | awk '{ s += $1 } END { printf "%.0f", s / NR }')

step "pgbench ceiling, pipelined (each report's statements in one pipeline)"
settle
ceiling_pipe=$(pgbench_mix "$work/scripts-pipeline" "$out/pgbench_mix_pipeline.txt" | cut -d. -f1)
step "  $ceiling_pipe reports/s"

pgbench_checkins
burst_phase
pgbench_grouped "$(val rows_per_statement "$out/burst.txt")"
stop_phase

step "service: 2,000 check-ins/s for 10 s"
settle
start_service rate
before=$(conns)
drive rate rate=2000 seconds=10 | tee "$out/rate.txt" >&2
opened=$(( $(conns) - before ))
stop_service
echo "connections_opened=$opened" >>"$out/rate.txt"

step "pgbench: 2,000 check-ins/s for 10 s, 20 clients (latency peer)"
settle
rm -rf "$work/pgblog" && mkdir "$work/pgblog" && chmod 777 "$work/pgblog"
(cd "$work/pgblog" && pgb -c 20 -j 4 -R 2000 -T 10 -l -f "$work/scripts/hello.sql" agents \
  >"$out/pgbench_rate.txt" 2>&1)
# Log lines: client txn latency_us script epoch us [lag]; latency counts from the scheduled start.
read -r pgb_p50 pgb_p99 < <(cat "$work/pgblog"/pgbench_log.* | awk '{print $3}' | sort -n |
  awk '{a[NR]=$1} END {printf "%.3f %.3f\n", a[int(NR*0.5)+1]/1000, a[int(NR*0.99)+1]/1000}')

outage_phases

# Steady rates, each beside pgbench -R at the same rate, and idle with the link up;
# 2,000/s is the phase above.
step "service idle for 10 s, link up"
idle_phase
for rt in $rates; do
  step "pgbench -R $rt for 10 s, 20 clients: its own client CPU per transaction"
  pgbench_us[$rt]=$(pgbench_rate_cpu "$rt")
  if [ "$rt" = 2000 ]; then
    cp "$out/rate.txt" "$out/rate_2000.txt"
  else
    step "service: $rt check-ins/s for 10 s"
    rate_cpu_phase "$rt"
  fi
  step "  $(rate_line "$rt" "${pgbench_us[$rt]}")"
done

# --- the table ---
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
thousands() { echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
# "a:0.000 b:0.250 " as "b 0.25": the threads that woke at all.
nonzero() { echo "$1" | tr ' ' '\n' | awk -F: '$2 >= 0.005 { printf "%s%s %.2f", (n++ ? ", " : ""), $1, $2 }'; }
mix_us=$(val us_per_report "$out/mix.txt")
peak_kib=$(val peak_rss_kib "$out/mix.txt")
inflight_peak=$(val inflight_at_peak_bytes "$out/mix.txt")
inflight_max=$(val max_inflight_bytes "$out/mix.txt")
burst_bpq=$(val bytes_per_queued "$out/burst.txt")
burst_rps=$(val drain_reports_per_s "$out/burst.txt")
burst_us=$(val us_per_checkin "$out/burst.txt")
p50=$(val p50_ms "$out/rate.txt")
p99=$(val p99_ms "$out/rate.txt")
rate_us=$(val us_per_checkin "$out/rate.txt")
stop_applied=$(val applied_before_exit "$out/stop.txt")
stop_rps=$(val drain_reports_per_s "$out/stop.txt")
stop_unsub=$(val unsubscribed_ms "$out/stop.txt")
{
  echo "| measure | service | peer in the same run | ratio | target |"
  echo "|---|---|---|---|---|"
  echo "| mix, reports/s until all applied (mean of $rounds rounds) | $mix_mean | pgbench $ceiling (mean of $all_ceilings) | $(ratio "$mix_mean" "$ceiling") (each round against the higher pgbench run beside it: $all_ratios) | ≥ 1.5 |"
  echo "| mix, pgbench pipelined (\\\\startpipeline per report) | | $ceiling_pipe | $(ratio "$mix_mean" "$ceiling_pipe") | |"
  echo "| mix, CPU µs per report | $mix_us | pgbench's own client $(cat "$out/pgbench_mix_0.txt.cpu") | $(ratio "$mix_us" "$(cat "$out/pgbench_mix_0.txt.cpu")") | < 40 |"
  echo "| mix, peak RSS MiB / most MiB of reports in flight | $(awk -v k="$peak_kib" 'BEGIN{printf "%.0f", k/1024}') | $(awk -v b="$inflight_max" 'BEGIN{printf "%.0f", b/1048576}') | $(ratio "$peak_kib" "$(awk -v b="$inflight_max" 'BEGIN{print b/1024}')") | < 1.5 |"
  echo "| burst, bytes per queued check-in | $burst_bpq | | | < 300 |"
  echo "| burst, check-ins/s after the lock is released | $burst_rps | pgbench check-ins $ceiling_hello | $(ratio "$burst_rps" "$ceiling_hello") | ≥ 3 |"
  echo "| burst, check-ins per statement | $(val rows_per_statement "$out/burst.txt") | | | |"
  echo "| burst, against the shared statement's own limit | $burst_rps | pgbench, shared statement of $grouped_size rows, $grouped_rows | $(ratio "$burst_rps" "$grouped_rows") | ≥ 0.8 |"
  echo "| every report applied once: row updates beyond the reports (burst, mix) | $(val applied_beyond "$out/burst.txt"), $(val applied_beyond "$out/mix.txt") | | | 0, 0 |"
  echo "| burst, CPU µs per check-in | $burst_us | pgbench's own client $pgbench_us | $(ratio "$burst_us" "$pgbench_us") | < 15 |"
  echo "| 2,000/s, publish-to-commit p50 ms | $p50 | pgbench -R 2000 $pgb_p50 | | |"
  echo "| 2,000/s, publish-to-commit p99 ms | $p99 | pgbench -R 2000 $pgb_p99 | | < 10 |"
  echo "| 10,000/s, publish-to-commit p99 ms | $(val p99_ms "$out/rate_10000.txt") | | | < 10 |"
  for rt in $rates; do
    echo "| $(thousands "$rt")/s, CPU µs per check-in | $(val us_per_checkin "$out/rate_$rt.txt") |" \
      "pgbench -R $rt, its own client ${pgbench_us[$rt]} | $(ratio "$(val us_per_checkin "$out/rate_$rt.txt")" \
      "${pgbench_us[$rt]}") | $([ "$rt" = 2000 ] && echo '< 30')$([ "$rt" = 10000 ] && echo '< 15') |"
  done
  echo "| 2,000/s, wake-ups per check-in by thread | $(nonzero "$(val wakeups_per_checkin_by_thread "$out/rate_2000.txt")") | | | |"
  echo "| idle with the link up, CPU µs per second | $(val idle_us_per_s "$out/idle.txt") | | | < 1000 |"
  echo "| 2,000/s, connections opened in 10 s | $opened | | | ≤ 20 |"
  echo "| stop under a burst: reports applied before exit (SIGTERM with 200,000 queued) | $stop_applied | published 200000 | $(ratio "$stop_applied" 200000) | 1.00 |"
  echo "| stop under a burst: check-ins/s from the lock's release to exit | $stop_rps | pgbench check-ins $ceiling_hello | $(ratio "$stop_rps" "$ceiling_hello") | |"
  echo "| stop under a burst: ms from SIGTERM to the subscription ended at the server | $stop_unsub | | | |"
  outage_rows
} >"$out/results.md"
echo "" >>"$out/results.md"
echo "Inventories: $sizes. $(nproc) cores, $(date -u +%Y-%m-%d)." >>"$out/results.md"

gnuplot <<PLOT
set terminal png size 1000,500
set output "$out/e2e.png"
set title "200,000 reports of the mix: service vs pgbench ceiling ($ceiling reports/s)"
set xlabel "seconds since the first publish"
set ylabel "reports (thousands)"
set y2label "MiB"
set y2tics
set key left top
f = $(val statements "$out/mix.txt") / 200.0
plot "$out/mix_series.dat" using 1:(\$2/1000) with lines lw 2 title "published", \
     "" using 1:(\$3/f) with lines lw 2 title "applied (statements / statements per report)", \
     $ceiling/1000*x with lines dt 2 title "pgbench ceiling", \
     "" using 1:4 axes x1y2 with lines title "service RSS (MiB)", \
     "" using 1:5 axes x1y2 with lines dt 3 title "reports in flight (MiB)"
PLOT

for rt in $rates; do
  echo "$(thousands "$rt")/s $(val us_per_checkin "$out/rate_$rt.txt") ${pgbench_us[$rt]}"
done >"$out/rates.dat"
gnuplot <<PLOT
set terminal png size 700,400
set output "$out/rates.png"
set title "CPU per check-in at a steady rate: service vs pgbench -R (idle: $(val idle_us_per_s "$out/idle.txt") µs/s)"
set ylabel "CPU µs per check-in"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.7 border -1
set key right top
set yrange [0:*]
plot "$out/rates.dat" using 2:xtic(1) title "service", "" using 3 title "pgbench's own client"
PLOT
cat "$out/results.md"
