#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg into a throwaway root, and
# checks what an operator relies on: the files and their modes, the conffile,
# the run-time dependencies, the unit's syntax and sandbox rating, and that the
# installed binary runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/package.sh >/dev/null
deb=$(ls build/package/nats-api_*.deb)

root=$(mktemp -d /tmp/nats-api-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"

fail() { echo "check-package: $*" >&2; exit 1; }

# Dependencies are those of the host (the package's Depends are checked by dpkg-shlibdeps at build time).
dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless --force-depends \
  --install "$deb" >"$root/dpkg.out" 2>&1 || { cat "$root/dpkg.out" >&2; fail "dpkg --install"; }

[ -x "$root/usr/bin/nats-api" ] || fail "binary missing"
[ "$("$root/usr/bin/nats-api" -version)" = "3.0.3" ] || fail "installed binary does not print its version"
unit="$root/usr/lib/systemd/system/nats-api.service"
[ -f "$unit" ] || fail "systemd unit missing"
grep -qx 'ExecStart=/usr/bin/nats-api -config /etc/nats-api/nats-api.conf' "$unit" || fail "ExecStart"
grep -qx 'RestartPreventExitStatus=2' "$unit" || fail "RestartPreventExitStatus"
grep -qx 'Type=notify' "$unit" || fail "Type=notify"
grep -qx 'WatchdogSec=[1-9][0-9]*s' "$unit" || fail "WatchdogSec"
# The orderly stop waits up to the default stop_timeout of 30 s.
stop_sec=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
[ -n "$stop_sec" ] && [ "$stop_sec" -gt 30 ] || fail "TimeoutStopSec is not longer than 30 s"
conf="$root/etc/nats-api/nats-api.conf"
[ "$(stat -c %a "$conf")" = "640" ] || fail "configuration mode is $(stat -c %a "$conf"), not 640"
grep -qx '/etc/nats-api/nats-api.conf' "$root/var/lib/dpkg/info/nats-api.conffiles" || fail "not a conffile"
[ -f "$root/usr/share/doc/nats-api/nats-api-alerts.yml" ] || fail "alert rules missing"
[ -f "$root/usr/share/doc/nats-api/nats-api-dashboard.json" ] || fail "dashboard missing"
grep -qx 'LimitNOFILE=65536' "$unit" || fail "LimitNOFILE"
# The monitoring endpoint's library comes from the dependencies, found by dpkg-shlibdeps.
depends=$(dpkg-deb --field "$deb" Depends)
case "$depends" in
  *libmicrohttpd12*) ;;
  *) fail "Depends lacks libmicrohttpd12: $depends" ;;
esac
for s in postinst prerm postrm; do sh -n "$root/var/lib/dpkg/info/nats-api.$s" || fail "$s syntax"; done

# The sample configuration is valid for the service's reader (it fails later, at the database).
out=$("$root/usr/bin/nats-api" -config "$conf" 2>&1 || true)
case "$out" in
  *"cannot read"*|*"syntax error"*|*"parse error"*) fail "sample configuration does not parse: $out" ;;
esac

command -v systemd-analyze >/dev/null || fail "systemd-analyze is needed (package systemd)"
# verify resolves ExecStart= on this host, so check a copy that points into the
# throwaway root. It exits 0 on unknown keys and bad values but prints them;
# any line counts, except a container's missing sysinit.target.
copy="$root/verify/nats-api.service"
mkdir -p "$(dirname "$copy")"
sed "s|/usr/bin/nats-api|$root/usr/bin/nats-api|" "$unit" > "$copy"
out=$(systemd-analyze verify "$copy" 2>&1 | grep -v 'sysinit.target' || true)
[ -z "$out" ] || fail "systemd-analyze verify: $out"
# The sandbox, as systemd rates it: 0 is fully confined, 10 fully exposed.
rating=$(systemd-analyze security --offline=true --no-pager "$copy" 2>&1 | sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p')
[ -n "$rating" ] || fail "systemd-analyze security gave no rating"
echo "check-package: systemd-analyze security rates the unit $rating"
awk -v r="$rating" 'BEGIN { exit !(r <= 2.5) }' || fail "the unit's exposure $rating is above 2.5"

dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless --purge nats-api >/dev/null
[ ! -e "$root/usr/bin/nats-api" ] || fail "purge left the binary"
echo "check-package: $(basename "$deb") installs, runs and purges cleanly"
