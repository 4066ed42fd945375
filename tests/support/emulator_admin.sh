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
