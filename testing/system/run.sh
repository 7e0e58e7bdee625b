#!/bin/bash
# The hub as a booted system: a Debian 12 root made from Debian's packages alone, with this
# build's packages installed, booted and checked from inside (checks.sh, run as a unit once the
# boot is done), then powered off. amd64: under systemd-nspawn. arm64: under qemu-system-aarch64
# (TCG, no accelerator, no network device) with Debian 12's arm64 kernel and a small initramfs
# (initramfs-init); its root comes from debootstrap --foreign, whose second stage runs at its
# first boot.
#
#   testing/system/run.sh [--keep] WORK_DIR ARCH PACKAGE_DIR     (ARCH: amd64 or arm64)
#   testing/system/run.sh --base-only WORK_DIR ARCH              (only the cached root and kernel)
#
# WORK_DIR holds the cache (cache/: base roots and images, keyed by what they are made of, so a
# warm run only boots) and the run (ARCH/: console.log, results/ with the checks' output, and
# with --keep the root booted: ARCH/root for amd64, ARCH/disk.img for arm64). Every wait is
# bounded (SYSTEM_TIMEOUT: default 600 s for a boot with its checks, stretched by
# VELM_TEST_TIMEOUT_SCALE; arm64 under TCG 10 times more); on time-out only the processes this
# script started are ended. Exit status 0 when every check passed; 1, with one line saying why,
# when a check failed or the system cannot be booted here.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
KEEP=0
BASE_ONLY=0
case "${1:-}" in
    --keep) KEEP=1; shift ;;
    --base-only) BASE_ONLY=1; shift; set -- "${1:-}" "${2:-}" . ;;
esac
[ $# -eq 3 ] || { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
mkdir -p "$1"
WORK=$(cd "$1" && pwd)
ARCH=$2
PACKAGES=$(cd "$3" && pwd)
case $ARCH in
    amd64) SCALE=${VELM_TEST_TIMEOUT_SCALE:-1} ;;
    arm64) SCALE=${VELM_TEST_TIMEOUT_SCALE:-10} ;;
    *) echo "system suite: unknown architecture $ARCH (amd64, arm64)" >&2; exit 2 ;;
esac
TIMEOUT=$((${SYSTEM_TIMEOUT:-600} * SCALE))
SUITE=bookworm
# What the base root holds beside minbase: systemd as PID 1, what the packages depend on, and
# what the checks use; arm64 also kmod, for the modules of its own kernel.
INCLUDE=systemd,systemd-sysv,dbus,libnng1,libfmt9,adduser,procps
[ "$ARCH" = amd64 ] || INCLUDE=$INCLUDE,kmod
# Moves on whenever base_root makes its root differently, so that a cached one is not reused.
BASE_RECIPE=1
# The modules the initramfs loads to reach the root disk, in order (Debian's arm64 kernel builds
# them as modules).
INITRAMFS_MODULES="virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk jbd2 mbcache
crc16 crc32c_generic libcrc32c ext4"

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
    command -v debootstrap >/dev/null || { echo "debootstrap is missing (./dev setup installs it)"; return; }
    if [ "$ARCH" = amd64 ]; then
        command -v systemd-nspawn >/dev/null ||
            { echo "systemd-nspawn is missing (./dev setup installs systemd-container)"; return; }
        [ -w /sys/fs/cgroup ] || [ -w "/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)" ] ||
            { echo "no writable control group hierarchy for systemd-nspawn"; return; }
    else
        local tool
        for tool in qemu-system-aarch64 mke2fs debugfs cpio depmod; do
            command -v "$tool" >/dev/null || { echo "$tool is missing (./dev setup installs it)"; return; }
        done
        dpkg --print-foreign-architectures | grep -qx arm64 ||
            { echo "apt knows no arm64 packages (./dev setup --target aarch64 adds the architecture)"; return; }
    fi
}

