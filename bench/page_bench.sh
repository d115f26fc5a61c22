#!/usr/bin/env bash
# wrk against a template page (100 conference rows, each with values and
# conditions, plus an include) and against a static file of the same size
# from the same server, in one run; prints req/s and p99 latency.
#
# Usage: bench/page_bench.sh [build dir] [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
cmake --build "$build" -j4 --target web_bench_host >/dev/null

dir=$(mktemp -d)
mkdir -p "$dir/doc/inc"
echo '<header><?#ServerVersion?> <?#OnlineCount?></header>' >"$dir/doc/inc/head.vrl"
{
    echo '<!DOCTYPE html><html><body><?include /inc/head.vrl?><table>'
    for i in $(seq 100); do
        echo "<tr><td>room$i</td><td><?&q?></td><td><?(&n<$i)open?><?(&n>=$i)full?></td><td><?(=flag&=4)<-#ServerType->?></td></tr>"
    done
    echo '</table></body></html>'
} >"$dir/doc/page.vrl"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/bin/web_bench_host" "$port" "$dir/doc" vrl &
host=$!
cleanup() { kill "$host" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 100); do curl -fs -o "$dir/doc/page.html" "http://127.0.0.1:$port/page.vrl?q=x&n=50" && break; sleep 0.1; done
size=$(stat -c %s "$dir/doc/page.html")

measure() {
    wrk -t2 -c"$2" -d"${seconds}s" --latency "$1" | awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        /Requests\/sec:/ { rps = $2 }
        /^ *99%/ { p99 = ms($2) }
        END { printf "%.0f %.2f\n", rps, p99 }'
}

echo "page: $size bytes"
printf '%5s | %10s %10s %6s | %8s %8s\n' conns "page req/s" "static" ratio "page p99" "static"
for c in 50 200; do
    read -r r1 p1 < <(measure "http://127.0.0.1:$port/page.vrl?q=x&n=50" "$c")
    read -r r2 p2 < <(measure "http://127.0.0.1:$port/page.html" "$c")
    awk -v c="$c" -v r1="$r1" -v r2="$r2" -v p1="$p1" -v p2="$p2" 'BEGIN {
        printf "%5d | %10d %10d %6.2f | %8.2f %8.2f\n", c, r1, r2, (r2 ? r1 / r2 : 0), p1, p2 }'
done
