#!/bin/bash
# Runs inside the booted test system (velm-system-checks.service, started once the boot is done):
# each check one line, "N passed, N failed" at the end, everything also in
# /velm-results/checks.log, then the system powers off. The packages are installed before the boot
# (the image step); the maintainer-script checks remove, purge and install them again here.
# VELM_TEST_TIMEOUT_SCALE (in /velm-results/env) stretches every wait, as in the tests.
set -u
RESULTS=/velm-results
exec > >(tee "$RESULTS/checks.log") 2>&1
[ -f "$RESULTS/env" ] && . "$RESULTS/env"
SCALE=${VELM_TEST_TIMEOUT_SCALE:-1}
DEBS=/var/lib/velm-system-test/debs
PASSED=0
FAILED=0

# check <name> <command...>: one line, and the command's output when it fails
check() {
    local name=$1 out
    shift
    if out=$("$@" 2>&1); then
        PASSED=$((PASSED + 1))
        echo "ok     $name"
    else
        FAILED=$((FAILED + 1))
        echo "FAILED $name"
        printf '%s\n' "$out" | tail -n 20 | sed 's/^/       | /'
    fi
}

# until_true <seconds> <command...>: polls the command, 20 times a second, at most that long
until_true() {
    local tries=$(($1 * 20 * SCALE))
    shift
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { "$@"; return 1; }
        sleep 0.05
    done
}

expect_eq() {
    [ "$1" = "$2" ] || { echo "expected '$2', got '$1'"; return 1; }
}

mono() { systemctl show -P "$2" "$1"; }

system_running() {
    local state
    state=$(timeout $((120 * SCALE)) systemctl is-system-running --wait)
    expect_eq "$state" running || { systemctl --failed --no-pager; return 1; }
    expect_eq "$(systemctl list-units --failed --plain --no-legend | wc -l)" 0
}

settings_before_sysinit() {
    expect_eq "$(mono velm-log-settings.service Result)" success || return 1
    local done_at sysinit_at
    done_at=$(mono velm-log-settings.service ExecMainExitTimestampMonotonic)
    sysinit_at=$(mono sysinit.target ActiveEnterTimestampMonotonic)
    [ "$done_at" -gt 0 ] && [ "$done_at" -le "$sysinit_at" ] ||
        { echo "velm-log-settings done at $done_at, sysinit.target reached at $sysinit_at"; return 1; }
}

logd_user() {
    local pid uid
    pid=$(mono velm-logd.service MainPID)
    [ "$pid" -gt 0 ] || { echo "velm-logd is not running"; return 1; }
    uid=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")
    expect_eq "$(getent passwd "$uid" | cut -d: -f1)" velm-log
}

