"""Installs a 110 MB ambient-sound bundle served from 127.0.0.1, through the test driver, against
curl -o, sha256sum and unzip -o -q on the same archive; prints the figures of bench/run."""
import hashlib
import http.server
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time
import zipfile

invoke, out = sys.argv[1], sys.argv[2]
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)
data = os.path.join(out, "data")
os.makedirs(data)
env = dict(os.environ, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(out, "cache"))

# The catalogue as the application knows it.
answer = subprocess.run([invoke], input=json.dumps({"cmd": "ambient_sounds_get_catalog", "args": {"lang": "en"}}) + "\n",
                        capture_output=True, text=True, env=env, check=True).stdout
rows = next(json.loads(l)["ok"] for l in answer.splitlines() if l.startswith('{"ok"'))

# 49 recordings of 2.2 MB each (incompressible, stored as they are), as the real bundle's are.
bundle = os.path.join(out, "ambient-sounds-bundle.zip")
rng = random.Random(3)
with zipfile.ZipFile(bundle, "w", zipfile.ZIP_STORED) as z:
    for r in rows:
        z.writestr(f"{r['category']}/{r['id']}.ogg", rng.randbytes(110_000_000 // len(rows)))
    z.writestr("names.json", json.dumps({"sounds": {"en": {r["id"]: r["id"] for r in rows}}}))
digest = hashlib.sha256(open(bundle, "rb").read()).hexdigest()
size = os.path.getsize(bundle)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=out, **k)

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/ambient-sounds-bundle.zip"

# Ours: from the install command to the "ready" event (download, digest, unpack, version file).
env.update(VANTREL_AMBIENT_BUNDLE_URL=url, VANTREL_AMBIENT_BUNDLE_SHA256=digest)
proc = subprocess.Popen([invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                        env=env, bufsize=1)
start = time.monotonic()
proc.stdin.write(json.dumps({"cmd": "ambient_sounds_install", "args": {}}) + "\n")
proc.stdin.flush()
ours = None
for line in proc.stdout:
    msg = json.loads(line)
    if msg.get("event") == "ambient_sounds_status":
        kind = msg["payload"]["kind"]
        if kind == "ready":
            ours = time.monotonic() - start
            break
        if kind == "error":
            sys.exit(f"ambient-sounds: the install failed: {msg['payload']}")
    elif "ok" in msg:
        # Keep the driver reading while the install runs in the background.
        proc.stdin.write(json.dumps({"sleep_ms": 20}) + "\n")
        proc.stdin.flush()
proc.stdin.close()
proc.wait()
if ours is None:
    sys.exit("ambient-sounds: no ready event")

# The peer: the same three steps by the usual tools.
peer_dir = os.path.join(out, "peer")
os.makedirs(peer_dir)
start = time.monotonic()
subprocess.run(["curl", "-s", "-o", os.path.join(peer_dir, "bundle.zip"), url], check=True)
got = subprocess.run(["sha256sum", os.path.join(peer_dir, "bundle.zip")], capture_output=True, text=True, check=True).stdout.split()[0]
subprocess.run(["unzip", "-o", "-q", os.path.join(peer_dir, "bundle.zip"), "-d", os.path.join(peer_dir, "sounds")], check=True)
peer = time.monotonic() - start
server.shutdown()
assert got == digest

print(f"ambient-sounds bundle size: {size / 1e6:.1f} MB")
print(f"ambient-sounds install from 127.0.0.1: {ours:.2f} s")
print(f"ambient-sounds curl + sha256sum + unzip: {peer:.2f} s")
print(f"ambient-sounds ratio vs curl + sha256sum + unzip: {ours / peer:.2f}")
