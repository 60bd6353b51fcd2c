#!/bin/sh
# Runs a test program on the private session bus it is started under, with
# a keyring of its own: "unlocked" (a login keyring opened by its password),
# "locked" (the same, which the program locks before its tests) or "absent"
# (no Secret Service at all). Usage: with-keyring.sh MODE PROGRAM [ARGS...]
set -eu
mode=$1
shift
home=$(mktemp -d "${TMPDIR:-/tmp}/velmo-keyring.XXXXXX")
trap 'kill "$keyring_pid" 2>/dev/null || true; rm -rf "$home"' EXIT INT TERM
keyring_pid=
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
       XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
if [ "$mode" != absent ]; then
  # In the foreground so that its id is ours to end; the password on its
  # standard input creates and opens the login keyring.
  printf 'velmo-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
  keyring_pid=$!
  # The daemon owns its bus name once it is ready.
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "with-keyring: gnome-keyring did not start" >&2; exit 1; }
    sleep 0.1
  done
fi
VELMO_TEST_KEYRING="$mode" "$@"
