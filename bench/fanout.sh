#!/usr/bin/env bash
# Fan-out benchmark: what one machine's listeners cost the server. Builds the Release
# binary, starts tw_relx2 on loopback with a fresh configuration, feeds it one legacy
# ICY source (a 128 kbit/s MP3 made with ffmpeg, looped at real time), and runs
# bench_listeners at each step, RUNS times. Prints per step the server's CPU per
# listener-second (from /proc/<pid>/stat, over the measuring window) and its resident
# memory per listener (against the same server with no listener, both after the
# warm-up), each the median of the runs, and the most lagging listeners, failed
# connections, connections closed by the server and malformed title blocks that any
# run saw. Once with cpucount 8, once with the machine's cores. Run by hand; never
# part of the test command.
#
#   bench/fanout.sh
#
# Environment: STEPS ("1000 5000 10000 20000"), CPUCOUNTS ("8 <cores>"), RUNS (3),
# RATE (connections per second, 1000), WARMUP (10), WINDOW (30), METADATA (1: ask
# for title blocks).
set -euo pipefail
cd "$(dirname "$0")/.."

cores=$(nproc)
STEPS=${STEPS:-"1000 5000 10000 20000"}
CPUCOUNTS=${CPUCOUNTS:-"8 $cores"}
RUNS=${RUNS:-3}
RATE=${RATE:-1000}
WARMUP=${WARMUP:-10}
WINDOW=${WINDOW:-30}
METADATA=${METADATA:-1}
password=fanout-source
bitrate=128

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target tw_relx2 bench_listeners >/dev/null
server_bin=$PWD/build/release/app/tw_relx2
load_bin=$PWD/build/release/bench/bench_listeners

work=$(mktemp -d /tmp/tw_fanout.XXXXXX)
server_pid=""
source_pid=""
load_pid=""

stop_pid() { # pid: TERM, then KILL after 10 s
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    stop_pid "$load_pid"
    stop_pid "$source_pid"
    stop_pid "$server_pid"
    load_pid=""
    source_pid=""
    server_pid=""
}
trap 'cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# Each connection costs a descriptor on both sides; keep 100 for everything else.
server_limit=$(ulimit -Hn)
[ "$server_limit" = unlimited ] && server_limit=1048576
cap=$((server_limit - 100))

