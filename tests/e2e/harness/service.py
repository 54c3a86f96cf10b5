"""A stand-in for the online service: https on 127.0.0.1:443 and :8443, plain
http on :80, for every test host name (the hosts file maps them to loopback).

Tests register routes (pages, probe pages, redirects), read the request log
and wait for reports that probe pages POST to `/report`.
"""
from __future__ import annotations

import html
import json
import re
import ssl
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable
from urllib.parse import parse_qs, urlsplit

DESKTOP_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Tavrine overlay (test)</title>
<style>html,body{margin:0;height:100%;background:#2e7d32;color:#fff;font:16px sans-serif}</style>
</head><body><p id="marker">overlay stand-in</p></body></html>
"""

LOGIN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in (test)</title></head>
<body><p id="marker">service login stand-in</p></body></html>
"""

# Wraps a probe's script: `body` is the inside of an async function; what it
# returns (or throws) is POSTed to /report of the page's own origin.
PROBE_TEMPLATE = """<!doctype html>
<html><head><meta charset="utf-8"><title>probe {name}</title></head><body>
<script>
(function () {{
  const probe = {name_json};
  function send(obj) {{
    obj.probe = probe;
    obj.href = location.href;
    return fetch('/report', {{method: 'POST', body: JSON.stringify(obj),
                             headers: {{'Content-Type': 'application/json'}}}});
  }}
  async function waitForBridge(ms) {{
    const end = Date.now() + ms;
    while (!(window.tavrine && window.tavrine.invoke) && Date.now() < end)
      await new Promise(r => setTimeout(r, 20));
    return !!(window.tavrine && window.tavrine.invoke);
  }}
  (async () => {{
    try {{
      const value = await (async () => {{ {body} }})();
      await send({{ok: true, value: value === undefined ? null : value}});
    }} catch (e) {{
      await send({{ok: false, error: (e instanceof Error) ? String(e) : e}});
    }}
  }})();
}})();
</script></body></html>
"""


@dataclass
class Request:
    scheme: str
    host: str       # Host header without the port
    port: int
    method: str
    path: str
    query: str
    headers: dict[str, str]
    body: bytes

    @property
    def params(self) -> dict[str, list[str]]:
        return parse_qs(self.query, keep_blank_values=True)


@dataclass
class Response:
    status: int = 200
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)


Route = Callable[[Request], Response]


def page(text: str, status: int = 200, headers: dict[str, str] | None = None) -> Route:
    hdrs = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}
    hdrs.update(headers or {})
    return lambda _req: Response(status, text.encode(), hdrs)


