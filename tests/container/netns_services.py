#!/usr/bin/env python3
"""Loopback services for a test container that has no network of its own.

Both listeners are opened inside the container's network namespace, on its
127.0.0.1, so nothing is exposed on the host:

  * a relay from the container's 127.0.0.1:PORT to the Debian mirror, opened
    from the host's namespace (the container's /etc/hosts points the
    mirror's name at 127.0.0.1, so apt's requests keep their Host header);
  * the connector's release host: the GitHub-style "latest" download path
    answers with a redirect to the package file in a local folder.

The release host reads DIR/mode before each download request:
  ok     redirect to /downloads/cloudflared-linux-amd64.deb
  flaky  503 for the first request, then as ok (exercises curl's retries)
  gone   404
and appends one line per request to DIR/requests.log.
"""
import argparse
import ctypes
import http.server
import os
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000
LATEST = "/cloudflare/cloudflared/releases/latest/download/cloudflared-linux-amd64.deb"
_libc = ctypes.CDLL(None, use_errno=True)


def setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def relay(listener, upstream):
    while True:
        client, _ = listener.accept()
        try:
            # Sockets made on this thread belong to the host's namespace.
            server = socket.create_connection(upstream, timeout=30)
            server.settimeout(None)
        except OSError as exc:
            print(f"relay: {upstream[0]}:{upstream[1]}: {exc}", file=sys.stderr, flush=True)
            client.close()
            continue
        threading.Thread(target=pump, args=(client, server), daemon=True).start()
        threading.Thread(target=pump, args=(server, client), daemon=True).start()


def release_handler(folder):
    state = {"served_503": False}
    lock = threading.Lock()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            with lock:
                with open(os.path.join(folder, "requests.log"), "a") as log:
                    log.write(self.path + "\n")
            if self.path != LATEST:
                if self.path.startswith("/downloads/"):
                    return super().do_GET()
                return self.send_error(404)
            try:
                with open(os.path.join(folder, "mode")) as f:
                    mode = f.read().strip()
            except FileNotFoundError:
                mode = "ok"
            if mode == "gone":
                return self.send_error(404)
            if mode == "flaky":
                with lock:
                    first = not state["served_503"]
                    state["served_503"] = True
                if first:
                    return self.send_error(503)
            self.send_response(302)
            self.send_header("Location", "/downloads/cloudflared-linux-amd64.deb")
            self.send_header("Content-Length", "0")
            self.end_headers()

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--netns", required=True, help="e.g. /proc/PID/ns/net")
    parser.add_argument("--relay", action="append", default=[], metavar="LPORT:HOST:PORT")
    parser.add_argument("--release-port", type=int, required=True)
    parser.add_argument("--release-dir", required=True)
    parser.add_argument("--ready-file", required=True)
    args = parser.parse_args()

    host_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
    target_ns = os.open(args.netns, os.O_RDONLY)
    setns(target_ns)
    relays = []
    for spec in args.relay:
        lport, host, port = spec.split(":")
        listener = socket.create_server(("127.0.0.1", int(lport)), backlog=64)
        relays.append((listener, (host, int(port))))
    release = http.server.ThreadingHTTPServer(("127.0.0.1", args.release_port),
                                              release_handler(args.release_dir))
    setns(host_ns)

    for listener, upstream in relays:
        threading.Thread(target=relay, args=(listener, upstream), daemon=True).start()
    with open(args.ready_file, "w") as f:
        f.write("ready\n")
    release.serve_forever()


if __name__ == "__main__":
    main()
