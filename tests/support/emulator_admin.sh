# Shell helpers for the directory emulator's admin interface, sourced by the
# demo and the story tests after they set $admin_url ("http://127.0.0.1:PORT").

# admin METHOD PATH [JSON]: the answer on stdout; fails on an HTTP error.
admin() {
  python3 - "$admin_url" "$@" <<'PY'
import sys, urllib.request, urllib.error
base, method, path = sys.argv[1:4]
body = sys.argv[4].encode() if len(sys.argv) > 4 else None
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
req = urllib.request.Request(base + path, data=body, method=method,
                             headers={"Content-Type": "application/json"})
try:
    with opener.open(req, timeout=30) as r:
        sys.stdout.write(r.read().decode())
except urllib.error.HTTPError as e:
    sys.stderr.write(f"{method} {path}: {e.code} {e.read().decode()}\n")
    sys.exit(1)
PY
}

# json_get KEY...: the value at that path of the JSON on stdin (list items by
# index); objects, lists and booleans as JSON.
json_get() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[int(k)] if isinstance(v,list) else v[k]
print(v if not isinstance(v,(dict,list,bool)) else json.dumps(v))' "$@"; }

# The directory's side of the stories' account steps, told to device $uuid;
# `fail` is the caller's (tests/support/story_steps.sh).
# The directory user asmith ("Alice Smith"), then its creation event.
directory_creates_asmith() {
  admin PUT /v1/users/asmith \
    '{"user_id": "u-1001", "password": "correct horse 1", "display_name": "Alice Smith"}' >/dev/null ||
    fail "directory user asmith"
}
directory_tells_asmith() {
  admin POST "/v1/devices/$uuid/messages" \
    '{"channel": "userChangedEvent", "data": {"id": "u-1001", "username": "asmith", "event": "created", "version": 1}}' \
    >/dev/null || fail "userChangedEvent for asmith"
}
# asmith becomes alice.smith, an administrator; bjones is disabled.
directory_renames_asmith_and_disables_bjones() {
  admin DELETE /v1/users/asmith >/dev/null || fail "directory rename (delete)"
  admin PUT /v1/users/alice.smith \
    '{"user_id": "u-1001", "password": "correct horse 1", "display_name": "Alice Smith", "privilege": "administrator"}' \
    >/dev/null || fail "directory rename (create)"
  admin PUT /v1/users/bjones '{"user_id": "u-1002", "password": "bob pass 3", "status": "Disabled"}' \
    >/dev/null || fail "directory user bjones"
  for event in '{"id": "u-1001", "username": "alice.smith", "event": "updated", "version": 2}' \
               '{"id": "u-1002", "username": "bjones", "event": "created", "version": 1}'; do
    admin POST "/v1/devices/$uuid/messages" "{\"channel\": \"userChangedEvent\", \"data\": $event}" \
      >/dev/null || fail "userChangedEvent"
  done
}
