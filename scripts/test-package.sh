#!/usr/bin/env bash
# The Debian package, end to end, on this machine (as root):
#   - builds it once with dpkg-buildpackage from a copy of the tree in
#     build-deb/ (a Release build with warnings as errors; the .deb lands in
#     build-deb/), and checks it with lintian (an error fails);
#   - installs it with apt-get, checks its files, conffiles, account,
#     directories and modes;
#   - starts the proxy as the unit does (its ExecStartPre and ExecStart, as
#     the quarvelin account; systemd need not run), sends a request through
#     it to a local origin, and reloads it as the unit's ExecReload does;
#   - upgrades to the same build repacked with a higher version and a
#     changed shipped configuration, and checks the administrator's edited
#     configuration is kept; starts it and sends a request again;
#   - removes it (the configuration stays), purges it, and checks nothing is
#     left: no file of the package, no configuration, logs, cache or account.
# Whatever happens, the proxy and the origin are stopped by their PIDs and
# the package is purged on exit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$top/build-deb
src=$work/quarvelin
user=quarvelin
export DEBIAN_FRONTEND=noninteractive

fail() {
    echo "test-package: FAIL: $*" >&2
    exit 1
}
step() {
    echo "test-package: [${SECONDS}s] $*"
}

[ "$(id -u)" -eq 0 ] || fail "run me as root"
# The package is always built and checked (it is CI's Release build). The
# install test runs only where it touches nothing of the machine's own:
#  - the service is started by hand as its unit would start it; where
#    systemd runs, the package's postinst starts it itself and the two
#    would clash;
#  - neither an installed package nor an account of another install may be
#    touched: the test purges what it installed and checks the account is
#    gone.
install_skipped=
if [ -d /run/systemd/system ]; then
    install_skipped="systemd runs this machine (the package would start the service itself)"
elif dpkg-query -W -f='${Status}' quarvelin 2>/dev/null | grep -q ' installed$'; then
    install_skipped="the quarvelin package is installed already"
elif getent passwd "$user" >/dev/null || getent group "$user" >/dev/null; then
    install_skipped="an account or group '$user' exists already (an install from source?)"
fi

