#!/bin/bash
# End-to-end tests: the real app under Xvfb against a local https stand-in of
# the service. Everything runs in a private mount + network namespace, so the
# test host names, the test CA and the loopback servers never leak into the
# machine. Usage: tests/e2e/run.sh [pytest args]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
export TAVRINE_BIN="${TAVRINE_BIN:-$repo/build-e2e/desktop/tavrine-desktop}"

if [[ "${TAVRINE_E2E_INSIDE:-}" != 1 ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "run.sh: needs root (unshare -mn, bind mounts, ports 80/443)" >&2
        exit 2
    fi
    export TAVRINE_E2E_INSIDE=1
    # unshare makes the new mount tree private, so nothing below propagates out.
    exec unshare --mount --net --propagation private -- "$0" "$@"
fi

work="$(mktemp -d /tmp/tavrine-e2e.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# --- network -----------------------------------------------------------------
ip link set lo up
# getaddrinfo with AI_ADDRCONFIG (GLib uses it) answers nothing when only
# loopback has an address, even for names in /etc/hosts. A documentation
# address on a second link makes it look; no traffic is ever sent there.
if ip link add tve0 type veth peer name tve1 2>/dev/null; then
    ip link set tve1 up
    extra=tve0
else
    ip link add tve0 type dummy
    extra=tve0
fi
ip addr add 192.0.2.1/32 dev "$extra"
ip link set "$extra" up

names=(tavrine.test www.tavrine.test a.b.tavrine.test login.tavrine.test
       api.tavrine.test evil.test www.evil.test eviltavrine.test
       tavrine.test.evil.test other.test)
{
    echo "127.0.0.1 localhost"
    echo "::1 localhost ip6-localhost ip6-loopback"
    echo "127.0.0.1 ${names[*]}"
} >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# --- certificates ------------------------------------------------------------
# A fresh CA per run; its key never leaves this temp dir. GnuTLS (under
# glib-networking, which WebKitGTK's network process uses), curl and Python's
# ssl all read the system bundle, so the CA is appended to a copy of it that
# is mounted over the original.
certs="$work/certs"
mkdir -p "$certs"
sans="DNS:localhost,IP:127.0.0.1,DNS:*.tavrine.test,DNS:*.evil.test"
for n in "${names[@]}"; do sans+=",DNS:$n"; done
(
    cd "$certs"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca.key -out ca.pem \
        -subj "/CN=Tavrine e2e test CA" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
        -subj "/CN=tavrine.test" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
        "$sans" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
        -days 2 -extfile server.ext -out server.pem 2>/dev/null
)
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$certs/ca.pem" >"$certs/bundle.crt"
mount --bind "$certs/bundle.crt" "$bundle"
export TAVRINE_E2E_CERTS="$certs"
export TAVRINE_E2E_HOSTS="${names[*]}"

# Debian's Python: it has python3-dbus, python3-gi, python3-xlib, pytest.
export PYTHONDONTWRITEBYTECODE=1
cd "$repo"
status=0
# With no test path given, run the whole suite.
paths=0
for a in "$@"; do [[ $a != -* && ( -e ${a%%::*} ) ]] && paths=1; done
if [[ $paths == 0 ]]; then set -- "$here" "$@"; fi
/usr/bin/python3 -m pytest -p no:cacheprovider "$@" || status=$?
exit "$status"
