#!/usr/bin/env python3
"""Local HTTPS peer for the HTTP wrapper tests, on the standard library's HTTP server.

Usage: https_echo_server.py CERT KEY
Listens on an ephemeral loopback port, prints that port on one line, then serves:
  /echo            200, body "METHOD PATH\n", each header line as received, "\n", request body
  /error500        500 with body "server broke"
  /redirect        307 to /echo (POST keeps its method and body)
  /redirect-plain  307 to a plain-HTTP address
  /posts           200, body the number of POST requests seen so far
"""
import http.server
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    posts = 0
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def _send(self, code, body, extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.command == "POST":
            with Handler.lock:
                Handler.posts += 1
        if self.path == "/echo":
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self._send(200, ("%s %s\n%s\n" % (self.command, self.path, lines)).encode() + body)
        elif self.path == "/error500":
            self._send(500, b"server broke")
        elif self.path == "/redirect":
            self._send(307, b"moved", [("Location", "/echo")])
        elif self.path == "/redirect-plain":
            port = self.server.server_address[1]
            self._send(307, b"moved", [("Location", "http://127.0.0.1:%d/echo" % port)])
        elif self.path == "/posts":
            with Handler.lock:
                count = Handler.posts
            self._send(200, str(count).encode())
        else:
            self._send(404, b"no such path")

    do_GET = _handle
    do_POST = _handle


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are part of the tests


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in the handler thread, so a refusing client blocks no one.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
