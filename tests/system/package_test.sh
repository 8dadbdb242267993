#!/usr/bin/env bash
# The Debian packages, end to end: scripts/build-packages makes both from the
# programs of this build folder; they go into a fresh root (this machine's own
# system under an overlay in a mount namespace of the test's own, without any
# trace of Quenbrook), get checked, removed and purged there, and lintian
# reports no error on them. The machine itself stays untouched.
#
# Usage: package_test.sh SOURCE_DIR BUILD_DIR. Exit 77: skipped.
set -euo pipefail

src=$1
build=$2
skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (mount namespace, overlay, chroot)"
for tool in unshare chroot lintian dpkg-shlibdeps cpack; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done

scratch=$(mktemp -d /tmp/qb-package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
start=$SECONDS

QB_BUILD_DIR=$build "$src/scripts/build-packages" "$scratch/debs"
version=$(grep -m1 -o 'project(Quenbrook VERSION [0-9.]*' "$src/CMakeLists.txt" | awk '{print $3}')
arch=$(dpkg --print-architecture)
core_deb=$scratch/debs/quenbrook_${version}_${arch}.deb
console_deb=$scratch/debs/quenbrook-console_${version}_${arch}.deb
if [ ! -f "$core_deb" ] || [ ! -f "$console_deb" ]; then
    ls -l "$scratch/debs"
    echo "FAIL: the packages are not named quenbrook[-console]_${version}_${arch}.deb"
    exit 1
fi
echo "built in $((SECONDS - start)) s"

# Library dependencies found by dpkg-shlibdeps, not typed in.
depends_core=$(dpkg-deb -f "$core_deb" Depends)
depends_console=$(dpkg-deb -f "$console_deb" Depends)
echo "quenbrook Depends: $depends_core"
echo "quenbrook-console Depends: $depends_console"
fail=0
for dep in 'libc6 (>= ' 'libsqlite3-0 (>= ' 'libstdc++6 (>= ' iptables; do
    [[ $depends_core == *"$dep"* ]] || { echo "FAIL: quenbrook does not depend on $dep"; fail=1; }
done
for dep in 'libc6 (>= ' 'libqt6widgets6 (>= ' 'libqt6core6 (>= '; do
    [[ $depends_console == *"$dep"* ]] || {
        echo "FAIL: quenbrook-console does not depend on $dep"
        fail=1
    }
done

# The installation checks run in the fresh root; the expected unit is the
# source's with the installed program's path.
sed 's|@QBCORE@|/usr/bin/qbcore|g' "$src/packaging/qbservice.service" >"$scratch/unit"
cat >"$scratch/in-root.sh" <<'INROOT'
set -u
fail=0
check() { # description, command...
    local what=$1
    shift
    if ! "$@" >/dev/null 2>&1; then
        echo "FAIL: $what"
        fail=1
    fi
}
mode_is() { [ "$(stat -c '%a %U:%G %F' "$1")" = "$2" ]; }
status_is() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "$2" ]; }
wants=/etc/systemd/system/multi-user.target.wants/qbservice.service

