"""Whole-process benchmark: the floor (a bare WebKitGTK window), the app (and
each patched variant of it) and Chromium --app, run in alternation under one
Xvfb + openbox with the same environment, several rounds. Reports medians of

  * exec -> first finished load of the first window,
  * summed RSS and PSS of the whole process tree with 1 window and after 4
    more windows, and the memory each extra window adds,
  * the stripped size of the executable,
  * the page-side bridge round trip (1,000 cheap granted calls) for the app.

Run through bench/run.sh: it gives the private network namespace with the
test host names and the test CA that the https service stand-in needs."""
from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests/e2e"))

from harness.procs import Proc, wait_until  # noqa: E402
from harness.service import PROBE_TEMPLATE, Response, Service, page  # noqa: E402
from harness.session import Session  # noqa: E402
from harness.tray import TrayWatcher  # noqa: E402
from harness.x11 import Display  # noqa: E402

# The same for every contender: no accessibility bus, gvfs or dconf, and no
# DMA-BUF renderer (no GPU here).
COMMON_ENV = {
    "NO_AT_BRIDGE": "1",
    "GTK_A11Y": "none",
    "GIO_USE_VFS": "local",
    "GSETTINGS_BACKEND": "memory",
    "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
}
EXTRA_WINDOWS = 4
PAGE_PATH = "/bench/login"
CHROMIUM = shutil.which("chromium")
CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--password-store=basic",
                  "--window-size=400,600"]


