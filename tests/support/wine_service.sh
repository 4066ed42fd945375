# Shell helpers for the tests that drive the agent's service under Wine,
# sourced after the caller sets $wine_run (cmake/wine-run.sh), $prefix (the
# Wine prefix) and $work (a scratch folder of its own). `expect` records a
# failed check in $failed.

win() {  # <program> [args...]: its output (CR removed) on stdout, its status
  local status=0
  # Wine sets a program's PROGRAMDATA from its registry; the Unix one must
  # not leak in.
  env -u PROGRAMDATA "$wine_run" "$prefix" "$@" >"$work/out" 2>&1 </dev/null || status=$?
  tr -d '\r' <"$work/out"
  return $status
}

# Wine's services.exe starts a service with ProgramData=C:\users\Public
# (Windows: C:\ProgramData, as every other Wine program sees it).
service_programdata='C:\users\Public'
as_service() {  # <program.exe> [args...]: run with the service's ProgramData
  # Wine sets a program's PROGRAMDATA from its registry whatever the Unix
  # environment says, so cmd sets it for the one program.
  win cmd /c "set PROGRAMDATA=$service_programdata&& $(winepath -w "$1" 2>/dev/null | tr -d '\r') ${*:2}"
}

sc_state() {  # the STATE word of `sc query`, or "absent"
  local out status=0
  out=$(win sc query dedeza-zivodez) || status=$?
  # Windows answers 1060; Wine's sc fails without a word. Either way the
  # service's registry key must be gone too.
  if { grep -q 1060 <<<"$out" || { [ $status -ne 0 ] && [ -z "$out" ]; }; } &&
     ! win reg query 'HKLM\System\CurrentControlSet\Services\dedeza-zivodez' >/dev/null; then
    echo absent
    return
  fi
  sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' <<<"$out"
}

wait_state() {  # <state>: polls `sc query` (each call starts a Wine process)
  for _ in $(seq 1 120); do
    [ "$(sc_state)" = "$1" ] && return 0
    sleep 0.25
  done
  echo "FAILED: the service did not reach $1 (last: $(sc_state))"
  return 1
}

failed=0
expect() {  # <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