# debootstrap <root> [options...]: from the mirror, bounded, its log beside the root
run_debootstrap() {
    local root=$1
    shift
    if ! timeout --kill-after=10 $((900 * SCALE)) debootstrap --variant=minbase --include="$INCLUDE" \
        "$@" "$SUITE" "$root" "$(mirror)" >"$root.debootstrap.log" 2>&1; then
        tail -n 20 "$root.debootstrap.log" >&2
        die "$ARCH: debootstrap failed (log: $root.debootstrap.log)"
    fi
    # A --foreign root still needs them for its second stage, which cleans up after itself.
    case " $* " in *" --foreign "*) ;; *) rm -rf "$root/var/cache/apt/archives/"*.deb ;; esac
}

# done <dir>: the cache entry is complete; older entries of the same kind go
cache_done() {
    local dir=$1 kind old
    kind=${dir%-*}
    touch "$dir.tmp/complete"
    mv "$dir.tmp" "$dir"
    for old in "$kind"-*; do
        [ "$old" = "$dir" ] || [ ! -f "$old/complete" ] || rm -rf "$old"
    done
}

cache_key() {
    printf '%s\n' "$BASE_RECIPE" "$ARCH" "$SUITE" "$INCLUDE" "$(mirror)" "$@" | sha256sum | cut -c1-16
}

# The amd64 base root, made once: debootstrap from the mirror, nothing else.
base_root_amd64() {
    local dir
    dir=$WORK/cache/amd64-$SUITE-$(cache_key)
    # Only the path goes to standard output: whatever the tools print goes to standard error.
    if [ ! -f "$dir/complete" ]; then
        echo "Making the amd64 base root (debootstrap $SUITE, cold cache): $dir" >&2
        rm -rf "$dir" "$dir.tmp"
        mkdir -p "$dir.tmp"
        run_debootstrap "$dir.tmp/root"
        cache_done "$dir"
    fi >&2
    echo "$dir/root"
}

# The arm64 kernel package Debian 12 has now (what linux-image-arm64 depends on).
arm64_kernel_package() {
    apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[^:]*\):arm64$/\1/p' |
        head -n 1
}

