#!/usr/bin/env bash
# Soak: a legacy source flapping while players listen, the long form of the soak
# test. Builds the Release binary and bench_soak, starts tw_relx2 on loopback with a
# fresh configuration (stream 1 with a backup file), and runs bench_soak against it:
# FLAPS times a source logs in, sends one second of audio and drops, while LISTENERS
# players stay and CHURN of them leave and join at random at each flap. Prints the
# server's descriptors and resident memory every REPORT flaps, then stops the server
# and reports how it ended. Run by hand; never part of the test command.
#
#   bench/soak.sh
#
# Environment: FLAPS (1000), LISTENERS (500), CHURN (5), REPORT (100).
set -euo pipefail
cd "$(dirname "$0")/.."

FLAPS=${FLAPS:-1000}
LISTENERS=${LISTENERS:-500}
CHURN=${CHURN:-5}
REPORT=${REPORT:-100}
password=soak-source

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target tw_relx2 bench_soak >/dev/null
server_bin=$PWD/build/release/app/tw_relx2
soak_bin=$PWD/build/release/bench/bench_soak

work=$(mktemp -d /tmp/tw_soak.XXXXXX)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

listening() { # port
    [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
}

port=""
for _ in $(seq 200); do
    p=$((20000 + RANDOM % 10000))
    if ! listening "$p" && ! listening $((p + 1)); then port=$p; break; fi
done
[ -n "$port" ] || { echo "no free port pair found" >&2; exit 1; }

# A backup file of a few seconds, played while the source is away.
head -c 64000 /dev/urandom >"$work/backup.mp3"
cat >"$work/tw.conf" <<CONF
portbase=$port
password=$password
adminpassword=soak-admin
publicserver=never
srcip=127.0.0.1
dstip=127.0.0.1
maxuser=$((LISTENERS + 1000))
backupfile=$work/backup.mp3
screenlog=0
logfile=$work/tw.log
CONF
ulimit -n "$(ulimit -Hn)"
(cd "$work" && exec "$server_bin" "$work/tw.conf" >/dev/null 2>&1) &
server_pid=$!
for _ in $(seq 100); do
    listening "$port" && listening $((port + 1)) && break
    sleep 0.1
done
listening $((port + 1)) || { echo "the server did not start" >&2; tail -n 20 "$work/tw.log" >&2; exit 1; }

echo "soak: $FLAPS flaps, $LISTENERS players, $CHURN leave and join per flap"
status=0
"$soak_bin" --port "$port" --log "$work/tw.log" --watch "$server_pid" --password "$password" \
    --flaps "$FLAPS" --listeners "$LISTENERS" --churn "$CHURN" --report "$REPORT" || status=$?

kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
echo "server exit status: $server_status"
[ "$status" = 0 ] && [ "$server_status" = 0 ]
