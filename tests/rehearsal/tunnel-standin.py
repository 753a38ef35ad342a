#!/usr/bin/env python3
"""Plays the tunnel connector's part for a distro held by the container wsl.exe.

Listens on the host's 127.0.0.1:PORT as the "public" origin and carries every request
to 127.0.0.1:8787 inside the distro's container (its network namespace is found anew
for every request, so a restarted distro is reached too), with the headers the
connector sets on what it forwards: the public Host, X-Forwarded-Proto https and
X-Forwarded-Host. While the distro is down, or nothing listens, it answers 502 as the
edge does for a tunnel without a connection. Writes one line per request to stdout.

  tunnel-standin.py --state WSL_STANDIN_STATE --distro Tolvik --public-host H
                    --port-file FILE

With --plain it plays WSL's localhost forwarding instead: it listens on
--listen-port and carries each request as it came, Host included, with no
forwarding headers.
"""
import argparse
import ctypes
import http.client
import http.server
import os
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te", "trailer"}


def connect_inside(leader, port):
    """A TCP connection made from inside the namespace of process `leader`."""
    result = {}

    def work():
        # setns changes only this thread's namespace; the socket keeps it afterwards.
        try:
            fd = os.open(f"/proc/{leader}/ns/net", os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
            finally:
                os.close(fd)
            result["sock"] = socket.create_connection(("127.0.0.1", port), timeout=120)
        except OSError as exc:
            result["error"] = exc

    t = threading.Thread(target=work)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["sock"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--state", required=True)
    p.add_argument("--distro", default="Tolvik")
    p.add_argument("--public-host")
    p.add_argument("--plain", action="store_true")
    p.add_argument("--listen-port", type=int, default=0)
    p.add_argument("--target-port", type=int, default=8787)
    p.add_argument("--port-file", required=True)
    args = p.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            status = 502
            try:
                with open(os.path.join(args.state, args.distro + ".leader")) as f:
                    leader = int(f.read().strip())
                conn = http.client.HTTPConnection("127.0.0.1", args.target_port, timeout=120)
                conn.sock = connect_inside(leader, args.target_port)
                if args.plain:
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
                else:
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP and k.lower() != "host"}
                    headers["Host"] = args.public_host
                    headers["X-Forwarded-Proto"] = "https"
                    headers["X-Forwarded-Host"] = args.public_host
                    headers["X-Forwarded-For"] = self.client_address[0]
                conn.request(self.command, self.path, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
                status = resp.status
                self.send_response(resp.status, resp.reason)
                for k, v in resp.getheaders():
                    if k.lower() not in HOP_BY_HOP and k.lower() != "content-length":
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                conn.close()
            except (OSError, ValueError, http.client.HTTPException) as exc:
                data = f"tunnel stand-in: no connection to the origin: {exc}\n".encode()
                self.send_response(502)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            print(f"{self.command} {self.path.split('?')[0]} -> {status}", flush=True)

        do_GET = do_POST = do_DELETE = do_PUT = do_OPTIONS = do_HEAD = forward

    if not args.plain and not args.public_host:
        p.error("--public-host is required unless --plain")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.listen_port), Handler)
    server.daemon_threads = True
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