# The arm64 kernel, its modules and the initramfs, made once per kernel package version.
kernel_arm64() {
    local pkg version dir
    pkg=$(arm64_kernel_package)
    [ -n "$pkg" ] || die "arm64: apt names no kernel package for linux-image-arm64 (apt-get update?)"
    version=$(apt-cache policy "$pkg:arm64" | sed -n 's/^ *Candidate: //p')
    dir=$WORK/cache/arm64-kernel-$(cache_key "$pkg" "$version" "$INITRAMFS_MODULES" \
        "$(sha256sum "$HERE/initramfs-init" | cut -c1-16)")
    # Only the path goes to standard output: whatever the tools print goes to standard error.
    if [ ! -f "$dir/complete" ]; then
        echo "Making the arm64 kernel and initramfs ($pkg $version, cold cache): $dir" >&2
        rm -rf "$dir" "$dir.tmp"
        mkdir -p "$dir.tmp/debs" "$dir.tmp/initramfs"
        (cd "$dir.tmp/debs" && apt-get download -q "$pkg:arm64" busybox-static:arm64 >/dev/null 2>&1) ||
            die "arm64: apt-get download $pkg:arm64 busybox-static:arm64 failed"
        dpkg-deb -x "$dir.tmp/debs/$pkg"_*.deb "$dir.tmp/kernel"
        local kver
        kver=$(ls "$dir.tmp/kernel/lib/modules")
        depmod -b "$dir.tmp/kernel" "$kver"
        cp "$dir.tmp/kernel/boot/vmlinuz-$kver" "$dir.tmp/vmlinuz"
        local ir=$dir.tmp/initramfs m file
        mkdir -p "$ir/bin" "$ir/modules" "$ir/proc" "$ir/sys" "$ir/dev" "$ir/newroot"
        dpkg-deb --fsys-tarfile "$dir.tmp/debs"/busybox-static_*.deb | tar -x -C "$dir.tmp" ./bin/busybox
        cp "$dir.tmp/bin/busybox" "$ir/bin/busybox"
        for m in $INITRAMFS_MODULES; do
            file=$(find "$dir.tmp/kernel/lib/modules/$kver" -name "$m.ko*" | head -n 1)
            [ -n "$file" ] || die "arm64: the kernel $kver has no module $m"
            cp "$file" "$ir/modules/$m.ko"
        done
        echo "$INITRAMFS_MODULES" | tr ' ' '\n' | sed '/^$/d' >"$ir/modules.order"
        install -m 0755 "$HERE/initramfs-init" "$ir/init"
        (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir.tmp/initrd.gz"
        echo "$kver" >"$dir.tmp/version"
        rm -rf "$dir.tmp/debs" "$dir.tmp/initramfs" "$dir.tmp/bin"
        cache_done "$dir"
    fi >&2
    echo "$dir"
}

# qemu_boot <kernel dir> <disk> <console log> <kernel's velm.mode> <seconds>: one boot to power-off
qemu_boot() {
    local status=0
    timeout --kill-after=20 "$5" qemu-system-aarch64 -M virt -cpu cortex-a72 -smp 4 -m 1536 \
        -accel tcg -display none -monitor none -no-reboot -nic none \
        -serial "file:$3" -kernel "$1/vmlinuz" -initrd "$1/initrd.gz" \
        -append "console=ttyAMA0 panic=-1 velm.mode=$4" \
        -drive "file=$2,format=raw,if=none,id=root" -device virtio-blk-pci,drive=root \
        </dev/null >/dev/null 2>"$3.qemu" || status=$?
    return $status
}

# The arm64 image: a debootstrap --foreign root with the kernel's modules, on an ext4 disk image,
# after its second stage ran at its first boot under qemu.
base_image_arm64() {
    local kdir=$1 dir
    dir=$WORK/cache/arm64-$SUITE-$(cache_key "$(cat "$kdir/version")")
    # Only the path goes to standard output: whatever the tools print goes to standard error.
    if [ ! -f "$dir/complete" ]; then
        echo "Making the arm64 image (debootstrap --foreign $SUITE, second stage under TCG, cold cache): $dir" >&2
        rm -rf "$dir" "$dir.tmp"
        mkdir -p "$dir.tmp"
        run_debootstrap "$dir.tmp/root" --arch=arm64 --foreign
        local kver
        kver=$(cat "$kdir/version")
        mkdir -p "$dir.tmp/root/lib/modules"
        cp -a "$kdir/kernel/lib/modules/$kver" "$dir.tmp/root/lib/modules/"
        echo hub-arm64 >"$dir.tmp/root/etc/hostname"
        mke2fs -q -t ext4 -L hub-root -d "$dir.tmp/root" "$dir.tmp/disk.img" 3G >"$dir.tmp/mke2fs.log" 2>&1 ||
            die "arm64: mke2fs of the image failed"
        rm -rf "$dir.tmp/root"
        if ! qemu_boot "$kdir" "$dir.tmp/disk.img" "$dir.tmp/second-stage.log" second-stage $((240 * SCALE)); then
            tail -n 30 "$dir.tmp/second-stage.log" >&2
            die "arm64: the second stage did not finish (console: $dir.tmp/second-stage.log)"
        fi
        grep -q 'velm-second-stage: status 0' "$dir.tmp/second-stage.log" || {
            tail -n 30 "$dir.tmp/second-stage.log" >&2
            die "arm64: the second stage failed (console: $dir.tmp/second-stage.log)"
        }
        cache_done "$dir"
    fi >&2
    echo "$dir/disk.img"
}

# A version of velmora-tools one Debian revision later, for the upgrade check.
upgraded_tools() {
    local deb out=$1 tree
    deb=$(ls "$PACKAGES"/velmora-tools_*_"$ARCH".deb)
    tree=$(mktemp -d "$WORK/upgrade.XXXXXX")
    dpkg-deb -R "$deb" "$tree/t"
    sed -i 's/^Version: \(.*\)-1$/Version: \1-2/' "$tree/t/DEBIAN/control"
    dpkg-deb --root-owner-group -Zxz --build "$tree/t" "$out/" >/dev/null
    rm -rf "$tree"
}

# What goes into the root for a run: the packages (every one but the development files), the
# checks and their unit, and the checks' settings.
stage_files() {
    local stage=$1 deb
    local debs=$stage/var/lib/velm-system-test/debs
    mkdir -p "$debs/upgrade" "$stage/usr/local/sbin" "$stage/etc/systemd/system" "$stage/velm-results"
    for deb in "$PACKAGES"/*_"$ARCH".deb; do
        case ${deb##*/} in libvelmora-dev_*) ;; *) cp "$deb" "$debs/" ;; esac
    done
    upgraded_tools "$debs/upgrade"
    install -m 0755 "$HERE/checks.sh" "$stage/usr/local/sbin/velm-system-checks"
    cat >"$stage/etc/systemd/system/velm-system-checks.service" <<'UNIT'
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
UNIT
    echo "VELM_TEST_TIMEOUT_SCALE=$SCALE" >"$stage/velm-results/env"
    [ -z "${SYSTEM_TEST_BUILD:-}" ] || stage_tests "$stage" "$SYSTEM_TEST_BUILD"
}

