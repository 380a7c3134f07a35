# Shell helpers shared by the scripts that start a throwaway local stack
# (scripts/demo.sh, bench/e2e/run.sh). Sourced, not run.

# Runs a command as the postgres user when we are root (PostgreSQL refuses root).
as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A TCP port on 127.0.0.1 that nothing accepts on at the moment.
free_port() {
  local p
  for _ in $(seq 1 200); do
    # Below the kernel's ephemeral ports (32768 up), which outgoing connections take.
    p=$(( (RANDOM % 22000) + 10000 ))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2; exit 1
}

# A random hexadecimal secret for a throwaway server.
random_secret() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
