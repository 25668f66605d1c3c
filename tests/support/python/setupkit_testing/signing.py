"""Authenticode signing for the tests: a throw-away certificate and osslsigncode."""

import contextlib
import http.server
import subprocess
import threading


def make_test_certificate(folder):
    """A self-signed code signing certificate and its key in `folder`: (key, cert)."""
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-subj", "/CN=setupkit test signer", "-days", "2"],
                   check=True, capture_output=True, timeout=120)
    return key, cert


def sign(key, cert, source, target):
    subprocess.run(["osslsigncode", "sign", "-certs", str(cert), "-key", str(key),
                    "-n", "setupkit test", "-in", str(source), "-out", str(target)],
                   check=True, capture_output=True, timeout=120)


def verify(cert, path, tsa_cert=None):
    """osslsigncode's verdict on a signed file: (ok, its output); `tsa_cert` trusts a
    time-stamp authority as well."""
    tsa = ["-TSA-CAfile", str(tsa_cert)] if tsa_cert is not None else []
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), *tsa, "-in",
                             str(path)], capture_output=True, timeout=120)
    return result.returncode == 0, result.stdout.decode("latin-1") + result.stderr.decode("latin-1")


def make_pkcs12(folder, password):
    """The test certificate and its key as a PKCS#12 file under `password`: (p12, cert)."""
    key, cert = make_test_certificate(folder)
    p12 = folder / "vendor.p12"
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(cert),
                    "-out", str(p12), "-passout", "stdin"], input=password.encode() + b"\n",
                   check=True, capture_output=True, timeout=120)
    return p12, cert


_TSA_CONFIG = """[ req ]
distinguished_name = dn
[ dn ]
[ tsa_ext ]
basicConstraints = CA:false
extendedKeyUsage = critical,timeStamping
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {serial}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
"""


@contextlib.contextmanager
def timestamp_server(folder):
    """A local RFC 3161 time-stamp authority (openssl ts behind an HTTP server); yields
    its URL and its certificate."""
    folder.mkdir(parents=True, exist_ok=True)
    config = folder / "tsa.cnf"
    (folder / "serial").write_text("01\n")
    config.write_text(_TSA_CONFIG.format(serial=folder / "serial"))
    key, cert = folder / "tsa-key.pem", folder / "tsa.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(key), "-out", str(cert), "-subj", "/CN=setupkit test TSA", "-days", "2",
                    "-config", str(config), "-extensions", "tsa_ext"],
                   check=True, capture_output=True, timeout=120)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            reply = subprocess.run(
                ["openssl", "ts", "-reply", "-config", str(config), "-queryfile", "/dev/stdin",
                 "-signer", str(cert), "-inkey", str(key), "-out", "/dev/stdout"],
                input=query, capture_output=True, timeout=60).stdout
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/", cert
    finally:
        server.shutdown()
        server.server_close()