# owner <path> <mode> <user> <group>
owner() {
    [ -e "$1" ] || { echo "$1 is missing"; return 1; }
    expect_eq "$(stat -c '%a %U %G' "$1")" "$(printf '%o' "$((8#$2))") $3 $4"
}

# The defaults file as the units read it.
. /etc/default/velm-log

# session <label> <user>: one zero-touch session of one simulated device, as that user; its
# output in $RESULTS/session-<label>.out
session() {
    local label=$1 user=$2 dir
    dir=$(mktemp -d /var/tmp/velm-session.XXXXXX)
    chmod 0755 "$dir"
    printf '%s:%s\n' 00112233AABBCCDD 83FED3407A939723A5C639B26916D505C3B5 >"$dir/devices"
    chown "$user" "$dir"
    runuser -u "$user" -- env QUIL_ZB_SIM_STATE="$dir/state" QUIL_ZB_SIM_DEVICES="$dir/devices" \
        QUIL_ZB_SIM_JOIN_DELAY_MS=100 \
        velmora-zigbee-provisioner --mode zts --auth 00112233AABBCCDD:83FED3407A939723A5C639B26916D505C3B5 \
        --count 1 --timeout $((20 * SCALE)) >"$RESULTS/session-$label.out" 2>&1
    local rc=$?
    rm -rf "$dir"
    [ "$rc" -eq 0 ] || { cat "$RESULTS/session-$label.out"; return 1; }
    grep -q '^Event: 4$' "$RESULTS/session-$label.out" ||
        { echo "no device joined"; cat "$RESULTS/session-$label.out"; return 1; }
}

# The daemon's lines since the cursor file's cursor, with the text given
journal_has() {
    journalctl -u velm-logd.service --after-cursor="$(cat "$1")" -o cat --no-pager | grep -qF -- "$2"
}
journal_mark() {
    journalctl -u velm-logd.service -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p' >"$1"
}

session_logged() {
    local label=$1 user=$2 expect=$3 mark=/var/tmp/velm-mark-$1
    journal_mark "$mark"
    session "$label" "$user" || return 1
    # The node id of this run, as the provisioner printed it, is in its record.
    local node
    node=$(sed -n 's/.*Node Id is \(0x[0-9A-F]\{4\}\).*/\1/p' "$RESULTS/session-$label.out" | head -n 1)
    [ -n "$node" ] || { echo "no node id printed"; return 1; }
    if [ "$expect" = logged ]; then
        until_true 5 journal_has "$mark" "Node Id is $node" ||
            { echo "no record of node $node in journalctl -u velm-logd"; return 1; }
    else
        # Not a member of the log group: the queue refuses it, so nothing of it may show up.
        if journal_has "$mark" "Node Id is $node"; then
            echo "a record of $user reached the daemon"
            return 1
        fi
    fi
}

journal_fields() {
    mkdir -p /run/systemd/system/velm-logd.service.d
    cat >/run/systemd/system/velm-logd.service.d/journal.conf <<'EOF'
[Service]
ExecStart=
ExecStart=/usr/bin/velm-logd --mode ${VELM_LOG_QUEUE_MODE} --group ${VELM_LOG_GROUP} --journal
EOF
    systemctl daemon-reload && systemctl restart velm-logd.service || return 1
    local since
    since=$(date +%s)
    session journal root || return 1
    until_true 5 sh -c "journalctl --since=@$since VELM_LOGGER=DARAdedirorereVeva -o cat --no-pager | grep -q 'Node Id is'"
    local rc=$?
    rm -rf /run/systemd/system/velm-logd.service.d
    systemctl daemon-reload && systemctl restart velm-logd.service || return 1
    return $rc
}

restart_keeps_queue() {
    local before after
    before=$(stat -c '%i %a %U %G' /dev/mqueue/velm_log_mq) || return 1
    systemctl restart velm-logd.service || return 1
    until_true 5 systemctl is-active --quiet velm-logd.service || return 1
    after=$(stat -c '%i %a %U %G' /dev/mqueue/velm_log_mq) || return 1
    expect_eq "$after" "$before" || return 1
    session_logged after-restart root logged
}

exposure() {
    local unit=$1 limit=$2 value
    value=$(systemd-analyze security --no-pager "$unit" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
    [ -n "$value" ] || { systemd-analyze security --no-pager "$unit" | tail -n 3; return 1; }
    echo "$unit: $value"
    awk -v v="$value" -v l="$limit" 'BEGIN { exit !(v <= l) }' ||
        { echo "$unit: exposure $value, above $limit"; return 1; }
}

# Maintainer scripts, live: remove stops the daemon, purge forgets the units, an installation
# starts them, an upgrade restarts the daemon, a reinstallation leaves it running.
maintainer_scripts() {
    local pid
    dpkg -r velmora-tools >/dev/null || return 1
    systemctl is-active --quiet velm-logd.service && { echo "velm-logd still runs after remove"; return 1; }
    [ -e /etc/default/velm-log ] || { echo "remove took the conffile"; return 1; }
    dpkg -P velmora-tools >/dev/null || return 1
    [ -e /etc/default/velm-log ] && { echo "purge left the conffile"; return 1; }
    [ -e /etc/systemd/system/multi-user.target.wants/velm-logd.service ] &&
        { echo "purge left the unit enabled"; return 1; }
    dpkg -i "$DEBS"/velmora-tools_*-1_*.deb >/dev/null || return 1
    until_true 5 systemctl is-active --quiet velm-logd.service ||
        { echo "install did not start velm-logd"; return 1; }
    systemctl is-enabled --quiet velm-logd.service || { echo "install did not enable velm-logd"; return 1; }
    pid=$(mono velm-logd.service MainPID)
    dpkg -i "$DEBS"/upgrade/velmora-tools_*.deb >/dev/null || return 1
    until_true 5 systemctl is-active --quiet velm-logd.service || return 1
    [ "$(mono velm-logd.service MainPID)" != "$pid" ] || { echo "upgrade did not restart velm-logd"; return 1; }
    dpkg -i "$DEBS"/velmora-tools_*-1_*.deb >/dev/null || return 1
    until_true 5 systemctl is-active --quiet velm-logd.service || return 1
    session_logged after-reinstall root logged
}

# The example IPC service as an unprivileged user under a transient unit; command 57 only for root.
SVC_UNIT=velm-example-$$
SVC_DIR=/run/velm-example
start_service() {
    getent passwd velm-svc >/dev/null || adduser --system --quiet --no-create-home --group velm-svc
    systemd-run --quiet --unit="$SVC_UNIT" -p User=velm-svc -p UMask=0000 \
        -p RuntimeDirectory=velm-example -p RuntimeDirectoryMode=0755 \
        norv-ipc-example-service --sync "ipc://$SVC_DIR/sync" --async "ipc://$SVC_DIR/async" \
        --pub "ipc://$SVC_DIR/pub" --allow 57:0 || return 1
    until_true 10 test -S "$SVC_DIR/pub" || { journalctl -u "$SVC_UNIT" --no-pager; return 1; }
    local uid
    uid=$(awk '/^Uid:/ {print $2}' "/proc/$(mono "$SVC_UNIT" MainPID)/status")
    expect_eq "$(getent passwd "$uid" | cut -d: -f1)" velm-svc
}

# call <user> <url> <cmd> <text>: the answer's lines
call() {
    runuser -u "$1" -- norv-ipc call "ipc://$SVC_DIR/$2" "$3" --text "$4" --timeout $((5000 * SCALE))
}

service_calls() {
    local out
    out=$(call root sync 56 hello-root) && grep -q hello-root <<<"$out" || { echo "$out"; return 1; }
    out=$(call nobody async 56 hello-nobody) && grep -q hello-nobody <<<"$out" || { echo "$out"; return 1; }
    out=$(call root sync 57 0) && grep -q '^status: 0 ' <<<"$out" || { echo "root: $out"; return 1; }
    out=$(call nobody sync 57 0) || { echo "$out"; return 1; }
    grep -q '^status: 16 ' <<<"$out" || { echo "nobody was not refused 57 with status 16: $out"; return 1; }
}

service_events() {
    runuser -u nobody -- norv-ipc listen "ipc://$SVC_DIR/pub" --count 2 --timeout $((5000 * SCALE)) |
        grep -c '^event: 28$' | grep -qx 2
}

# Peers that connect and go at once, before the service's greeting, stop an NNG 1.5 ipc listener
# from serving: the guard must see it and re-create the listener, which then serves again.
deafen() {
    perl -MIO::Socket::UNIX -e 'for (1 .. 50) { my $s = IO::Socket::UNIX->new(Peer => $ARGV[0]) or die "connect: $!"; close $s }' \
        "$SVC_DIR/sync"
}
guard_heals() {
    local since tries=20 out
    since=$(date +%s)
    # Not every round leaves the listener deaf, and a deaf one shows only to a client that comes
    # after: each round a call, which must be answered either way.
    until journalctl -u "$SVC_UNIT" --since=@"$since" -o cat --no-pager | grep -q 'stopped accepting; re-created'; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "no re-creation after 20 rounds of vanishing peers"; return 1; }
        deafen || return 1
        # Every call is answered, the first after the peers too: a request the deaf listener took
        # unread is answered "not delivered" at the re-creation and sent again by the client.
        out=$(call nobody sync 56 "round-$tries" 2>&1) || { echo "round $tries: $out"; return 1; }
        grep -q "round-$tries" <<<"$out" || { echo "round $tries: $out"; return 1; }
    done
    echo "healed after $((20 - tries)) rounds"
}

guard_not_blind() {
    if journalctl -u "$SVC_UNIT" -o cat --no-pager | grep 'Cannot watch the listener'; then
        return 1
    fi
}

modules_load() {
    local m
    for m in unix_diag inet_diag tcp_diag; do
        grep -qx "$m" /usr/lib/modules-load.d/norv-ipc-svc.conf || { echo "$m not in modules-load.d"; return 1; }
        # A container has the host's kernel and loads nothing; a booted kernel must have them.
        systemd-detect-virt --quiet --container && continue
        [ -d "/sys/module/$m" ] || { echo "module $m not loaded"; return 1; }
    done
}

echo "== checks inside $(uname -m), $(. /etc/os-release && echo "$PRETTY_NAME"), systemd $(systemctl --version | sed -n 's/^systemd \([0-9]*\).*/\1/p')"
check "the system is running, no unit failed" system_running
check "velm-log-settings finished before sysinit.target" settings_before_sysinit
echo "info   $(systemd-analyze time 2>&1 | head -n 1)"
systemd-analyze blame --no-pager 2>/dev/null | head -n 5 | sed 's/^ */info     /'
check "velm-logd runs as velm-log" logd_user
check "global settings segment: $VELM_LOG_SETTINGS_MODE root:$VELM_LOG_GROUP" \
    owner /dev/shm/velm_log_config "$VELM_LOG_SETTINGS_MODE" root "$VELM_LOG_GROUP"
for name in $VELM_LOG_LOGGERS; do
    check "settings segment of logger $name: $VELM_LOG_SETTINGS_MODE root:$VELM_LOG_GROUP" \
        owner "/dev/shm/velm_log_config_$name" "$VELM_LOG_SETTINGS_MODE" root "$VELM_LOG_GROUP"
done
check "log queue: $VELM_LOG_QUEUE_MODE velm-log:$VELM_LOG_GROUP" \
    owner /dev/mqueue/velm_log_mq "$VELM_LOG_QUEUE_MODE" velm-log "$VELM_LOG_GROUP"
check "the socket-diagnostics modules: in modules-load.d, loaded at boot" modules_load
getent passwd velm-member >/dev/null || adduser --system --quiet --no-create-home --ingroup "$VELM_LOG_GROUP" velm-member
check "session as root: a device joins, its records in journalctl -u velm-logd" session_logged root root logged
check "session as a member of $VELM_LOG_GROUP: a device joins, its records in the journal" \
    session_logged member velm-member logged
check "session as nobody: a device joins, the queue refuses its records" session_logged nobody nobody refused
check "velm-logd --journal: the records under VELM_LOGGER=" journal_fields
check "systemctl restart velm-logd keeps the queue, records go on" restart_keeps_queue
check "example IPC service as velm-svc under systemd-run" start_service
check "calls as root and nobody answered, command 57 refused to nobody with status 16" service_calls
check "events received" service_events
check "the guard heals a listener deafened by peers that connect and close at once, every call answered" \
    guard_heals
check "the guard is not blind" guard_not_blind
systemctl stop "$SVC_UNIT" 2>/dev/null
check "systemd-analyze security velm-logd.service: exposure at most 3.0" exposure velm-logd.service 3.0
check "systemd-analyze security velm-log-settings.service: exposure at most 3.0" \
    exposure velm-log-settings.service 3.0
check "maintainer scripts: remove, purge, install, upgrade, reinstall" maintainer_scripts

# The tests that need a kernel of the hub's architecture, when the run brought them: each through
# the tree's test launcher, its output kept with the results. Passing is not enough: a guard test
# that skipped because it could not look at the socket table shows nothing.
TESTS=/usr/local/lib/velm-tests
gtest() {
    local name=$1 rc=0 filter='*'
    mkdir -p "$RESULTS/tests"
    [ ! -f "$TESTS/$name.filter" ] || filter=$(cat "$TESTS/$name.filter")
    VELM_TEST_TIMEOUT_SCALE=$SCALE GTEST_FILTER=$filter timeout --kill-after=10 $((120 * SCALE)) \
        "$TESTS/run-test" "$TESTS/$name" >"$RESULTS/tests/$name.log" 2>&1 || rc=$?
    grep -E '^\[  (PASSED|FAILED|SKIPPED) ' "$RESULTS/tests/$name.log"
    [ "$rc" -eq 0 ] || { echo "status $rc"; tail -n 30 "$RESULTS/tests/$name.log"; return 1; }
    if grep -q 'cannot look' "$RESULTS/tests/$name.log"; then
        grep 'cannot look' "$RESULTS/tests/$name.log" | head -n 3
        return 1
    fi
}
if [ -d "$TESTS" ]; then
    for t in "$TESTS"/*_test; do
        check "${t##*/} on $(uname -m), nothing skipped for want of the socket table" gtest "${t##*/}"
    done
fi

echo "$PASSED passed, $FAILED failed"
echo "$PASSED $FAILED" >"$RESULTS/summary"
sync
