"""A loopback HTTP server for the usage pings: it records every request line in the order
the requests arrive. The silent variant reads the request and never answers; it drops the
connection after `hold` seconds. Both stop by themselves after `lifetime` seconds."""

import socket
import threading
import time


class PingServer:
    def __init__(self, answer=True, hold=0.0, lifetime=120.0):
        self.answer = answer
        self.hold = hold
        self.lines = []
        self.arrivals = []  # time.monotonic() of each recorded line
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._deadline = time.monotonic() + lifetime
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def _serve(self):
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            conn.settimeout(10)
            head = b""
            try:
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
            except OSError:
                return
            if not head:
                return
            with self._lock:
                self.lines.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
                self.arrivals.append(time.monotonic())
            if self.answer:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            else:
                self._stop.wait(self.hold)

    def recorded(self):
        with self._lock:
            return list(self.lines)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._sock.close()
