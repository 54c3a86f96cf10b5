#!/bin/bash
# Runs every benchmark: builds the bench targets, runs the micro-benchmarks,
# then the whole-process comparison (floor, app, patched variants, Chromium
# --app) and the bridge latency probe under Xvfb in a private network
# namespace. Figures go to $TAVRINE_BENCH_OUT (default /tmp/tavrine-bench-results).
#
#   bench/run.sh                 # everything, 5 rounds
#   TAVRINE_BENCH_ROUNDS=9 bench/run.sh
#   bench/run.sh --only app      # extra args go to whole_process.py
#
# Needs root (namespace, bind mounts, port 443). Installs what only the
# benchmarks need (hyperfine, chromium) from Debian when missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
export TAVRINE_BENCH_BUILD="${TAVRINE_BENCH_BUILD:-/tmp/tavrine-bench-build}"
export TAVRINE_BENCH_OUT="${TAVRINE_BENCH_OUT:-/tmp/tavrine-bench-results}"
export TAVRINE_BENCH_ROUNDS="${TAVRINE_BENCH_ROUNDS:-5}"
build="$TAVRINE_BENCH_BUILD"
out="$TAVRINE_BENCH_OUT"

if [[ "${TAVRINE_BENCH_INSIDE:-}" != 1 ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "bench/run.sh: needs root (unshare -mn, bind mounts, port 443)" >&2
        exit 2
    fi
    missing=()
    command -v hyperfine >/dev/null || missing+=(hyperfine)
    command -v chromium >/dev/null || missing+=(chromium)
    if ((${#missing[@]})); then
        echo "bench/run.sh: installing ${missing[*]}" >&2
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
            --no-install-recommends "${missing[@]}" >&2 ||
            echo "bench/run.sh: could not install ${missing[*]}; going on without" >&2
    fi

    # The service address points at the https stand-in, as for the e2e tests.
    cmake -S "$repo" -B "$build" -DTAVRINE_SERVICE_URL=https://tavrine.test -DTAVRINE_BUILD_BENCH=ON \
        -DTAVRINE_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j2

    mkdir -p "$out"
    {
        echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)," \
             "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
        echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
        echo "date: $(date -u +%Y-%m-%dT%H:%MZ)"
        echo "webkit2gtk-4.1: $(dpkg-query -W -f='${Version}' libwebkit2gtk-4.1-0 2>/dev/null)," \
             "chromium: $(dpkg-query -W -f='${Version}' chromium 2>/dev/null || echo none)"
    } | tee "$out/machine.txt"

    echo "== micro-benchmarks" >&2
    "$build/bench/bench-micro" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/micro.json" --benchmark_out_format=json | tee "$out/micro.txt"

    echo "== whole-process runs" >&2
    export TAVRINE_BENCH_INSIDE=1
    exec unshare --mount --net --propagation private -- "$0" "$@"
fi

# --- inside the namespace -------------------------------------------------------
work="$(mktemp -d /tmp/tavrine-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
ip link set lo up
# getaddrinfo with AI_ADDRCONFIG answers nothing while only loopback has an
# address; a documentation address on a second link fixes that (no traffic).
if ip link add tvb0 type veth peer name tvb1 2>/dev/null; then
    ip link set tvb1 up
else
    ip link add tvb0 type dummy
fi
ip addr add 192.0.2.1/32 dev tvb0
ip link set tvb0 up
printf '127.0.0.1 localhost\n127.0.0.1 tavrine.test www.tavrine.test\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

certs="$work/certs"
mkdir -p "$certs"
(
    cd "$certs"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca.key -out ca.pem -subj "/CN=Tavrine bench CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=tavrine.test" 2>/dev/null
    printf 'subjectAltName=DNS:tavrine.test,DNS:*.tavrine.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
        >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
        -out server.pem 2>/dev/null
)
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$certs/ca.pem" >"$certs/bundle.crt"
mount --bind "$certs/bundle.crt" "$bundle"
# Chromium does not read that bundle; it is told to trust the test server's
# key (the flag works only with --user-data-dir, which it gets).
TAVRINE_BENCH_SPKI="$(openssl x509 -in "$certs/server.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)"
export TAVRINE_BENCH_CERTS="$certs" TAVRINE_BENCH_SPKI
export PYTHONDONTWRITEBYTECODE=1

/usr/bin/python3 "$here/whole_process.py" --build "$build" --rounds "$TAVRINE_BENCH_ROUNDS" --out "$out" "$@"
