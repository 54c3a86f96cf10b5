#!/bin/bash
# Package test: builds the .deb the way a release does (default service
# address, no tests), installs it with apt as a user would, checks what it put
# on the system, starts the installed app from its desktop entry on a desktop
# (Xvfb + openbox, session bus, gnome-keyring) and finds its window under the
# entry's StartupWMClass, then purges the package and checks that nothing of it
# is left. The user's keyring item lives in their home and is never touched.
#
# Usage: tests/package/run.sh [BUILD_DIR]    (default: build-package; root)
#
# Needs no network: apt resolves the package's dependencies from what
# scripts/setup installed (a simulated install checks this first), and the app
# runs in a network namespace of its own. The package is purged on every exit
# path, and the test refuses to run if the package was installed before.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(realpath -m "${1:-$repo/build-package}")"
config="$repo/desktop/config.json"
python=/usr/bin/python3

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

[[ $(id -u) -eq 0 ]] || { echo "run.sh: needs root (installs and purges the package)" >&2; exit 2; }
for tool in cpack dpkg-shlibdeps apt-get desktop-file-validate appstreamcli Xvfb openbox wmctrl \
            xdotool dbus-daemon gnome-keyring-daemon unshare; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup installs it)" >&2; exit 2; }
done

json() { "$python" -c 'import json,sys; v=json.load(open(sys.argv[1]))
for k in sys.argv[2:]: v=v[k]
print(v)' "$config" "$@"; }
pkg="$(json identity package name)"
version="$(json identity version)"
app_id="$(json identity identifier)"

# Never purge an installation this test did not make.
if dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -qv '^un'; then
    echo "run.sh: $pkg is already installed on this machine; remove it first (apt-get purge $pkg)" >&2
    exit 2
fi

work="$(mktemp -d /tmp/tavrine-package.XXXXXX)"
chmod 755 "$work"   # apt reads the .deb as its unprivileged _apt user
installed=0
cleanup() {
    local status=$?
    if [[ $installed == 1 ]] && dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -qv '^un'; then
        echo "cleanup: purging $pkg"
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$pkg" >"$work/purge-cleanup.log" 2>&1 \
            || dpkg --purge "$pkg" >>"$work/purge-cleanup.log" 2>&1 \
            || { echo "cleanup: could not purge $pkg:"; cat "$work/purge-cleanup.log"; }
    fi
    if [[ $status -ne 0 ]]; then
        echo "logs kept in $work" >&2
    else
        rm -rf "$work"
    fi
    exit "$status"
}
# On a signal, the desktop checker is told to end first: it stops the app,
# the keyring, the bus, openbox and Xvfb it started before the purge.
checker=0
on_signal() {
    if [[ $checker != 0 ]]; then
        kill -TERM "$checker" 2>/dev/null || true
        wait "$checker" 2>/dev/null || true
    fi
    exit 130
}
trap cleanup EXIT
trap on_signal INT TERM

# --- build -------------------------------------------------------------------
# -U drops overrides a reused build dir may carry, so the package always has
# the configuration's own service address and identifier.
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRINE_BUILD_TESTS=OFF \
      -UTAVRINE_SERVICE_URL -UTAVRINE_APP_ID >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" -j"$(nproc)" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$build"/packages/"${pkg}_${version}_"*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no single ${pkg}_${version}_*.deb: $(ls "$build/packages")"
deb="$work/$(basename "${debs[0]}")"
cp "${debs[0]}" "$deb"
ok "built $(basename "$deb")"

# --- the package's control data -------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == "$pkg" ]] || fail "Package is '$(field Package)', not '$pkg'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not '$version'"
# Package names of a relation field, one a line (versions and "|" dropped).
names() { field "$1" | sed -E 's/ *\([^)]*\)//g; s/ *[|,] */\n/g'; }
depends="$(field Depends)"
# dpkg-shlibdeps computed these from the binary; none is written by hand.
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libayatana-appindicator3-1; do
    names Depends | grep -qxF "$lib" || fail "Depends lacks $lib: $depends"
done
names Recommends | grep -qxF gnome-keyring || fail "Recommends lacks gnome-keyring: $(field Recommends)"
ok "control: $pkg $version; Depends: $depends; Recommends: $(field Recommends)"

# --- install ------------------------------------------------------------------
# Every file of ours anywhere a package installs to, before we start.
leftovers() {
    find /usr /etc /opt /var/lib/dpkg/info \
         \( -iname "*tavrine*" -o -name "${app_id}*" \) -print 2>/dev/null | sort
}
leftovers >"$work/before.txt"
# Only our package may be new: everything it needs is on the machine already,
# so apt has nothing to download.
apt-get install -s -q "$deb" >"$work/simulate.log" 2>&1 || { cat "$work/simulate.log"; fail "apt-get install -s $deb"; }
[[ $(grep '^Inst ' "$work/simulate.log" | cut -d' ' -f2 | tr '\n' ' ') == "$pkg " ]] \
    || { cat "$work/simulate.log"; fail "installing $pkg would fetch more packages"; }
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log"; fail "apt-get install $deb"; }
[[ $(dpkg-query -W -f='${Version}' "$pkg") == "$version" ]] || fail "$pkg $version is not installed"
dpkg -L "$pkg" | sort >"$work/files.txt"
for path in /usr/bin/tavrine-desktop \
            "/usr/share/applications/$app_id.desktop" \
            "/usr/share/metainfo/$app_id.metainfo.xml" \
            "/usr/share/icons/hicolor/32x32/apps/$app_id.png" \
            "/usr/share/icons/hicolor/128x128/apps/$app_id.png" \
            "/usr/share/icons/hicolor/256x256/apps/$app_id.png"; do
    grep -qxF "$path" "$work/files.txt" || fail "the package does not own $path"
    [[ -f $path ]] || fail "$path is not installed"
done
ok "installed $pkg $version ($(grep -c . "$work/files.txt") paths)"

# --- the installed app on a desktop ---------------------------------------------
# A network namespace with only loopback: the app and its desktop run without
# reaching any service (with no token stored, the login page is local anyway).
# In the background, so that a signal reaches the trap at once (see on_signal).
PYTHONDONTWRITEBYTECODE=1 unshare --net -- sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh \
    "$python" -u "$here/check_installed.py" "$config" /usr "$work/launch" &
checker=$!
wait "$checker" || fail "installed app checks (logs in $work/launch)"
checker=0

# --- remove -------------------------------------------------------------------
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$pkg" >"$work/purge.log" 2>&1 \
    || { cat "$work/purge.log"; fail "apt-get purge $pkg"; }
installed=0
if dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -qv '^un'; then
    fail "$pkg is still known to dpkg: $(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg")"
fi
while read -r path; do
    if [[ -d $path && ! -L $path ]]; then
        # A directory may stay only while another package owns it.
        dpkg -S "$path" >/dev/null 2>&1 || fail "directory $path left behind, owned by no package"
    elif [[ -e $path || -L $path ]]; then
        fail "$path left behind"
    fi
done <"$work/files.txt"
leftovers >"$work/after.txt"
diff -u "$work/before.txt" "$work/after.txt" >"$work/leftovers.diff" \
    || { cat "$work/leftovers.diff"; fail "files named after the app differ from before the install"; }
ok "purged $pkg: every path of dpkg -L is gone or belongs to another package; nothing named after the app remains"
echo "package test passed"
