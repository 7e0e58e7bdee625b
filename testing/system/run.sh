#!/bin/bash
# The hub as a booted system: a Debian 12 root made from Debian's packages alone, with this
# build's packages installed, booted under systemd-nspawn; the checks (checks.sh) run inside as a
# unit once the boot is done, and the system powers off.
#
#   testing/system/run.sh [--keep] WORK_DIR PACKAGE_DIR
#   testing/system/run.sh --base-only WORK_DIR      (only the cached roots, e.g. ahead of time)
#
# WORK_DIR holds the cache (cache/: base roots, keyed by what they are made of, so a warm run only
# copies one and boots) and the run (amd64/: the root booted, console.log, results/ with the
# checks' output). --keep leaves the booted root in WORK_DIR/amd64/root for a look inside
# (systemd-nspawn -D WORK_DIR/amd64/root --register=no --keep-unit --boot). Every wait is bounded
# (SYSTEM_TIMEOUT, default 600 s for a boot and its checks, stretched by VELM_TEST_TIMEOUT_SCALE);
# on time-out only the processes this script started are ended. Exit status 0 when every check
# passed; 1, with one line saying why, when a check failed or the system cannot be booted here.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
KEEP=0
BASE_ONLY=0
case "${1:-}" in
    --keep) KEEP=1; shift ;;
    --base-only) BASE_ONLY=1; shift; set -- "${1:-}" . ;;
esac
[ $# -eq 2 ] || { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
mkdir -p "$1"
WORK=$(cd "$1" && pwd)
PACKAGES=$(cd "$2" && pwd)
SCALE=${VELM_TEST_TIMEOUT_SCALE:-1}
TIMEOUT=$((${SYSTEM_TIMEOUT:-600} * SCALE))
SUITE=bookworm
# What the base root holds beside minbase: systemd as PID 1, what the packages depend on, and
# what the checks use.
INCLUDE=systemd,systemd-sysv,dbus,libnng1,libfmt9,adduser,procps
# Moves on whenever base_root makes its root differently, so that a cached one is not reused.
BASE_RECIPE=1

die() {
    echo "system suite: $*" >&2
    exit 1
}

# The Debian mirror the host's apt uses for the suite: the root comes from the same place.
mirror() {
    local m=
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        m=$(awk -v s=$SUITE '/^URIs:/ {u = $2} /^Suites:/ {for (i = 2; i <= NF; i++) if ($i == s) {print u; exit}}' \
            /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
        m=$(awk -v s=$SUITE '$1 == "deb" && $3 == s {print $2; exit}' /etc/apt/sources.list)
    fi
    [ -n "$m" ] || die "no apt source for Debian $SUITE on this machine to make the root from"
    echo "$m"
}

# Why this machine cannot boot the root, or nothing when it can.
cannot_boot() {
    [ "$(id -u)" -eq 0 ] || { echo "booting a root needs root (run as root)"; return; }
    command -v systemd-nspawn >/dev/null || { echo "systemd-nspawn is missing (./dev setup installs systemd-container)"; return; }
    command -v debootstrap >/dev/null || { echo "debootstrap is missing (./dev setup installs it)"; return; }
    [ -w /sys/fs/cgroup ] || [ -w "/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)" ] ||
        { echo "no writable control group hierarchy for systemd-nspawn"; return; }
}

# The base root for this key, made once: debootstrap from the mirror, nothing else.
base_root() {
    local key dir tmp
    key=$(printf '%s\n' "$BASE_RECIPE" "$SUITE" "$INCLUDE" "$(mirror)" |
        sha256sum | cut -c1-16)
    dir=$WORK/cache/amd64-$SUITE-$key
    if [ ! -f "$dir/complete" ]; then
        echo "Making the base root (debootstrap $SUITE, cold cache): $dir" >&2
        rm -rf "$dir" "$dir.tmp"
        mkdir -p "$dir.tmp"
        if ! timeout --kill-after=10 $((900 * SCALE)) debootstrap --variant=minbase --include="$INCLUDE" \
            "$SUITE" "$dir.tmp/root" "$(mirror)" >"$dir.tmp/debootstrap.log" 2>&1; then
            tail -n 20 "$dir.tmp/debootstrap.log" >&2
            die "debootstrap failed (log: $dir.tmp/debootstrap.log)"
        fi
        rm -rf "$dir.tmp/root/var/cache/apt/archives/"*.deb
        touch "$dir.tmp/complete"
        mv "$dir.tmp" "$dir"
    fi
    echo "$dir/root"
}

# A version of velmora-tools one Debian revision later, for the upgrade check.
upgraded_tools() {
    local deb out tree
    deb=$(ls "$PACKAGES"/velmora-tools_*_amd64.deb)
    out=$1
    tree=$(mktemp -d "$WORK/upgrade.XXXXXX")
    dpkg-deb -R "$deb" "$tree/t"
    sed -i 's/^Version: \(.*\)-1$/Version: \1-2/' "$tree/t/DEBIAN/control"
    dpkg-deb --root-owner-group -Zxz --build "$tree/t" "$out/" >/dev/null
    rm -rf "$tree"
}

prepare_root() {
    local base=$1 root=$2
    rm -rf "$root"
    cp -a --reflink=auto "$base" "$root"
    local debs=$root/var/lib/velm-system-test/debs
    mkdir -p "$debs/upgrade"
    # What a hub runs: every package but the development files.
    local deb
    for deb in "$PACKAGES"/*_amd64.deb; do
        case ${deb##*/} in libvelmora-dev_*) ;; *) cp "$deb" "$debs/" ;; esac
    done
    upgraded_tools "$debs/upgrade"
    # The image step: the packages installed as an image builder does, without systemd running
    # (the units are only enabled, for the boot).
    chroot "$root" sh -c 'dpkg -i /var/lib/velm-system-test/debs/*.deb' >"$RUN/install.log" 2>&1 ||
        { tail -n 20 "$RUN/install.log" >&2; die "installing the packages into the root failed"; }
    install -m 0755 "$HERE/checks.sh" "$root/usr/local/sbin/velm-system-checks"
    cat >"$root/etc/systemd/system/velm-system-checks.service" <<'EOF'