# The tests that need a kernel of the target's own (the guard reads its socket table, which
# qemu-user cannot pass on), from a test build for the target: run inside through the tree's
# test launcher, with the build's own libraries where their run path names them.
# PATH[:GTEST_FILTER]. Of the heal program, the heal tests: its start/stop cycles bound a Stop
# in time, which emulation without an accelerator misses (NORV_STATUS_TIMEOUT), and those belong
# to the timed suites, not here.
SYSTEM_TESTS="ipc/tests/ipc_guard_test ipc/tests/ipc_client_test
stress/stress_ipc_heal_test:IpcHeal.*:IpcListener.EveryListenerServesNewClientsWithinASecondAfterPeersUpsetIt:IpcListener.LiveAddressAndRegularFileAreRefused"
stage_tests() {
    local stage=$1 build=$2 entry test lib
    local dir=$stage/usr/local/lib/velm-tests
    mkdir -p "$dir"
    install -m 0755 "$HERE/../run-test" "$dir/run-test"
    for entry in $SYSTEM_TESTS; do
        test=${entry%%:*}
        [ -x "$build/$test" ] || die "$ARCH: no test program $build/$test"
        install -m 0755 "$build/$test" "$dir/"
        [ "$entry" = "$test" ] || echo "${entry#*:}" >"$dir/${test##*/}.filter"
    done
    for lib in ipc/libnorv_ipc_svc_shared.so.1 log/c_wrapper/libnorv_log_c.so.1; do
        mkdir -p "$stage$build/${lib%/*}"
        cp -L "$build/$lib" "$stage$build/$lib"
    done
}

# report <run dir> <status> <what booted>: the checks' lines, and the verdict
report() {
    local run=$1 status=$2
    [ -f "$run/results/checks.log" ] && cat "$run/results/checks.log"
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        tail -n 30 "$run/console.log" >&2
        die "$ARCH: the system did not power off within $TIMEOUT s (console: $run/console.log)"
    fi
    [ -f "$run/results/summary" ] || {
        tail -n 30 "$run/console.log" >&2
        die "$ARCH: the checks did not finish (status $status; console: $run/console.log)"
    }
    local passed failed
    read -r passed failed <"$run/results/summary"
    [ "$failed" -eq 0 ] || die "$ARCH: $failed of $((passed + failed)) checks failed (results: $run/results)"
}

