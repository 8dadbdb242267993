#!/usr/bin/env bash
# The traffic lab: network namespaces for tests that need real traffic.
#
#   lab.sh up          cli (10.77.1.2/24) -- rtr (10.77.1.1, 10.77.2.1, forwarding) -- srv (10.77.2.2/24)
#   lab.sh bridge-up   cli (10.77.3.1/24) -- br (two ports, no addresses) -- srv (10.77.3.2/24)
#   lab.sh down        removes every namespace of the lab (safe to repeat)
#   lab.sh exec NS cmd...   runs a command in namespace NS (cli, rtr, srv or br)
#
# QB_LAB_OFFLOADS=off builds the lab without packet merging (see Offloads).
#
# Namespaces are named <prefix>-cli, <prefix>-rtr, <prefix>-srv and <prefix>-br,
# with the prefix from QB_LAB_PREFIX (default "qb"), so parallel runs can use
# their own. Both labs may be up at once: cli and srv then have eth0 towards rtr
# and eth1 towards br. In br nothing forwards between the ports: that is the
# bridging core's job (run it inside br).
#
# Interfaces:  cli eth0 <-> rtr to-cli    rtr to-srv <-> srv eth0
#              cli eth1 <-> br  br-cli    br  br-srv <-> srv eth1
#
# Only 10.77.x addresses exist inside the lab; IPv6 is switched off in its
# namespaces so no link-local chatter reaches the tests.
#
# Offloads: the kernel's defaults (TSO, GSO, GRO as veth has them), as on a
# real gateway; the queue path still sees each packet as one wire-sized frame
# (the kernel splits merged packets before queueing them). With
# QB_LAB_OFFLOADS=off every veth gets gso_max_segs 1 and, where ethtool
# exists, TSO, GSO and GRO off: then every packet that passes the lab is one
# wire frame everywhere, so per-rule packet counters count what the core sees
# (tests that compare frame counts use this). Checksum offload stays on either
# way: the queue fills in partial checksums before a packet is handed out.

set -euo pipefail

PREFIX="${QB_LAB_PREFIX:-qb}"
OFFLOADS="${QB_LAB_OFFLOADS:-on}"
if [[ "$OFFLOADS" != on && "$OFFLOADS" != off ]]; then
    echo "lab.sh: QB_LAB_OFFLOADS must be on or off" >&2
    exit 2
fi
if [[ ! "$PREFIX" =~ ^[A-Za-z0-9_]{1,24}$ ]]; then
    echo "lab.sh: QB_LAB_PREFIX must be 1-24 letters, digits or underscores" >&2
    exit 2
fi
CLI="$PREFIX-cli"
RTR="$PREFIX-rtr"
SRV="$PREFIX-srv"
BR="$PREFIX-br"

ns_exists() { ip netns list | awk '{print $1}' | grep -qx -- "$1"; }

ns_make() {
    local ns="$1"
    if ! ns_exists "$ns"; then
        ip netns add "$ns"
    fi
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
}

# Offload settings for one interface inside a namespace.
tune() {
    local ns="$1" dev="$2"
    [[ "$OFFLOADS" == off ]] || return 0
    ip -n "$ns" link set dev "$dev" gso_max_segs 1
    if command -v ethtool >/dev/null 2>&1; then
        ip netns exec "$ns" ethtool -K "$dev" tso off gso off gro off >/dev/null 2>&1 || true
    fi
}

# veth NS1 DEV1 NS2 DEV2: a pair between two namespaces, both ends up.
veth() {
    local ns1="$1" dev1="$2" ns2="$3" dev2="$4"
    ip -n "$ns1" link add "$dev1" type veth peer name "$dev2" netns "$ns2"
    ip -n "$ns1" link set "$dev1" up
    ip -n "$ns2" link set "$dev2" up
    tune "$ns1" "$dev1"
    tune "$ns2" "$dev2"
}

cmd_up() {
    if ns_exists "$RTR"; then
        echo "lab.sh: $RTR exists already; run 'lab.sh down' first" >&2
        exit 1
    fi
    ns_make "$CLI"
    ns_make "$RTR"
    ns_make "$SRV"
    veth "$CLI" eth0 "$RTR" to-cli
    veth "$RTR" to-srv "$SRV" eth0
    ip -n "$CLI" addr add 10.77.1.2/24 dev eth0
    ip -n "$RTR" addr add 10.77.1.1/24 dev to-cli
    ip -n "$RTR" addr add 10.77.2.1/24 dev to-srv
    ip -n "$SRV" addr add 10.77.2.2/24 dev eth0
    ip netns exec "$RTR" sysctl -qw net.ipv4.ip_forward=1
    ip -n "$CLI" route add default via 10.77.1.1
    ip -n "$SRV" route add default via 10.77.2.1
}

cmd_bridge_up() {
    if ns_exists "$BR"; then
        echo "lab.sh: $BR exists already; run 'lab.sh down' first" >&2
        exit 1
    fi
    ns_make "$CLI"
    ns_make "$BR"
    ns_make "$SRV"
    veth "$CLI" eth1 "$BR" br-cli
    veth "$BR" br-srv "$SRV" eth1
    ip -n "$CLI" addr add 10.77.3.1/24 dev eth1
    ip -n "$SRV" addr add 10.77.3.2/24 dev eth1
}

cmd_down() {
    local ns
    for ns in "$CLI" "$RTR" "$SRV" "$BR"; do
        if ns_exists "$ns"; then
            ip netns del "$ns"
        fi
    done
}

cmd_exec() {
    if [[ $# -lt 2 ]]; then
        echo "usage: lab.sh exec cli|rtr|srv|br command [args...]" >&2
        exit 2
    fi
    local ns
    case "$1" in
        cli) ns="$CLI" ;;
        rtr) ns="$RTR" ;;
        srv) ns="$SRV" ;;
        br) ns="$BR" ;;
        *) echo "lab.sh: unknown namespace '$1' (cli, rtr, srv or br)" >&2; exit 2 ;;
    esac
    shift
    exec ip netns exec "$ns" "$@"
}

case "${1:-}" in
    up) cmd_up ;;
    bridge-up) cmd_bridge_up ;;
    down) cmd_down ;;
    exec) shift; cmd_exec "$@" ;;
    *)
        echo "usage: lab.sh up | bridge-up | down | exec NS command..." >&2
        exit 2
        ;;
esac
