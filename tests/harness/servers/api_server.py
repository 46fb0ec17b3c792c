"""A stand-in for the code-hosting service's REST API on 127.0.0.1.

The test sets `reply` before a call (and `routes`, a reply for each path
that answers otherwise) and reads `requests` afterwards; every request is
recorded with its method, path, headers and body.
"""
import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROXY_VARIABLES = ["http_proxy", "https_proxy", "all_proxy", "no_proxy",
                   "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"]


class Reply:
    def __init__(self, status=200, body=b"[]", stall=None, stall_after=None, headers=(), reset=False):
        self.status = status
        self.reset = reset              # no answer: the connection is reset (a receive error for the client)
        self.headers = list(headers)    # more (name, value) pairs, a redirect's Location say
        self.body = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
        self.stall = stall              # seconds to wait before answering at all
        self.stall_after = stall_after  # bytes of the body sent before stalling


class ApiServer:
    def __init__(self):
        self.reply = Reply()
        self.routes = {}
        self.requests = []
        self._stop = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _record(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                server.requests.append({"method": self.command, "path": self.path,
                                        "headers": list(self.headers.items()), "body": body})

            def _answer(self):
                self._record()
                r = server.routes.get(self.path, server.reply)
                if r.reset:
                    # Closed here with no linger: a reset, not the orderly
                    # end the server would give it.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                    self.close_connection = True
                    return
                if r.stall:
                    # No answer, and the connection closes: the client sees
                    # the failure now instead of at its own time-out.
                    server._stop.wait(r.stall)
                    self.close_connection = True
                    return
                self.send_response(r.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(r.body)))
                for name, value in r.headers:
                    self.send_header(name, value)
                self.end_headers()
                if r.stall_after is not None:
                    self.wfile.write(r.body[:r.stall_after])
                    self.wfile.flush()
                    server._stop.wait(60)
                    return
                self.wfile.write(r.body)

            do_GET = _answer
            do_POST = _answer

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.base_url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def env(self, **extra):
        """The harness environment: this server as the service, no proxy of the system's."""
        env = {name: None for name in PROXY_VARIABLES}
        env["QUILLFEN_API_BASE_URL"] = self.base_url
        env.update(extra)
        return env

    def close(self):
        self._stop.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class RefusingProxy:
    """An HTTP proxy on a loopback port that answers every request (a
    CONNECT, for an https address) with `status`; `requests` holds each
    request's first line."""

    def __init__(self, status):
        self.status = status
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    data = conn.recv(4096)
                    if not data:
                        break
                    head += data
                self.requests.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
                extra = b"Proxy-Authenticate: Basic realm=\"proxy\"\r\n" if self.status == 407 else b""
                conn.sendall(b"HTTP/1.1 %d Refused\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n"
                             % (self.status, extra))

    def close(self):
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    """Debian's tinyproxy on a loopback port, with a configuration and log of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quillfen-proxy-")
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "tinyproxy.log")
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nLogFile \"%s\"\nLogLevel Connect\n"
                    "MaxClients 16\nAllow 127.0.0.1\nDisableViaHeader Yes\n" % (self.port, self.log_path))
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise RuntimeError("tinyproxy did not start")

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
