"""The test driver (build/bin/vantrel-invoke) as the benchmarks run it: a fresh process with a data
folder of its own, answering one JSON command a line."""
import json
import os
import subprocess
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build"))
DRIVER = os.path.join(BUILD, "bin", "vantrel-invoke")


class Driver:
    """Starts the driver with `data` as its data and home folder. `startup` is the time from the
    start of the process to its first answer (the start-up of the application)."""

    def __init__(self, data):
        data = os.path.abspath(data)
        os.makedirs(data, exist_ok=True)
        env = dict(os.environ, XDG_DATA_HOME=data, HOME=data)
        start = time.perf_counter()
        self.proc = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, text=True, bufsize=1)
        self._send({"sleep_ms": 0})
        self._answer("start-up")
        self.startup = time.perf_counter() - start

    def _send(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()

    def _answer_line(self, what):
        """The next line that is not an event's. The driver writes each event as an object whose
        first key is "event", so the line is told apart without parsing it."""
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the driver ended during {what}")
            if not line.startswith('{"event"'):
                return line

    @staticmethod
    def _read(line, what):
        msg = json.loads(line)
        if "err" in msg:
            raise RuntimeError(f"{what}: {msg['err']}")
        return msg["ok"]

    def _answer(self, what):
        return self._read(self._answer_line(what), what)

    def call(self, cmd, args=None):
        self._send({"cmd": cmd, "args": args or {}})
        return self._answer(cmd)

    def timed(self, cmd, args=None):
        """(seconds, answer) of one command, from the request written to its answer's line read. The
        line is parsed after the clock stops: parsing it is this script's work, not the command's."""
        start = time.perf_counter()
        self._send({"cmd": cmd, "args": args or {}})
        line = self._answer_line(cmd)
        took = time.perf_counter() - start
        return took, self._read(line, cmd)

    def memory(self):
        """(peak, private) bytes of the driver process now: its peak resident set (VmHWM) and the
        memory it holds of its own (Private_Clean + Private_Dirty of smaps_rollup)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024
        private = 0
        with open(f"/proc/{self.proc.pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1]) * 1024
        return peak, private

    def close(self):
        """Ends the input, as closing the window does, and waits for the orderly exit."""
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def run_quiet(args, ok=(0,)):
    """Wall time of a program with its output discarded; raises when it exits with a status not in `ok`."""
    start = time.perf_counter()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if done.returncode not in ok:
        raise RuntimeError(f"{args[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace')[-500:]}")
    return took


def run_peak(args):
    """(wall time, peak resident bytes) of a program with its output discarded; raises when it fails.
    The peak is GNU time's: the kernel's own count for a child started from here would carry this
    interpreter's resident set over the exec."""
    with tempfile.NamedTemporaryFile(mode="r") as peak, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + list(args), stdout=subprocess.DEVNULL,
                              stderr=err)
        took = time.perf_counter() - start
        if done.returncode != 0:
            err.seek(0)
            raise RuntimeError(f"{args[0]} failed ({done.returncode}): {err.read().decode(errors='replace')[-500:]}")
        return took, int(peak.read().split()[-1]) * 1024


BENCH_OUT = os.environ.get("VANTREL_BENCH_OUT", os.path.join(ROOT, "bench", "out"))


def prose_project(docs, words, seed):
    """A project of real prose by bench/make-project --prose, made once and shared by the benchmarks
    and their later runs."""
    path = os.path.join(BENCH_OUT, "prose", f"p{docs}-{words}-{seed}")
    if not os.path.exists(os.path.join(path, ".complete")):
        subprocess.run(["rm", "-rf", path], check=True)
        subprocess.run([os.path.join(ROOT, "bench", "make-project"), "--prose", path, str(docs), str(words), str(seed)],
                       check=True)
        open(os.path.join(path, ".complete"), "w").close()
    return path


def documents(project):
    folder = os.path.join(project, "Manuscript")
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".md"))