# A fresh root: no package of ours, no file of a previous install.
dpkg --purge quenbrook quenbrook-console >/dev/null 2>&1
rm -rf /etc/quenbrook /var/lib/quenbrook /etc/systemd/system/qbservice.service "$wants" \
    /var/lib/systemd/deb-systemd-helper-enabled/*qbservice* \
    /var/lib/systemd/deb-systemd-helper-masked/qbservice.service

# Plain dpkg: an unmet dependency fails here.
if ! dpkg -i /debs/quenbrook_*.deb /debs/quenbrook-console_*.deb; then
    echo "FAIL: dpkg -i"
    exit 1
fi
check "quenbrook installed" status_is quenbrook "install ok installed"
check "quenbrook-console installed" status_is quenbrook-console "install ok installed"
for f in /usr/bin/qbcore /usr/bin/qbctl /usr/bin/qbgui; do
    check "$f 755 root:root" mode_is $f "755 root:root regular file"
    check "$f finds its libraries" sh -c "! ldd $f | grep -q 'not found'"
done
for f in /lib/systemd/system/qbservice.service /etc/quenbrook/qbcore.conf \
    /usr/share/applications/quenbrook-console.desktop \
    /usr/share/icons/hicolor/scalable/apps/quenbrook.svg \
    /usr/share/doc/quenbrook/copyright /usr/share/doc/quenbrook-console/copyright; do
    check "$f 644 root:root" mode_is $f "644 root:root regular file"
done
check "state folder 700" mode_is /var/lib/quenbrook "700 root:root directory"
check "the unit as built" cmp /lib/systemd/system/qbservice.service /expected.service
check "the configuration is a conffile" \
    sh -c "dpkg-query -W -f='\${Conffiles}' quenbrook | grep -q '^ /etc/quenbrook/qbcore.conf '"
check "the unit enabled" test "$(readlink $wants)" = /lib/systemd/system/qbservice.service
version=$(/usr/bin/qbcore --version)
echo "qbcore --version: $version"
check "qbcore --version names the package version" \
    test "$version" = "qbcore $(dpkg-query -W -f='${Version}' quenbrook)"

# The administrator's changes and the service's database.
echo "CommandPort=8702" >>/etc/quenbrook/qbcore.conf
echo data >/var/lib/quenbrook/qbcore.db

# Removed: programs and unit gone, configuration and database kept.
dpkg --remove quenbrook >/dev/null || { echo "FAIL: dpkg --remove"; fail=1; }
check "removed: config-files left" status_is quenbrook "deinstall ok config-files"
for f in /usr/bin/qbcore /usr/bin/qbctl /lib/systemd/system/qbservice.service; do
    check "removed: $f gone" test ! -e $f
done
check "removed: the configuration kept" grep -q '^CommandPort=8702' /etc/quenbrook/qbcore.conf
check "removed: the database kept" test -f /var/lib/quenbrook/qbcore.db
check "removed: the console stays" test -x /usr/bin/qbgui

# Reinstalled: the configuration as the administrator left it, enabled again.
dpkg -i /debs/quenbrook_*.deb >/dev/null || { echo "FAIL: dpkg -i again"; fail=1; }
check "reinstalled: the configuration kept" grep -q '^CommandPort=8702' /etc/quenbrook/qbcore.conf
check "reinstalled: enabled" test -L $wants

# Purged: nothing left of either.
dpkg --purge quenbrook quenbrook-console >/dev/null || { echo "FAIL: dpkg --purge"; fail=1; }
check "purged: not known to dpkg" sh -c "! dpkg-query -W quenbrook"
for f in /etc/quenbrook /var/lib/quenbrook /etc/systemd/system/qbservice.service $wants \
    /usr/bin/qbgui /usr/share/applications/quenbrook-console.desktop \
    /usr/share/doc/quenbrook /usr/share/doc/quenbrook-console; do
    check "purged: $f gone" test ! -e $f -a ! -L $f
done
check "purged: no enablement remembered" \
    sh -c "! ls /var/lib/systemd/deb-systemd-helper-enabled | grep -q qbservice"
exit $fail
INROOT

# The root: / read-only below an overlay whose changes live in a tmpfs of the
# namespace; a tmpfs /run without systemd in it, so nothing gets started.
install_start=$SECONDS
if ! unshare --mount --propagation private bash -euc '
    s=$1
    mkdir -p "$s/ns"
    mount -t tmpfs -o size=512m tmpfs "$s/ns"
    mkdir "$s/ns/upper" "$s/ns/work" "$s/ns/root"
    mount -t overlay overlay -o lowerdir=/,upperdir="$s/ns/upper",workdir="$s/ns/work" \
        "$s/ns/root"
    r=$s/ns/root
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs tmpfs "$r/run"
    mount -t tmpfs tmpfs "$r/tmp"
    mkdir "$r/debs"
    cp "$s"/debs/*.deb "$r/debs/"
    cp "$s/unit" "$r/expected.service"
    cp "$s/in-root.sh" "$r/in-root.sh"
    chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        bash /in-root.sh
' package-root "$scratch"; then
    fail=1
fi
echo "installed, checked and removed in $((SECONDS - install_start)) s"

lint_start=$SECONDS
lint=$(lintian --tag-display-limit 0 "$core_deb" "$console_deb" 2>&1 || true)
echo "$lint"
echo "lintian in $((SECONDS - lint_start)) s"
if grep -q '^E: ' <<<"$lint"; then
    echo "FAIL: lintian reports errors"
    fail=1
fi
echo "total $((SECONDS - start)) s"
exit $fail
