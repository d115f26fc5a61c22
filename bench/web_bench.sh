#!/usr/bin/env bash
# wrk against the web server and against nginx (one worker) serving the same
# 1 KiB and 1 MiB files over kept-alive connections, with 50 and 200
# connections, in one run; prints req/s, MB/s and p99 latency and the
# ratios ours / nginx.
#
# Usage: bench/web_bench.sh [build dir] [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
for tool in wrk nginx; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install wrk nginx-light)"; exit 1; }
done
cmake --build "$build" -j4 --target web_bench_host >/dev/null

dir=$(mktemp -d)
mkdir -p "$dir/doc"
head -c 1024 /dev/urandom >"$dir/doc/1k.bin"
head -c 1048576 /dev/urandom >"$dir/doc/1m.bin"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port)
theirs=$(free_port)

cat >"$dir/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
error_log $dir/error.log; pid $dir/nginx.pid;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on; tcp_nopush on;
    keepalive_requests 1000;
    client_body_temp_path $dir/body; proxy_temp_path $dir/proxy;
    types { application/octet-stream bin; }
    server { listen 127.0.0.1:$theirs; root $dir/doc; }
}
CONF

"$build/bin/web_bench_host" "$ours" "$dir/doc" &
host=$!
nginx -p "$dir" -c "$dir/nginx.conf" &
ngx=$!
cleanup() { kill "$host" "$ngx" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
for p in "$ours" "$theirs"; do
    for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$p/1k.bin" && break; sleep 0.1; done
done

# wrk's summary as "req/s MB/s p99-ms".
measure() {
    wrk -t2 -c"$2" -d"${seconds}s" --latency "$1" | awk '
        function mb(v) { if (v ~ /GB$/) return v * 1024; if (v ~ /MB$/) return v + 0; if (v ~ /KB$/) return v / 1024; return v / 1048576 }
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        /Requests\/sec:/ { rps = $2 }
        /Transfer\/sec:/ { rate = mb($2) }
        /^ *99%/ { p99 = ms($2) }
        END { printf "%.0f %.1f %.2f\n", rps, rate, p99 }'
}

printf '%-8s %5s | %10s %10s %6s | %9s %9s %6s | %8s %8s %6s\n' file conns "req/s" "nginx" ratio "MB/s" nginx ratio "p99 ms" nginx ratio
for file in 1k.bin 1m.bin; do
    for c in 50 200; do
        read -r r1 m1 p1 < <(measure "http://127.0.0.1:$ours/$file" "$c")
        read -r r2 m2 p2 < <(measure "http://127.0.0.1:$theirs/$file" "$c")
        awk -v f="$file" -v c="$c" -v r1="$r1" -v r2="$r2" -v m1="$m1" -v m2="$m2" -v p1="$p1" -v p2="$p2" 'BEGIN {
            printf "%-8s %5d | %10d %10d %6.2f | %9.1f %9.1f %6.2f | %8.2f %8.2f %6.2f\n",
                f, c, r1, r2, (r2 ? r1 / r2 : 0), m1, m2, (m2 ? m1 / m2 : 0), p1, p2, (p2 ? p1 / p2 : 0) }'
    done
done