# --- process trees -----------------------------------------------------------------
def _ppid_map() -> dict[int, int]:
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        out[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return out


def process_tree(root: int) -> list[int]:
    parents = _ppid_map()
    tree, frontier = [root], [root]
    while frontier:
        frontier = [p for p, pp in parents.items() if pp in frontier]
        tree += frontier
    return tree


def _kib(path: str, field: str) -> int:
    try:
        for line in Path(path).read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(root: int) -> dict:
    """Summed RSS and PSS (MiB) of `root` and all its descendants."""
    procs = []
    for pid in process_tree(root):
        try:
            comm = Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue
        procs.append({"pid": pid, "comm": comm, "rss": _kib(f"/proc/{pid}/status", "VmRSS"),
                      "pss": _kib(f"/proc/{pid}/smaps_rollup", "Pss")})
    return {"rss": sum(p["rss"] for p in procs) / 1024, "pss": sum(p["pss"] for p in procs) / 1024,
            "processes": len(procs), "detail": procs}


def loads(proc: Proc) -> list[int]:
    """CLOCK_MONOTONIC ns of each "load-finished" line the contender printed."""
    return [int(line.split()[1]) for line in proc.stdout().splitlines() if line.startswith("load-finished ")]


# --- contenders --------------------------------------------------------------------
class Contender:
    name: str

    def run(self, ctx: "Context") -> dict:
        raise NotImplementedError


def measure_windows(proc: Proc, open_window, window_loaded, settle: float) -> dict:
    time.sleep(settle)
    one = memory(proc.pid)
    for i in range(EXTRA_WINDOWS):
        open_window()
        wait_until(lambda: window_loaded(i + 2), 30.0, f"window {i + 2} to load")
    time.sleep(settle)
    five = memory(proc.pid)
    return {"mem1": one, "mem5": five}


class WebKitProgram(Contender):
    """The floor, or the app: both print "load-finished <ns>" on each load."""

    def __init__(self, name: str, argv: list[str], via_tray: bool):
        self.name, self.argv, self.via_tray = name, argv, via_tray

    def run(self, ctx):
        watcher = TrayWatcher(ctx.session.bus, ctx.session.env(), ctx.logs) if self.via_tray else None
        try:
            t0 = time.monotonic_ns()
            proc = Proc(self.argv, env=ctx.env(), log_dir=ctx.logs / self.name, name=self.name,
                        cwd=str(ctx.session.home))
            try:
                first = wait_until(lambda: loads(proc) or _dead(proc), 30.0, f"{self.name} to load")
                startup = (first[0] - t0) / 1e6
                if self.via_tray:
                    item = watcher.wait_item()
                    open_window = lambda: watcher.click(item, "New Window")  # noqa: E731
                else:
                    open_window = lambda: os.kill(proc.pid, signal.SIGUSR2)  # noqa: E731
                result = measure_windows(proc, open_window, lambda n: len(loads(proc)) >= n or _dead(proc),
                                         ctx.settle)
            finally:
                proc.stop()
        finally:
            if watcher:
                watcher.close()
        return {"startup_ms": startup, **result}


def _dead(proc: Proc):
    if not proc.running():
        raise RuntimeError(f"{proc.name} exited: {proc.stderr()[-2000:]}")
    return None


class CdpPipe:
    """Chrome DevTools Protocol over --remote-debugging-pipe (fds 3 and 4)."""

    def __init__(self):
        self.cmd_r, self.cmd_w = os.pipe()
        self.resp_r, self.resp_w = os.pipe()
        self.buf = b""
        self.next_id = 0

    def child_setup(self):
        a, b = os.dup(self.cmd_r), os.dup(self.resp_w)
        os.dup2(a, 3)
        os.dup2(b, 4)

    def parent_after_start(self):
        os.close(self.cmd_r)
        os.close(self.resp_w)

    def call(self, method: str, params: dict | None = None, session: str | None = None, timeout=30.0):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.cmd_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.buf:
                raw, self.buf = self.buf.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise RuntimeError(f"{method}: {reply['error']}")
                    return reply["result"]
            if time.monotonic() > deadline:
                raise TimeoutError(f"no CDP answer to {method}")
            import select
            ready, _, _ = select.select([self.resp_r], [], [], 0.5)
            if ready:
                chunk = os.read(self.resp_r, 65536)
                if not chunk:
                    raise RuntimeError("CDP pipe closed")
                self.buf += chunk

    def close(self):
        for fd in (self.cmd_w, self.resp_r):
            try:
                os.close(fd)
            except OSError:
                pass


# When the page's load event ended, on the wall clock (ms since the epoch).
LOAD_END_JS = """new Promise((resolve) => { const check = () => {
  const nav = performance.getEntriesByType('navigation')[0];
  if (nav && nav.loadEventEnd > 0) resolve(performance.timeOrigin + nav.loadEventEnd);
  else setTimeout(check, 5); }; check(); })"""


class Chromium(Contender):
    name = "chromium"

    def run(self, ctx):
        url = ctx.service.url(PAGE_PATH)
        profile = Path(tempfile.mkdtemp(prefix="bench-chromium-", dir=ctx.logs))
        argv = [CHROMIUM, f"--app={url}", f"--user-data-dir={profile}", *CHROMIUM_FLAGS,
                "--ignore-certificate-errors-spki-list=" + os.environ["TAVRINE_BENCH_SPKI"]]
        cdp = CdpPipe()
        out = open(ctx.logs / "chromium.stdout", "wb")
        err = open(ctx.logs / "chromium.stderr", "wb")
        wall0 = time.time()
        popen = subprocess.Popen(argv + ["--remote-debugging-pipe"], env=ctx.env(), stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err, start_new_session=True, pass_fds=(3, 4),
                                 preexec_fn=cdp.child_setup, cwd=str(ctx.session.home))
        cdp.parent_after_start()
        try:
            def page_target():
                targets = cdp.call("Target.getTargets")["targetInfos"]
                return next((t for t in targets if t["type"] == "page" and t["url"].startswith(url)), None)
            def load_end():
                # The first page target may still be on its way to the address
                # (its context is then replaced): ask again until it answers.
                target = page_target()
                if not target:
                    return None
                session = cdp.call("Target.attachToTarget",
                                   {"targetId": target["targetId"], "flatten": True})["sessionId"]
                return cdp.call("Runtime.evaluate", {"expression": LOAD_END_JS, "awaitPromise": True,
                                                     "returnByValue": True}, session)["result"]["value"]
            end = wait_until(load_end, 30.0, "chromium's app page to load")
            startup = end - wall0 * 1000

            def open_window():
                # What a launcher does: a second invocation hands the address to
                # the running browser and exits.
                subprocess.run(argv, env=ctx.env(), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                               timeout=30, cwd=str(ctx.session.home))

            def loaded(n):
                return len(ctx.service.requests(PAGE_PATH)) - before >= n
            before = len(ctx.service.requests(PAGE_PATH)) - 1
            result = measure_windows(_PopenProc(popen), open_window, loaded, ctx.settle)
        finally:
            cdp.close()
            try:
                os.killpg(popen.pid, signal.SIGTERM)
                popen.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
            try:
                os.killpg(popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            popen.wait(timeout=5)
            out.close()
            err.close()
            shutil.rmtree(profile, ignore_errors=True)
        return {"startup_ms": startup, **result}


class _PopenProc:
    def __init__(self, popen):
        self.pid = popen.pid


# --- bridge latency ----------------------------------------------------------------
PROBE = """
if (!await waitForBridge(5000)) throw new Error('no bridge');
for (let i = 0; i < 50; i++) await window.tavrine.invoke('app.name');
const times = [];
const start = performance.now();
for (let i = 0; i < 1000; i++) {
  const t = performance.now();
  await window.tavrine.invoke('app.name');
  times.push(performance.now() - t);
}
const total = performance.now() - start;
times.sort((a, b) => a - b);
let step = Infinity;
for (let i = 1; i < times.length; i++) if (times[i] - times[i - 1] > 1e-6) step = Math.min(step, times[i] - times[i - 1]);
return {n: times.length, isolated: self.crossOriginIsolated === true, p50: times[499], p99: times[989], max: times[999], mean: total / 1000,
        clock_step: step === Infinity ? null : step};
"""


def bridge_latency(ctx, name: str, binary: Path) -> dict:
    """The main window goes from the login page to the overlay page (a stored
    token), which is our probe: 1,000 sequential calls of a granted operation."""
    ctx.service.reset()
    # Cross-origin isolation gives the page a finer clock than WebKit's
    # default 1 ms; without it p50 and p99 would be whole milliseconds.
    text = PROBE_TEMPLATE.format(name="latency", name_json='"latency"', body=PROBE)
    ctx.service.route("/desktop", page(text, headers={"Cross-Origin-Opener-Policy": "same-origin",
                                                      "Cross-Origin-Embedder-Policy": "require-corp"}))
    ctx.session.secret_store("bench-token")
    proc = Proc([str(binary)], env=ctx.env(), log_dir=ctx.logs / f"{name}-latency", name=name,
                cwd=str(ctx.session.home))
    try:
        report = ctx.service.wait_report("latency", timeout=60)
    finally:
        proc.stop()
        ctx.session.secret_clear()
        ctx.service.reset()
        ctx.serve_page()
    if not report.get("ok"):
        raise RuntimeError(f"latency probe failed: {report}")
    return report["value"]


# --- the run -----------------------------------------------------------------------
class Context:
    def __init__(self, root: Path, settle: float, certs: Path, page: dict):
        self.logs = root
        self.settle = settle
        self.page = page
        self.display = Display(root / "display", home=root)
        self.session = Session(root / "session")
        self.service = Service(certs / "server.pem", certs / "server.key")
        self.serve_page()

    def serve_page(self):
        headers = dict(self.page["headers"])
        headers["Cache-Control"] = "no-store"
        body = self.page["body"].encode()
        self.service.route(PAGE_PATH, lambda _r: Response(200, body, headers))

    def env(self) -> dict[str, str]:
        return self.session.env() | COMMON_ENV | {"DISPLAY": self.display.name}

    def close(self):
        self.service.close()
        self.session.close()
        self.display.close()


def stripped_size(path: Path) -> int:
    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "stripped"
        subprocess.run(["strip", "--strip-all", "-o", str(out), str(path)], check=True)
        return out.stat().st_size


def median(xs):
    return statistics.median(xs) if xs else None


def summarize(runs: dict[str, list[dict]]) -> dict:
    out = {}
    for name, rs in runs.items():
        if not rs:
            continue
        out[name] = {
            "rounds": len(rs),
            "startup_ms": median([r["startup_ms"] for r in rs]),
            "rss1": median([r["mem1"]["rss"] for r in rs]),
            "pss1": median([r["mem1"]["pss"] for r in rs]),
            "rss5": median([r["mem5"]["rss"] for r in rs]),
            "pss5": median([r["mem5"]["pss"] for r in rs]),
            "rss_per_window": median([(r["mem5"]["rss"] - r["mem1"]["rss"]) / EXTRA_WINDOWS for r in rs]),
            "pss_per_window": median([(r["mem5"]["pss"] - r["mem1"]["pss"]) / EXTRA_WINDOWS for r in rs]),
            "processes1": median([r["mem1"]["processes"] for r in rs]),
            "processes5": median([r["mem5"]["processes"] for r in rs]),
            "startup_all_ms": [round(r["startup_ms"], 1) for r in rs],
        }
    return out


def report(summary: dict, sizes: dict, latency: dict, apps: list[str]) -> str:
    lines = []
    fmt = lambda v, d=1: "–" if v is None else f"{v:.{d}f}"  # noqa: E731
    cols = list(summary)
    lines.append("| metric (median) | " + " | ".join(cols) + " |")
    lines.append("|---|" + "---|" * len(cols))
    rows = [("exec → first finished load (ms)", "startup_ms"), ("RSS, 1 window (MiB)", "rss1"),
            ("PSS, 1 window (MiB)", "pss1"), ("RSS, 5 windows (MiB)", "rss5"), ("PSS, 5 windows (MiB)", "pss5"),
            ("RSS added per window (MiB)", "rss_per_window"), ("PSS added per window (MiB)", "pss_per_window"),
            ("processes, 1 → 5 windows", None)]
    for label, key in rows:
        if key is None:
            cells = [f"{summary[c]['processes1']:.0f} → {summary[c]['processes5']:.0f}" for c in cols]
        else:
            cells = [fmt(summary[c][key]) for c in cols]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines.append("| stripped executable (MiB) | " + " | ".join(fmt(sizes.get(c, 0) / 2**20, 2) if c in sizes else "–"
                                                      for c in cols) + " |")
    lines.append("")
    lines.append("| ratio | " + " | ".join(f"{a}/floor" + (f" | {a}/chromium" if "chromium" in summary else "")
                                          for a in apps) + " |")
    ncol = len(apps) * (2 if "chromium" in summary else 1)
    lines.append("|---|" + "---|" * ncol)
    for label, key in rows[:-1]:
        cells = []
        for a in apps:
            cells.append(_ratio(summary[a][key], summary["floor"][key]))
            if "chromium" in summary:
                cells.append(_ratio(summary[a][key], summary["chromium"][key]))
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    cells = []
    for a in apps:
        cells.append(_ratio(sizes[a], sizes["floor"]))
        if "chromium" in summary:
            cells.append(_ratio(sizes[a], sizes["chromium"]) if "chromium" in sizes else "–")
    lines.append("| stripped executable | " + " | ".join(cells) + " |")
    if latency:
        lines.append("")
        lines.append("| bridge round trip, 1,000 calls of app.name | p50 (ms) | p99 (ms) | max (ms) | mean (ms) | page clock step (ms) |")
        lines.append("|---|---|---|---|---|---|")
        for name, v in latency.items():
            lines.append(f"| {name} | {v['p50']:.3f} | {v['p99']:.3f} | {v['max']:.3f} | {v['mean']:.3f} | "
                         f"{fmt(v['clock_step'], 3)} |")
    return "\n".join(lines)


def _ratio(a, b):
    return "–" if not a or not b else f"{a / b:.3g}×"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--settle", type=float, default=2.0, help="seconds to let memory settle before sampling")
    ap.add_argument("--out", type=Path, required=True)
    ap.add_argument("--no-chromium", action="store_true")
    ap.add_argument("--only", action="append", help="contender names to run (default: all)")
    args = ap.parse_args()
    certs = Path(os.environ["TAVRINE_BENCH_CERTS"])
    args.out.mkdir(parents=True, exist_ok=True)
    bench = args.build / "bench"
    page = json.loads(subprocess.run([str(bench / "bench-dump-login-page")], check=True,
                                     capture_output=True, text=True).stdout)

    contenders: list[Contender] = [WebKitProgram("floor", [str(bench / "bench-floor"), "--stay"], via_tray=False),
                                   WebKitProgram("app", [str(bench / "tavrine-desktop-bench")], via_tray=True)]
    binaries = {"floor": bench / "bench-floor", "app": args.build / "desktop/tavrine-desktop"}
    for variant in sorted(bench.glob("tavrine-desktop-bench-*")):
        name = "app+" + variant.name.removeprefix("tavrine-desktop-bench-")
        contenders.append(WebKitProgram(name, [str(variant)], via_tray=True))
        binaries[name] = variant
    if CHROMIUM and not args.no_chromium:
        contenders.append(Chromium())
        binaries["chromium"] = Path(os.path.realpath("/usr/lib/chromium/chromium"))
    if args.only:
        contenders = [c for c in contenders if c.name in args.only or c.name == "floor"]
    apps = [c.name for c in contenders if c.name.startswith("app")]

    ctx = Context(Path(tempfile.mkdtemp(prefix="tavrine-bench-")), args.settle, certs, page)
    runs: dict[str, list[dict]] = {c.name: [] for c in contenders}
    latency: dict[str, dict] = {}
    checks = []
    try:
        # What sharing one web process between related views keeps apart.
        for mode in ([], ["--unrelated"]):
            r = subprocess.run([str(bench / "bench-related-check"), *mode], env=ctx.env(), capture_output=True,
                               text=True, timeout=60)
            checks.append(f"$ bench-related-check {' '.join(mode)}\n{r.stdout}{r.stderr[-500:] if r.returncode else ''}")
        print("\n".join(checks), flush=True)
        # A cross-check of the floor's start-up by a tool of its own: the floor
        # quits on its first finished load, so exec -> exit is that time.
        if shutil.which("hyperfine"):
            hf = args.out / "hyperfine_floor.json"
            subprocess.run(["hyperfine", "-N", "--warmup", "1", "--runs", str(max(5, args.rounds * 2)),
                            "--export-json", str(hf), str(bench / "bench-floor")],
                           env=ctx.env(), capture_output=True, timeout=600)
            if hf.exists():
                hf_median = json.loads(hf.read_text())["results"][0]["median"] * 1000
                checks.append(f"hyperfine, bench-floor exec -> exit (quits on its first finished load): "
                              f"median {hf_median:.0f} ms\n")
        for rnd in range(args.rounds):
            for c in contenders:
                try:
                    r = c.run(ctx)
                except Exception as e:  # one failed run is reported, the rest go on
                    print(f"round {rnd + 1}: {c.name} failed: {e}", file=sys.stderr)
                    continue
                runs[c.name].append(r)
                print(f"round {rnd + 1}: {c.name}: {r['startup_ms']:.0f} ms, "
                      f"RSS {r['mem1']['rss']:.0f} → {r['mem5']['rss']:.0f} MiB, "
                      f"PSS {r['mem1']['pss']:.0f} → {r['mem5']['pss']:.0f} MiB, "
                      f"{r['mem1']['processes']} → {r['mem5']['processes']} processes", flush=True)
        for name in apps:
            binary = bench / ("tavrine-desktop-bench" if name == "app" else
                              "tavrine-desktop-bench-" + name.removeprefix("app+"))
            try:
                latency[name] = bridge_latency(ctx, name, binary)
            except Exception as e:
                print(f"bridge latency of {name} failed: {e}", file=sys.stderr)
    finally:
        ctx.close()
    sizes = {name: stripped_size(path) for name, path in binaries.items() if path.exists()}
    summary = summarize(runs)
    text = report(summary, sizes, latency, apps) + "\n\n```\n" + "\n".join(checks) + "```"
    (args.out / "whole_process.json").write_text(json.dumps(
        {"runs": runs, "summary": summary, "sizes": sizes, "latency": latency}, indent=1))
    (args.out / "whole_process.md").write_text(text + "\n")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
