"""The fabric the Python tests run against.

At configuration, before anything opens a link or sends a request, a certificate authority and
a server certificate for 127.0.0.1, ::1 and localhost are made with the openssl program, and
SSL_CERT_FILE names the authority's certificate: this process and every child it starts trust
the local fabric through it, and nothing else is relaxed. The `fabric` fixture (one per test
file) starts the relay stand-in (with that server certificate, requiring client certificates
under the same authority) and the cloud mock (signing client certificates under it, answering
with the relay's endpoints), and ends both by closing their standard input.
"""

import collections
import os
import queue
import subprocess
import tempfile
import threading
import time

import pytest

API_KEY = "py-test-api-key-4c2e"
TOKEN = "py-test-token-81fa"
WAIT_S = 60

Pki = collections.namedtuple("Pki", "dir ca_cert ca_key server_cert server_key")
Fabric = collections.namedtuple("Fabric", "api_key token api_url tls_endpoint quic_endpoint pki")

_pki = None


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=WAIT_S)


def make_ca(directory, name="Velko Python Test CA"):
    """A root CA and a server certificate under it, as PEM files in `directory`."""
    os.makedirs(directory, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", f"/CN={name}",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=directory)
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=directory)
    join = lambda n: os.path.join(directory, n)  # noqa: E731
    return Pki(directory, join("ca.pem"), join("ca.key"), join("server.pem"), join("server.key"))


def pytest_configure(config):
    global _pki
    directory = tempfile.mkdtemp(prefix="velko-py-pki-")
    _pki = make_ca(directory)
    os.environ["SSL_CERT_FILE"] = _pki.ca_cert
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    os.environ["NO_PROXY"] = "127.0.0.1,localhost"


def test_bin(name):
    return os.path.join(os.environ["VELKO_TEST_BIN"], name)


class Child:
    """A test program with piped standard streams, ended by closing its standard input."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line_starting(self, prefix, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no line starting {prefix!r} from {self.proc.args[0]}")
            line = self.lines.get(timeout=left)
            if line is None:
                raise RuntimeError(f"{self.proc.args[0]} ended: {self.proc.stderr.read()}")
            if line.startswith(prefix):
                return line

    def end(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_relay(pki):
    """The relay stand-in serving `pki`'s server certificate; returns (child, tls, quic)."""
    relay = Child([test_bin("velko-relay-standin"), "--cert", pki.server_cert, "--key", pki.server_key,
                   "--client-ca", _pki.ca_cert])
    try:
        _, tls, quic = relay.line_starting("ready ").split(" ")
    except Exception:
        relay.end()
        raise
    return relay, tls, quic


def start_mock(directory, tls, quic):
    port_file = os.path.join(directory, "mock.port")
    mock = Child([test_bin("velko-cloud-mock"), "--port-file", port_file, "--api-key", API_KEY, "--token", TOKEN,
                  "--ca-cert", _pki.ca_cert, "--ca-key", _pki.ca_key, "--quic-endpoint", quic,
                  "--tls-endpoint", tls, "--udp-endpoint", ""])
    deadline = time.monotonic() + WAIT_S
    while not os.path.exists(port_file):  # written by rename: never seen half-written
        if mock.proc.poll() is not None or time.monotonic() > deadline:
            mock.end()
            raise RuntimeError(f"velko-cloud-mock did not start: {mock.proc.stderr.read()}")
        time.sleep(0.02)
    with open(port_file) as f:
        port = int(f.read().strip())
    return mock, f"https://127.0.0.1:{port}"


@pytest.fixture(scope="module")
def pki():
    return _pki


@pytest.fixture(scope="module")
def fabric():
    directory = tempfile.mkdtemp(prefix="velko-py-fabric-")
    relay, tls, quic = start_relay(_pki)
    try:
        mock, url = start_mock(directory, tls, quic)
        try:
            yield Fabric(API_KEY, TOKEN, url, tls, quic, _pki)
        finally:
            mock.end()
    finally:
        relay.end()


@pytest.fixture(scope="module")
def session(fabric):
    from velko import _native

    s = _native.open_core(api_key=fabric.api_key, api_url=fabric.api_url, router=fabric.tls_endpoint,
                          protocol="tcp", mtls=True)
    yield s
    s.close()


def wait_for(predicate, timeout=WAIT_S, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)