run_amd64() {
    local t0=$SECONDS base run=$WORK/amd64
    base=$(base_root_amd64)
    local t_base=$((SECONDS - t0))
    [ "$BASE_ONLY" -eq 0 ] || { echo "amd64: base root $t_base s"; return 0; }
    t0=$SECONDS
    rm -rf "$run"
    mkdir -p "$run/results"
    cp -a --reflink=auto "$base" "$run/root"
    stage_files "$run/stage"
    cp -a "$run/stage/." "$run/root/"
    mv "$run/root/velm-results/env" "$run/results/env"
    rm -rf "$run/stage"
    ln -sf /etc/systemd/system/velm-system-checks.service \
        "$run/root/etc/systemd/system/multi-user.target.wants/velm-system-checks.service"
    echo hub-amd64 >"$run/root/etc/hostname"
    # The image step: the packages installed as an image builder does, without systemd running
    # (the units are only enabled, for the boot).
    chroot "$run/root" sh -c 'dpkg -i /var/lib/velm-system-test/debs/*.deb' >"$run/install.log" 2>&1 ||
        { tail -n 20 "$run/install.log" >&2; die "amd64: installing the packages into the root failed"; }
    local t_image=$((SECONDS - t0))
    t0=$SECONDS
    local status=0
    timeout --kill-after=20 "$TIMEOUT" systemd-nspawn --quiet --boot --register=no --keep-unit \
        --private-network --machine="velm-hub-$$" -D "$run/root" \
        --bind="$run/results:/velm-results" --console=pipe \
        </dev/null >"$run/console.log" 2>&1 || status=$?
    local t_boot=$((SECONDS - t0))
    [ "$KEEP" -eq 1 ] || rm -rf "$run/root"
    echo "amd64: base root $t_base s, image $t_image s, boot, checks and power-off $t_boot s"
    report "$run" "$status"
}

# debugfs_put <image> <stage dir>: the stage's files into the image, as root's
debugfs_put() {
    local img=$1 stage=$2 path
    {
        (cd "$stage" && find . -mindepth 1 -type d | sort) | while read -r path; do
            echo "mkdir ${path#.}"
        done
        (cd "$stage" && find . -type f | sort) | while read -r path; do
            echo "write $stage/${path#./} ${path#.}"
            echo "sif ${path#.} mode 0$(printf '%o' $((0100000 | 0$(stat -c '%a' "$stage/$path"))))"
        done
        echo "symlink /etc/systemd/system/multi-user.target.wants/velm-system-checks.service /etc/systemd/system/velm-system-checks.service"
    } | debugfs -w -f - "$img" >/dev/null 2>"$img.debugfs.log"
}

run_arm64() {
    local t0=$SECONDS kdir base run=$WORK/arm64
    kdir=$(kernel_arm64)
    base=$(base_image_arm64 "$kdir")
    local t_base=$((SECONDS - t0))
    [ "$BASE_ONLY" -eq 0 ] || { echo "arm64: kernel and image $t_base s"; return 0; }
    t0=$SECONDS
    rm -rf "$run"
    mkdir -p "$run/results"
    cp --sparse=always "$base" "$run/disk.img"
    stage_files "$run/stage"
    debugfs_put "$run/disk.img" "$run/stage" || die "arm64: cannot put the run's files into the image"
    rm -rf "$run/stage"
    local t_image=$((SECONDS - t0))
    t0=$SECONDS
    local status=0
    # The packages are installed by the initramfs, in the root, before systemd starts.
    qemu_boot "$kdir" "$run/disk.img" "$run/console.log" install "$TIMEOUT" || status=$?
    local t_boot=$((SECONDS - t0))
    rm -rf "$run/results" "$run/velm-results"
    debugfs -R "rdump /velm-results $run" "$run/disk.img" >/dev/null 2>&1 && mv "$run/velm-results" "$run/results" ||
        echo "arm64: cannot read the results back from the image" >&2
    [ "$KEEP" -eq 1 ] || rm -f "$run/disk.img"
    echo "arm64: kernel and image $t_base s, run's files $t_image s, boot, checks and power-off $t_boot s"
    report "$run" "$status"
}

main() {
    local why
    why=$(cannot_boot)
    [ -z "$why" ] || die "cannot boot the $ARCH test system here: $why"
    [ "$BASE_ONLY" -eq 1 ] || [ -n "$(ls "$PACKAGES"/*_"$ARCH".deb 2>/dev/null)" ] ||
        die "no $ARCH packages in $PACKAGES"
    "run_$ARCH"
}
# One line, read whole before it runs: an edit of this file meanwhile does not reach a run.
main; exit
