#!/usr/bin/env bash
# Runs the service against a throwaway nats-server and PostgreSQL that this script
# starts in a temporary folder on free loopback ports, publishes sample reports of
# every kind, prints the resulting rows, and keeps the service in the foreground
# (log at debug level) until interrupted. Everything it started is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/local-stack.sh
source "$root/scripts/local-stack.sh"

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build build/default --target nats-api nats-api-sample-publisher
bin="$root/build/default"

work=$(mktemp -d /tmp/nats-api-demo.XXXXXX)
chmod 755 "$work"
pids=()
pgdata="$work/pg"
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ -f "$pgdata/postmaster.pid" ]; then
    as_postgres /usr/lib/postgresql/15/bin/pg_ctl -D "$pgdata" -m fast -w stop >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM



pg_port=$(free_port)
nats_port=$(free_port)
db_pass=$(random_secret)
nats_key=$(random_secret)

echo "== PostgreSQL 15 on 127.0.0.1:$pg_port"
mkdir -p "$pgdata" "$work/pgsock" "$work/pglog"
printf '%s\n' "$db_pass" > "$work/pgpass"
if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$pgdata" "$work/pgsock" "$work/pglog" "$work/pgpass"; fi
as_postgres /usr/lib/postgresql/15/bin/initdb -D "$pgdata" -U postgres --auth=scram-sha-256 \
  --pwfile="$work/pgpass" >/dev/null
as_postgres /usr/lib/postgresql/15/bin/pg_ctl -D "$pgdata" -w -l "$work/pglog/pg.log" \
  -o "-p $pg_port -k $work/pgsock -c listen_addresses=127.0.0.1" start >/dev/null
export PGPASSWORD="$db_pass"
psql_db() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres "$@"; }
psql_db -d postgres -c "CREATE DATABASE agents"
psql_db -d agents -f sql/agents_agent.sql
psql_db -d agents -c "INSERT INTO agents_agent (agent_id) VALUES ('demo-agent-1'), ('demo-agent-2'), ('demo-agent-3')"

echo "== nats-server on 127.0.0.1:$nats_port"
cat > "$work/nats.conf" <<CONF
listen: 127.0.0.1:$nats_port
authorization { users = [ { user: brindlemoor, password: "$nats_key" } ] }
CONF
nats-server -c "$work/nats.conf" -l "$work/nats.log" &
pids+=($!)
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$nats_port) 2>/dev/null && break; sleep 0.1; done

cat > "$work/nats-api.conf" <<CONF
{
  "key": "$nats_key",
  "natsurl": "nats://127.0.0.1:$nats_port",
  "user": "postgres",
  "pass": "$db_pass",
  "host": "127.0.0.1",
  "port": $pg_port,
  "dbname": "agents",
  "sslmode": "disable"
}
CONF
chmod 600 "$work/nats-api.conf"

echo "== nats-api -log debug"
"$bin/nats-api" -config "$work/nats-api.conf" -log debug &
api_pid=$!
pids+=($api_pid)
sleep 1

echo "== publishing sample reports"
"$bin/tools/nats-api-sample-publisher" "nats://127.0.0.1:$nats_port" brindlemoor "$nats_key" \
  demo-agent-1 demo-agent-2 demo-agent-3
for _ in $(seq 1 50); do
  n=$(psql_db -d agents -At -c "SELECT count(*) FROM agents_agent WHERE wmi_detail IS NOT NULL AND last_seen IS NOT NULL")
  [ "$n" = 3 ] && break
  sleep 0.1
done

echo "== agents_agent"
psql_db -d agents -x -c "SELECT agent_id, version, last_seen, public_ip, hostname, operating_system, plat,
  total_ram, boot_time, needs_reboot, logged_in_username, last_logged_in_user, goarch,
  disks::text, services::text, wmi_detail::text FROM agents_agent ORDER BY agent_id"

echo "== nats-api keeps running; press Ctrl-C to stop everything"
wait "$api_pid"