[Unit]
Description=Checks of the booted hub system
After=multi-user.target
[Service]
Type=simple
ExecStart=/usr/local/sbin/velm-system-checks
ExecStopPost=/bin/systemctl --no-block poweroff
StandardOutput=journal+console
[Install]
WantedBy=multi-user.target
EOF
    ln -sf /etc/systemd/system/velm-system-checks.service \
        "$root/etc/systemd/system/multi-user.target.wants/velm-system-checks.service"
    mkdir -p "$root/velm-results"
    echo "hub-amd64" >"$root/etc/hostname"
}

why=$(cannot_boot)
[ -z "$why" ] || die "cannot boot the test system here: $why"
[ "$BASE_ONLY" -eq 1 ] || [ -n "$(ls "$PACKAGES"/*_amd64.deb 2>/dev/null)" ] ||
    die "no amd64 packages in $PACKAGES"

t0=$SECONDS
BASE=$(base_root)
t_base=$((SECONDS - t0))
[ "$BASE_ONLY" -eq 0 ] || { echo "amd64: base root $t_base s"; exit 0; }
RUN=$WORK/amd64
mkdir -p "$RUN"
rm -rf "$RUN/results"
mkdir -p "$RUN/results"
echo "VELM_TEST_TIMEOUT_SCALE=$SCALE" >"$RUN/results/env"
t0=$SECONDS
prepare_root "$BASE" "$RUN/root"
t_prepare=$((SECONDS - t0))

t0=$SECONDS
# Its own process group, so that a time-out ends nspawn and the container, nothing else.
status=0
timeout --kill-after=20 "$TIMEOUT" systemd-nspawn --quiet --boot --register=no --keep-unit \
    --private-network --machine="velm-hub-$$" -D "$RUN/root" \
    --bind="$RUN/results:/velm-results" --console=pipe \
    </dev/null >"$RUN/console.log" 2>&1 || status=$?
t_boot=$((SECONDS - t0))
[ "$KEEP" -eq 1 ] || rm -rf "$RUN/root"

[ -f "$RUN/results/checks.log" ] && cat "$RUN/results/checks.log"
echo "amd64: base root $t_base s, image $t_prepare s, boot, checks and power-off $t_boot s"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    tail -n 30 "$RUN/console.log" >&2
    die "amd64: the system did not power off within $TIMEOUT s (console: $RUN/console.log)"
fi
[ -f "$RUN/results/summary" ] || {
    tail -n 30 "$RUN/console.log" >&2
    die "amd64: the checks did not finish (nspawn status $status; console: $RUN/console.log)"
}
read -r passed failed <"$RUN/results/summary"
[ "$failed" -eq 0 ] || die "amd64: $failed of $((passed + failed)) checks failed (results: $RUN/results)"