installed=no
proxy_pid=
origin_pid=
cleanup() {
    local rc=$?
    if [ -n "$proxy_pid" ] && kill -0 "$proxy_pid" 2>/dev/null; then
        kill -TERM "$proxy_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$proxy_pid" 2>/dev/null || true
    fi
    if [ -n "$origin_pid" ]; then
        kill "$origin_pid" 2>/dev/null || true
        wait "$origin_pid" 2>/dev/null || true
    fi
    if [ "$installed" = yes ]; then
        dpkg -P quarvelin >/dev/null 2>&1 || echo "test-package: cleanup: dpkg -P quarvelin failed" >&2
    fi
    rm -rf /run/quarvelin "$work/repack" "$work/origin"
    [ $rc -eq 0 ] && echo "test-package: OK in ${SECONDS}s" || echo "test-package: failed after ${SECONDS}s" >&2
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ------------------------------------------------------------------ build
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=$(sed -n 's/^project(quarvelin VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ "$version" = "$upstream" ] ||
    fail "debian/changelog says $version, CMakeLists.txt $upstream: add a changelog entry for $upstream"
arch=$(dpkg --print-architecture)
deb=$work/quarvelin_${version}_${arch}.deb
new_version=${version}+1
new_deb=$work/quarvelin_${new_version}_${arch}.deb

step "building the package from a copy of the tree in $work"
rm -rf "$work"
mkdir -p "$src"
# The files git knows (tracked, or new and not ignored): no build tree.
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -xf - -C "$src"
# nocheck: the unit tests run in CI's own trees (build/, build-asan/).
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
    dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1); then
    tail -n 40 "$work/build.log" >&2
    fail "dpkg-buildpackage failed (the whole output: $work/build.log)"
fi
[ -f "$deb" ] || fail "no $deb"
step "built $(basename "$deb")"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian.log" ||
    fail "lintian reports errors"

# The upgrade: the same build with a higher version and a shipped
# configuration that changed, so that dpkg meets an edited conffile the new
# package changes too. No second compile.
step "repacking as $new_version"
dpkg-deb -R "$deb" "$work/repack"
sed -i "s/^Version: .*/Version: $new_version/" "$work/repack/DEBIAN/control"
printf '<!-- the shipped configuration of %s -->\n' "$new_version" >>"$work/repack/etc/quarvelin/quarvelin.xml"
(cd "$work/repack" && sed -i "s|^[0-9a-f]*  etc/quarvelin/quarvelin.xml\$|$(md5sum etc/quarvelin/quarvelin.xml)|" DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/repack" "$new_deb" >/dev/null
rm -rf "$work/repack"

# ---------------------------------------------------------------- install
if [ -n "$install_skipped" ]; then
    step "built and checked; the install test is skipped: $install_skipped"
    exit 0
fi
step "installing $(basename "$deb")"
installed=yes
apt-get install -y -qq "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "install"; }
dpkg -L quarvelin | sort >"$work/files.txt"

for f in /usr/sbin/quarvelin /usr/sbin/quarvelin-setup; do
    [ -x "$f" ] || fail "$f is missing or not executable"
done
for f in /etc/quarvelin/quarvelin.xml /etc/quarvelin/section.xml /etc/logrotate.d/quarvelin \
    /lib/systemd/system/quarvelin.service /usr/share/quarvelin/quarvelin.xml \
    /usr/share/man/man8/quarvelin.8.gz /usr/share/doc/quarvelin/examples/prometheus-quarvelin.yml \
    /usr/share/doc/quarvelin/examples/quarvelin-grafana-dashboard.json; do
    [ -f "$f" ] || fail "$f is missing"
done
[ -d /usr/lib/quarvelin/modules ] || fail "the module directory is missing"
conffiles=$(dpkg-query -W -f='${Conffiles}' quarvelin)
for f in /etc/quarvelin/quarvelin.xml /etc/quarvelin/section.xml /etc/logrotate.d/quarvelin; do
    grep -q " $f " <<<"$conffiles" || fail "$f is not a conffile"
done
# dh_installsystemd enabled the unit (deb-systemd-helper does that even
# where systemd does not run).
[ -L /etc/systemd/system/multi-user.target.wants/quarvelin.service ] || fail "the unit is not enabled"

IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$user") || fail "no account $user"
[ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] ||
    fail "account $user: uid $uid, home $home, shell $shell"
getent group "$user" >/dev/null || fail "no group $user"
expect_stat() {
    local got
    got=$(stat -c '%U:%G %a' "$1")
    [ "$got" = "$2" ] || fail "$1 is $got, not $2"
}
expect_stat /var/log/quarvelin "$user:$user 750"
expect_stat /var/cache/quarvelin "$user:$user 750"
expect_stat /etc/quarvelin "root:$user 750"
expect_stat /etc/quarvelin/quarvelin.xml "root:$user 640"
expect_stat /etc/quarvelin/section.xml "root:$user 640"

# ------------------------------------------------------------ the service
mkdir -p "$work/origin"
echo "through the packaged proxy" >"$work/origin/hello.txt"
origin_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/origin" "$origin_port" >/dev/null 2>&1 &
origin_pid=$!

# The administrator's edit: the shipped port 8080 may be taken here.
port=$(free_port)
grep -q '<port>8080</port>' /etc/quarvelin/quarvelin.xml || fail "the shipped configuration does not listen on 8080"
sed -i "s|<port>8080</port>|<port>$port</port>|" /etc/quarvelin/quarvelin.xml

unit=/lib/systemd/system/quarvelin.service
# A setting of the unit, continuation lines joined.
unit_setting() {
    sed -e ':a' -e '/\\$/N; s/\\\n[[:space:]]*/ /; ta' "$unit" | sed -n "s/^$1=//p"
}
start_pre=$(unit_setting ExecStartPre)
start=$(unit_setting ExecStart)
pid_file=$(unit_setting PIDFile)
[ -n "$start_pre" ] && [ -n "$start" ] && [ -n "$pid_file" ] || fail "the unit lacks ExecStartPre, ExecStart or PIDFile"

# As systemd would: /run/quarvelin (RuntimeDirectory, with the unit's mode),
# UMask, the account, the check, then the start; the proxy detaches.
start_service() {
    install -d -o "$user" -g "$user" -m "$(unit_setting RuntimeDirectoryMode)" /run/quarvelin
    # shellcheck disable=SC2086 # the unit's command lines are split into words
    (umask "$(unit_setting UMask)" && runuser -u "$user" -- $start_pre && runuser -u "$user" -- $start) ||
        fail "the service did not start (/var/log/quarvelin/quarvelin.log)"
    for _ in $(seq 100); do [ -s "$pid_file" ] && break; sleep 0.1; done
    [ -s "$pid_file" ] || fail "no PID file $pid_file"
    proxy_pid=$(cat "$pid_file")
    [ "$(stat -c %U "/proc/$proxy_pid")" = "$user" ] || fail "the proxy does not run as $user"
}
stop_service() {
    kill -TERM "$proxy_pid"
    for _ in $(seq 100); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
    ! kill -0 "$proxy_pid" 2>/dev/null || fail "the proxy did not stop on SIGTERM"
    proxy_pid=
    rm -rf /run/quarvelin
}
request() {
    local body
    for _ in $(seq 50); do
        body=$(curl -sf --max-time 10 -x "127.0.0.1:$port" "http://127.0.0.1:$origin_port/hello.txt") && break
        sleep 0.1
    done
    [ "$body" = "through the packaged proxy" ] || fail "the request through the proxy failed ($body)"
}

# As `systemctl reload` would: the unit's ExecReload lines in order (the
# check as the account, then the signal), and the outcome in the native log.
reload_service() {
    local check signal
    check=$(unit_setting ExecReload | sed -n 1p)
    signal=$(unit_setting ExecReload | sed -n 2p)
    [ -n "$check" ] && [ -n "$signal" ] || fail "the unit lacks its two ExecReload lines"
    # shellcheck disable=SC2086 # the unit's command lines are split into words
    runuser -u "$user" -- $check || fail "the unit's reload check refused the configuration"
    ${signal//\$MAINPID/$proxy_pid} || fail "the unit's reload signal failed"
    for _ in $(seq 100); do
        grep -q "reload: configuration reloaded from /etc/quarvelin/quarvelin.xml" \
            /var/log/quarvelin/quarvelin.log && return
        sleep 0.1
    done
    fail "the reload is not in the native log"
}

step "starting the service on port $port, a request to the origin on port $origin_port"
start_service
request
grep -q "hello.txt" /var/log/quarvelin/access.log 2>/dev/null ||
    { sleep 2; grep -q "hello.txt" /var/log/quarvelin/access.log; } || fail "the request is not in the access log"
step "reloading the service as the unit does"
reload_service
request
stop_service

# ---------------------------------------------------------------- upgrade
step "upgrading to $(basename "$new_deb"), keeping the edited configuration"
apt-get install -y -qq -o Dpkg::Options::=--force-confold "$new_deb" >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log" >&2; fail "upgrade"; }
[ "$(dpkg-query -W -f='${Version}' quarvelin)" = "$new_version" ] || fail "the upgrade did not happen"
grep -q "<port>$port</port>" /etc/quarvelin/quarvelin.xml || fail "the upgrade replaced the edited configuration"
grep -q "shipped configuration of $new_version" /etc/quarvelin/quarvelin.xml.dpkg-dist ||
    fail "the new shipped configuration is not beside it as quarvelin.xml.dpkg-dist"
expect_stat /etc/quarvelin/quarvelin.xml "root:$user 640"
expect_stat /etc/quarvelin/section.xml "root:$user 640"
start_service
request
stop_service

# ---------------------------------------------------------- remove, purge
step "removing: the configuration stays"
dpkg -r quarvelin >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg -r"; }
[ ! -e /usr/sbin/quarvelin ] || fail "dpkg -r left the binary"
grep -q "<port>$port</port>" /etc/quarvelin/quarvelin.xml || fail "dpkg -r removed the configuration"

step "purging: nothing is left"
dpkg -P quarvelin >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg -P"; }
installed=no
# Directories the package shares with others (/usr/sbin, /etc) stay; every
# file of its own, and every directory named after it, is gone.
while read -r path; do
    case "$path" in
        *quarvelin*) [ ! -e "$path" ] && [ ! -L "$path" ] || fail "purge left $path" ;;
        *) [ -d "$path" ] || [ ! -e "$path" ] || fail "purge left $path" ;;
    esac
done <"$work/files.txt"
for path in /etc/quarvelin /var/log/quarvelin /var/cache/quarvelin /var/lib/quarvelin /run/quarvelin \
    /etc/systemd/system/multi-user.target.wants/quarvelin.service; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "purge left $path"
done
! getent passwd "$user" >/dev/null || fail "purge left the account $user"
! getent group "$user" >/dev/null || fail "purge left the group $user"
! dpkg-statoverride --list | grep -q quarvelin || fail "purge left a dpkg-statoverride entry"
! dpkg-query -W -f='${Status}' quarvelin 2>/dev/null | grep -q installed || fail "dpkg still knows the package"
rm -rf "$src"
