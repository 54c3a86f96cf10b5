#!/bin/sh
# Runs a command against a private Secret Service, or deliberately without one.
#
#   with_keyring.sh --keyring    CMD...  private session bus + an unlocked gnome-keyring
#   with_keyring.sh --no-keyring CMD...  private session bus with nothing else on it
#   with_keyring.sh --no-bus     CMD...  no session bus at all
#
# HOME and XDG_RUNTIME_DIR point into a temporary directory that is removed
# afterwards, so the user's own keyring is never touched. The bus gets no
# service directories: nothing can be started on demand, only what we start.
# TAVRINE_TEST_BUS tells the tests which of the three worlds they are in.
set -eu

mode=${1:?mode}
shift

if [ "$mode" = --inside-keyring ]; then
    # Inside the private bus: start the keyring, wait for it, run the command.
    printf '%s' "test-keyring-password" |
        gnome-keyring-daemon --foreground --unlock --components=secrets >"$TMPROOT/keyring.log" 2>&1 &
    keyring_pid=$!
    ready=no
    for _ in $(seq 1 100); do
        if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
            org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
            grep -q '/org/freedesktop/secrets/collection/'; then
            ready=yes
            break
        fi
        sleep 0.05
    done
    status=0
    if [ "$ready" = yes ]; then
        "$@" || status=$?
    else
        echo "with_keyring.sh: gnome-keyring did not come up; its log:" >&2
        cat "$TMPROOT/keyring.log" >&2
        status=1
    fi
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
    exit "$status"
fi

TMPROOT=$(mktemp -d "${TMPDIR:-/tmp}/tavrine-keyring.XXXXXX")
trap 'rm -rf "$TMPROOT"' EXIT INT TERM
export TMPROOT
export HOME="$TMPROOT/home"
export XDG_RUNTIME_DIR="$TMPROOT/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK || true

cat >"$TMPROOT/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$TMPROOT</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

status=0
case "$mode" in
--keyring)
    TAVRINE_TEST_BUS=keyring dbus-run-session --config-file="$TMPROOT/bus.conf" -- "$0" --inside-keyring "$@" ||
        status=$?
    ;;
--no-keyring)
    TAVRINE_TEST_BUS=empty dbus-run-session --config-file="$TMPROOT/bus.conf" -- "$@" || status=$?
    ;;
--no-bus)
    TAVRINE_TEST_BUS=none "$@" || status=$?
    ;;
*)
    echo "with_keyring.sh: unknown mode $mode" >&2
    status=2
    ;;
esac
exit "$status"
