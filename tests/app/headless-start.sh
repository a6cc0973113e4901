#!/usr/bin/env bash
# The app started without a usable display prints one line that says so and exits non-zero,
# before its window or any scan exists. It runs in a network namespace of its own (loopback
# only, down), so even a faulty build could not probe a real network.
set -uo pipefail
app="$1"

if [[ $(id -u) -ne 0 ]] || ! unshare --net true 2>/dev/null; then
  echo "skipped: a private network namespace needs root"
  exit 77
fi

# A display number that no X server serves here.
unused=90
while [[ -e /tmp/.X11-unix/X$unused ]]; do unused=$((unused + 1)); done

failures=0
check() {
  local label="$1" expected="$2"
  shift 2
  local err rc
  err="$(timeout 30 unshare --net env "$@" "$app" 2>&1 >/dev/null)"
  rc=$?
  if ((rc == 0 || rc >= 124)); then
    echo "FAIL $label: exit code $rc (expected a plain failure)"; failures=$((failures + 1))
  elif [[ "$(printf '%s\n' "$err" | wc -l)" -ne 1 || "$err" != *"$expected"* ]]; then
    echo "FAIL $label: standard error was: $err"; failures=$((failures + 1))
  else
    echo "ok   $label: exit $rc: $err"
  fi
}

check "DISPLAY unset" "needs a graphical display" -u DISPLAY
check "DISPLAY empty" "needs a graphical display" DISPLAY=
check "no server on :$unused" "cannot open the graphical display" DISPLAY=":$unused"
exit $((failures > 0))