listening() { # port
    [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
}

free_port_pair() {
    # Below the kernel's client port range, so no outgoing connection holds them.
    local p
    for _ in $(seq 200); do
        p=$((20000 + RANDOM % 10000))
        if ! listening "$p" && ! listening $((p + 1)); then
            echo "$p"
            return 0
        fi
    done
    echo "no free port pair found" >&2
    return 1
}

resident_kb() {
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

mp3=$work/source.mp3
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=60" \
    -ac 2 -c:a libmp3lame -b:a ${bitrate}k -id3v2_version 0 -write_xing 0 "$mp3"

start_server() { # cpucount maxuser
    local conf=$work/tw_relx2.conf
    port=$(free_port_pair)
    cat >"$conf" <<EOF
portbase=$port
password=$password
adminpassword=fanout-admin
publicserver=never
srcip=127.0.0.1
dstip=127.0.0.1
maxuser=$2
cpucount=$1
screenlog=0
logfile=$work/tw_relx2.log
EOF
    (cd "$work" && exec "$server_bin" "$conf" >/dev/null 2>&1) &
    server_pid=$!
    for _ in $(seq 100); do
        listening "$port" && listening $((port + 1)) && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "the server did not start; its log:" >&2
    tail -n 20 "$work/tw_relx2.log" >&2 || true
    return 1
}

start_source() {
    local src line
    exec {src}<>"/dev/tcp/127.0.0.1/$((port + 1))"
    printf '%s\r\n' "$password" >&"$src"
    IFS= read -r -t 5 line <&"$src" || true
    if [ "${line%$'\r'}" != OK2 ]; then
        echo "the server refused the source: ${line:-no answer}" >&2
        return 1
    fi
    while IFS= read -r -t 5 line <&"$src" && [ -n "${line%$'\r'}" ]; do :; done
    printf 'icy-name:Fan-out bench\r\nicy-genre:Test\r\nicy-pub:0\r\nicy-br:%s\r\ncontent-type:audio/mpeg\r\n\r\n' \
        "$bitrate" >&"$src"
    ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$mp3" -c copy -f mp3 \
        -flush_packets 1 pipe:1 >&"$src" &
    source_pid=$!
    exec {src}>&-
}

field() { # line key
    local kv
    for kv in $1; do
        [ "${kv%%=*}" = "$2" ] && { echo "${kv#*=}"; return 0; }
    done
    echo 0
}

median() { # values...
    printf '%s\n' "$@" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

largest_of() { # values...
    printf '%s\n' "$@" | sort -g | tail -n 1
}

steps=()
for n in $STEPS; do
    [ "$n" -gt "$cap" ] && n=$cap
    steps+=("$n")
done
largest=0
for n in "${steps[@]}"; do [ "$n" -gt "$largest" ] && largest=$n; done

echo "machine: $cores cores; descriptor limit $server_limit; ${bitrate} kbit/s; warm-up ${WARMUP} s, window ${WINDOW} s;" \
    "median of $RUNS runs"
metadata_flag=()
[ "$METADATA" = 1 ] && metadata_flag=(--metadata)

for cpucount in $CPUCOUNTS; do
    start_server "$cpucount" $((largest + 1000))
    start_source
    sleep "$WARMUP"
    idle_kb=$(resident_kb "$server_pid")
    echo
    echo "cpucount=$cpucount (server resident with no listener: ${idle_kb} KiB)"
    printf '%8s %14s %14s %9s %7s %9s %11s\n' listeners "us/listener-s" "KiB/listener" lagging failed closed malformed
    for n in "${steps[@]}"; do
        us=() kib=() lag=() failed=() closed=() bad=()
        for run in $(seq "$RUNS"); do
            "$load_bin" --port "$port" --count "$n" --rate "$RATE" --warmup "$WARMUP" --window "$WINDOW" \
                --bitrate "$bitrate" --watch "$server_pid" "${metadata_flag[@]}" >"$work/step.txt" &
            load_pid=$!
            wait "$load_pid" || { echo "the load tool failed at $n listeners" >&2; exit 1; }
            load_pid=""
            line=$(cat "$work/step.txt")
            live=$(field "$line" live)
            us+=("$(awk -v live="$live" -v cpu="$(field "$line" server_cpu_s)" -v w="$WINDOW" \
                'BEGIN { print (live > 0 ? cpu * 1e6 / (live * w) : 0) }')")
            kib+=("$(awk -v rss="$(field "$line" server_rss_kb)" -v idle="$idle_kb" -v n="$n" \
                'BEGIN { print (rss - idle) / n }')")
            lag+=("$(field "$line" lagging)")
            failed+=("$(field "$line" failed)")
            closed+=("$(field "$line" closed)")
            bad+=("$(field "$line" malformed)")
            echo "  cpucount=$cpucount listeners=$n run=$run: $line" >>"$work/lines.txt"
            # The server drops the closed listeners at their next wake-up.
            sleep 3
        done
        awk -v n="$n" -v us="$(median "${us[@]}")" -v kib="$(median "${kib[@]}")" -v lag="$(largest_of "${lag[@]}")" \
            -v failed="$(largest_of "${failed[@]}")" -v closed="$(largest_of "${closed[@]}")" \
            -v bad="$(largest_of "${bad[@]}")" \
            'BEGIN { printf "%8d %14.1f %14.2f %9d %7d %9d %11d\n", n, us, kib, lag, failed, closed, bad }'
    done
    cleanup
done
echo
echo "load tool lines:"
cat "$work/lines.txt"