class Service:
    def __init__(self, cert: Path, key: Path,
                 https_ports: tuple[int, ...] = (443, 8443), http_ports: tuple[int, ...] = (80,)):
        self._lock = threading.Condition()
        self._routes: dict[tuple[str | None, str], Route] = {}
        self._log: list[Request] = []
        self._reports: list[dict[str, Any]] = []
        self._servers: list[ThreadingHTTPServer] = []
        self._threads: list[threading.Thread] = []
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(str(cert), str(key))
        for port in https_ports:
            self._listen(port, "https", ctx)
        for port in http_ports:
            self._listen(port, "http", None)
        self.reset()

    # --- set-up by tests ----------------------------------------------------
    def reset(self) -> None:
        """Back to the defaults: /desktop and /login pages, empty logs."""
        with self._lock:
            self._routes.clear()
            self._log.clear()
            self._reports.clear()
        self.route("/desktop", page(DESKTOP_PAGE))
        self.route("/login", page(LOGIN_PAGE))

    def route(self, path: str, handler: Route, host: str | None = None) -> None:
        """Serves `path` (no query) with `handler`; `host` None means every host."""
        with self._lock:
            self._routes[(host, path)] = handler

    def add_page(self, path: str, text: str, host: str | None = None,
                 headers: dict[str, str] | None = None) -> None:
        self.route(path, page(text, headers=headers), host)

    def add_probe(self, path: str, body: str, host: str | None = None, name: str | None = None) -> str:
        """A page whose script runs `body` (inside an async function: may `await`
        `window.tavrine.invoke(...)`, `waitForBridge(ms)`) and reports the result
        to /report as {probe, href, ok, value|error}. Returns the probe name."""
        name = name or path
        text = PROBE_TEMPLATE.format(name=html.escape(name), name_json=json.dumps(name), body=body)
        self.add_page(path, text, host)
        return name

    def redirect(self, path: str, location: str, status: int = 302, host: str | None = None) -> None:
        self.route(path, lambda _r: Response(status, b"", {"Location": location,
                                                          "Cache-Control": "no-store"}), host)

    # --- observation ----------------------------------------------------------
    def requests(self, path: str | None = None, host: str | None = None) -> list[Request]:
        with self._lock:
            return [r for r in self._log
                    if (path is None or r.path == path) and (host is None or r.host == host)]

    def wait_request(self, path: str, host: str | None = None, timeout: float = 10.0) -> Request:
        with self._lock:
            ok = self._lock.wait_for(lambda: self._match(path, host), timeout)
            if not ok:
                seen = [(r.host, r.path) for r in self._log]
                raise TimeoutError(f"no request for {host or '*'}{path} within {timeout}s; saw {seen}")
            return ok

    def reports(self) -> list[dict[str, Any]]:
        with self._lock:
            return list(self._reports)

    def wait_report(self, probe: str | None = None, timeout: float = 10.0) -> dict[str, Any]:
        """The first report of `probe` (any probe when None)."""
        def find():
            for rep in self._reports:
                if probe is None or rep.get("probe") == probe:
                    return rep
            return None
        with self._lock:
            rep = self._lock.wait_for(find, timeout)
            if rep is None:
                raise TimeoutError(f"no report from probe {probe!r} within {timeout}s; "
                                   f"got {self._reports}; requests {[(r.host, r.path) for r in self._log]}")
            return rep

    def close(self) -> None:
        for srv in self._servers:
            srv.shutdown()
            srv.server_close()
        for t in self._threads:
            t.join(timeout=5)

    # --- internals --------------------------------------------------------------
    def _match(self, path: str, host: str | None) -> Request | None:
        for r in self._log:
            if r.path == path and (host is None or r.host == host):
                return r
        return None

    def _handle(self, req: Request) -> Response:
        with self._lock:
            self._log.append(req)
            self._lock.notify_all()
            handler = self._routes.get((req.host, req.path)) or self._routes.get((None, req.path))
        if req.path == "/report" and req.method == "POST":
            try:
                data = json.loads(req.body or b"null")
            except ValueError:
                data = {"raw": req.body.decode(errors="replace")}
            if not isinstance(data, dict):
                data = {"value": data}
            data.setdefault("host", req.host)
            with self._lock:
                self._reports.append(data)
                self._lock.notify_all()
            return Response(204, b"", {"Access-Control-Allow-Origin": "*"})
        if req.method == "OPTIONS":
            return Response(204, b"", {"Access-Control-Allow-Origin": "*",
                                       "Access-Control-Allow-Headers": "*",
                                       "Access-Control-Allow-Methods": "GET, POST"})
        if handler is None:
            return Response(404, b"not found", {"Content-Type": "text/plain"})
        return handler(req)

    def _listen(self, port: int, scheme: str, ctx: ssl.SSLContext | None) -> None:
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # the request log is ours
                pass

            def _serve(self):
                split = urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                host = re.sub(r":\d+$", "", self.headers.get("Host") or "")
                req = Request(scheme, host.lower(), port, self.command, split.path, split.query,
                              {k: v for k, v in self.headers.items()}, body)
                try:
                    resp = service._handle(req)
                except Exception as e:  # a broken test route must not kill the server
                    resp = Response(500, repr(e).encode(), {"Content-Type": "text/plain"})
                self.send_response(resp.status)
                for k, v in resp.headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(resp.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(resp.body)

            do_GET = do_POST = do_HEAD = do_OPTIONS = do_PUT = do_DELETE = _serve

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def get_request(self):
                sock, addr = super().get_request()
                if ctx is not None:
                    sock.settimeout(10)
                    # The handshake runs on first read, in the request's own
                    # thread, so a stalled client cannot block accept().
                    sock = ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
                return sock, addr

            def handle_error(self, request, client_address):
                pass  # clients that drop the connection (page navigations) are normal

        srv = Server(("127.0.0.1", port), Handler)
        t = threading.Thread(target=srv.serve_forever, name=f"service-{scheme}-{port}", daemon=True)
        t.start()
        self._servers.append(srv)
        self._threads.append(t)

    def url(self, path: str = "/", host: str = "tavrine.test", scheme: str = "https", port: int | None = None) -> str:
        default = 443 if scheme == "https" else 80
        hostport = host if port in (None, default) else f"{host}:{port}"
        return f"{scheme}://{hostport}{path}"
