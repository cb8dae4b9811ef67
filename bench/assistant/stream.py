#!/usr/bin/env python3
"""The chat's streaming through the test driver, against the stand-in model server.

usage: stream.py DRIVER STANDIN WORK_DIR

First-token overhead: the time from sending assistant_chat to the first "assistant_chat_chunk"
event (median of 10), against the stand-in's own first token fetched with `curl -N` (the stand-in
sends it after 100 ms). Memory: the driver's peak resident memory growth while it streams a
100,000-token answer (after a first chat has set up what any chat needs), against the answer's
size and against the peak memory of `curl -N` receiving the same stream.

Prints lines "assistant <figure>: <value> <unit>" and "assistant ratio vs <peer>: <x>".
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_standin(program, port, extra):
    env = {"OLLAMA_HOST": f"127.0.0.1:{port}", "STANDIN_OLLAMA_MODELS": "qwen3:1.7b,nomic-embed-text", **extra}
    proc = subprocess.Popen([program, "serve"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/api/tags", timeout=0.3).read()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("assistant: the stand-in did not start")


class Driver:
    """The test driver on its own data folder, talking to the model server at `port`."""

    def __init__(self, program, work, port):
        home = os.path.join(work, "home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), HOME=home,
                   VANTREL_OLLAMA_HOST=f"http://127.0.0.1:{port}")
        self.proc = subprocess.Popen([program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)

    def send(self, cmd, args=None):
        self.proc.stdin.write((json.dumps({"cmd": cmd, "args": args or {}}) + "\n").encode())

    def answer(self, on_event=None):
        """Reads lines up to the next answer; events go to `on_event`."""
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit("assistant: the driver ended")
            msg = json.loads(line)
            if "event" in msg:
                if on_event:
                    on_event(msg)
                continue
            return msg

    def call(self, cmd, args=None):
        self.send(cmd, args)
        return self.answer()

    def peak_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


CHAT_BODY = json.dumps({"model": "qwen3:1.7b", "messages": [{"role": "user", "content": "Who keeps the lighthouse?"}],
                        "stream": True, "options": {"num_ctx": 4096, "keep_alive": "10m"}})


def curl_first_token(port):
    t0 = time.monotonic()
    proc = subprocess.Popen(["curl", "-sN", "-X", "POST", f"http://127.0.0.1:{port}/api/chat", "-d", CHAT_BODY],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdout.readline()
    t = time.monotonic() - t0
    proc.stdout.read()
    proc.wait()
    return t


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    driver_bin, standin, work = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    # First token.
    port = free_port()
    server = start_standin(standin, port, {"STANDIN_OLLAMA_FIRST_MS": "100", "STANDIN_OLLAMA_DELAY_MS": "5"})
    try:
        driver = Driver(driver_bin, os.path.join(work, "first"), port)
        driver.call("assistant_get_status")
        ours = []
        for _ in range(10):
            first = []
            t0 = time.monotonic()
            driver.send("assistant_chat", {"message": "Who keeps the lighthouse?"})

            def note(msg):
                if msg["event"] == "assistant_chat_chunk" and not first:
                    first.append(time.monotonic() - t0)

            reply = driver.answer(note)
            if "ok" not in reply or reply["ok"].get("source") != "llm" or not first:
                raise SystemExit(f"assistant: the chat did not stream: {reply}")
            ours.append(first[0])
        driver.close()
        peer = [curl_first_token(port) for _ in range(10)]
    finally:
        server.terminate()
        server.wait()
    print(f"assistant first token through assistant_chat (median of 10): {statistics.median(ours) * 1000:.1f} ms")
    print(f"assistant first token with curl -N (median of 10): {statistics.median(peer) * 1000:.1f} ms")
    print(f"assistant ratio vs curl first token: {statistics.median(ours) / statistics.median(peer):.3f}")

    # Memory while streaming a 100,000-token answer.
    port = free_port()
    server = start_standin(standin, port, {"STANDIN_OLLAMA_TOKENS": "100000", "STANDIN_OLLAMA_FIRST_MS": "0",
                                           "STANDIN_OLLAMA_DELAY_MS": "0"})
    try:
        driver = Driver(driver_bin, os.path.join(work, "memory"), port)
        # Warmed up by a message the model answers with a tool call (no stream): what any first
        # chat sets up is in place before the measured one.
        warm = driver.call("assistant_chat", {"message": "call open_settings"})
        if warm.get("ok", {}).get("source") != "llm":
            raise SystemExit(f"assistant: the warm-up chat answered {warm}")
        before = driver.rss_kb()
        pieces = [0]

        def count(msg):
            if msg["event"] == "assistant_chat_chunk":
                pieces[0] += 1

        driver.send("assistant_chat", {"message": "Tell me everything."})
        reply = driver.answer(count)
        answer_kb = len(reply["ok"]["text"].encode()) / 1024
        growth = driver.peak_kb() - before
        driver.close()
        curl = subprocess.run(["/usr/bin/time", "-f", "%M", "curl", "-sN", "-X", "POST", f"http://127.0.0.1:{port}/api/chat",
                               "-d", CHAT_BODY], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        curl_peak = int(curl.stderr.strip().splitlines()[-1])
    finally:
        server.terminate()
        server.wait()
    if pieces[0] < 100000 or curl.returncode != 0:
        raise SystemExit(f"assistant: {pieces[0]} pieces streamed")
    print(f"assistant streamed answer size: {answer_kb:.0f} KB")
    print(f"assistant driver memory growth while streaming: {growth} KB")
    print(f"assistant curl -N peak memory on the same stream: {curl_peak} KB")
    print(f"assistant ratio vs answer size: {growth / answer_kb:.3f}")


if __name__ == "__main__":
    main()
