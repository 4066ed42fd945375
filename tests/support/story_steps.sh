# Numbered steps for the scripts that tell the agent's story (the demo, the
# Windows story under Wine), sourced after they set $story (the word of the
# failure line, "DEMO") and $logs (where the failure line points).

step_no=0
step() { step_no=$((step_no + 1)); printf '\n[%d] %s\n' "$step_no" "$*"; }
ok() { printf '    ok: %s\n' "$*"; }
fail() {
  printf '\n%s FAILED at step %d: %s\n    logs: %s\n' "$story" "$step_no" "$*" "$logs" >&2
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: polls the command until it succeeds;
# fails the step with "no WHAT within SECONDS s" otherwise.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no $what within ${limit}s"
    sleep 0.2
  done
}
