#!/usr/bin/env bash
# Runs one integration test inside its own desktop session: a private Xvfb display, a D-Bus session
# bus, the accessibility bus, and a fresh data folder. Everything it starts is stopped on exit.
set -u
test_bin="$1"; shift
work=$(mktemp -d /tmp/velmo-itest.XXXXXX)
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
       XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" VELMO_TEST_ARTIFACTS="${VELMO_TEST_ARTIFACTS:-/tmp/velmo-test-artifacts}"
mkdir -p "$XDG_RUNTIME_DIR" "$VELMO_TEST_ARTIFACTS"; chmod 700 "$XDG_RUNTIME_DIR"
# Xvfb picks a free display itself and reports it once it accepts connections (several sessions
# may start at the same moment); polled within the shared generous limit (60 s), or until it ends.
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
disp=""
for _ in $(seq 1 1200); do
  disp=$(head -n1 "$work/display" 2>/dev/null)
  [ -n "$disp" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$disp" ]; then echo "run-session: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; fi
export DISPLAY=":$disp" GDK_BACKEND=x11 NO_AT_BRIDGE=0 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
inner='
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  bus_pid=$!
  # Ready once the launcher owns its name; polled, within the shared generous limit (60 s).
  for _ in $(seq 1 1200); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q "boolean true" && break
    sleep 0.05
  done
  # The login keyring (Secret Service), unlocked with a throw-away password; VELMO_NO_KEYRING=1
  # leaves it out so a test can meet a session without one.
  if [ "${VELMO_NO_KEYRING:-0}" != 1 ] && command -v gnome-keyring-daemon >/dev/null; then
    eval "$(echo -n velmo-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null | sed "s/^/export /")"
    export VELMO_TEST_KEYRING=1
  fi
  "$@"
  rc=$?
  kill $bus_pid 2>/dev/null
  exit $rc'
dbus-run-session -- bash -c "$inner" run-session "$test_bin" "$@"
rc=$?
kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null
rm -rf "$work"
exit $rc
