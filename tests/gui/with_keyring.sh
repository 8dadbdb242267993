#!/usr/bin/env bash
# Runs a command with a keyring of its own: a private session bus and an
# unlocked keyring in a scratch home, both gone when the command ends. The
# console's tests use it to check the saved password without touching the
# user's own keyring.
#
#   tests/gui/with_keyring.sh COMMAND [ARGS...]
set -euo pipefail
if [ -z "${QB_KEYRING_SESSION:-}" ]; then
    for tool in dbus-run-session gnome-keyring-daemon; do
        command -v "$tool" >/dev/null || { echo "with_keyring: needs $tool" >&2; exit 1; }
    done
    home=$(mktemp -d)
    trap 'rm -rf "$home"' EXIT
    HOME=$home XDG_DATA_HOME=$home/.local/share QB_KEYRING_SESSION=1 \
        dbus-run-session -- "$0" "$@"
    exit
fi
# An empty keyring unlocked with a throwaway password (the daemon creates it).
printf 'scratch' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
QB_TEST_KEYRING=1 exec "$@"
