"""Authenticode signing for the tests: a throw-away certificate and osslsigncode."""

import subprocess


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


def verify(cert, path):
    """osslsigncode's verdict on a signed file: (ok, its output)."""
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(path)],
                            capture_output=True, timeout=120)
    return result.returncode == 0, result.stdout.decode("latin-1") + result.stderr.decode("latin-1")
