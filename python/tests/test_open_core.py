"""open_core and open_core_mtls: the argument checks in their order before anything connects,
the deprecation warning, the connect with mutual TLS against the fabric, the end-to-end key
examined after the connect, and a relay under a foreign authority refused."""

import os
import subprocess
import sys
import tempfile
import warnings

import pytest

import conftest
from velko import _native

# No fabric is needed: every row is refused before the connect.
REFUSED = [
    (dict(api_key="k", token="t"), ValueError, "^provide either api_key or token, not both$"),
    (dict(api_key="", token="t"), ValueError, "^provide either api_key or token, not both$"),
    (dict(), ValueError, "^must provide either api_key or token$"),
    (dict(org_id="o"), ValueError, "^must provide either api_key or token$"),
    (dict(api_key="k", protocol="QUIC"), ValueError,
     r"^unknown protocol \"QUIC\" \(expected 'udp', 'quic', or 'tcp'\)$"),
    (dict(api_key="k", protocol='a"b\n'), ValueError, r'^unknown protocol "a\\"b\\n" '),
    (dict(api_key="k", token="t", protocol="sctp"), ValueError, "^provide either api_key or token, not both$"),
    (dict(api_key="k", listen=["tcp/127.0.0.1:0"]), ValueError, "^listen endpoints only apply when mode='peer'$"),
    (dict(api_key="k", mode="router"), ValueError,
     r"^unknown Qurel mode \"router\" \(expected 'client' or 'peer'\)$"),
    (dict(api_key="k", listen="x"), TypeError, "^argument 'listen': Can't extract `str` to `Vec`$"),
    (dict(api_key="k", listen=5), TypeError, "^argument 'listen': 'int' object cannot be converted to 'sequence'$"),
    (dict(api_key="k", listen=["a", 3]), TypeError, "^argument 'listen': 'int' object cannot be converted to 'str'$"),
    (dict(api_key="k", protocol=None), TypeError,
     "^argument 'protocol': 'NoneType' object cannot be converted to 'str'$"),
    (dict(api_key="k", mode=None), TypeError, "^argument 'mode': 'NoneType' object cannot be converted to 'str'$"),
    (dict(api_key=b"k"), TypeError, "^argument 'api_key': 'bytes' object cannot be converted to 'str'$"),
    (dict(api_key="k", mtls=1), TypeError, "^argument 'mtls': 'int' object cannot be converted to 'bool'$"),
    (dict(api_key="k", colour="blue"), TypeError, "'colour' is an invalid keyword argument for open_core"),
]


@pytest.mark.parametrize("kwargs, error, text", REFUSED)
def test_refused_before_connecting(kwargs, error, text):
    with pytest.raises(error, match=text):
        _native.open_core(**kwargs)


def test_positional_arguments_follow_the_table():
    with pytest.raises(ValueError, match="unknown Qurel mode"):
        _native.open_core("k", "tcp", None, "hub")
    with pytest.raises(TypeError, match="takes at most 10 arguments"):
        _native.open_core(*([None] * 11))


def test_open_core_mtls_warns_once_per_call_and_stops_when_the_warning_is_an_error():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="unknown protocol"):
            _native.open_core_mtls("k", "sctp")
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, "open_core_mtls is deprecated; open_core(..., mtls=True) is identical")]
    with pytest.raises(TypeError, match="argument 'api_key'"):
        _native.open_core_mtls(None)


def test_open_core_mtls_raises_the_warning_before_any_connection():
    # In a process of its own: nothing connected means the shared runtime was never built.
    code = """
import os, re, warnings
from velko import _native
warnings.simplefilter("error")
try:
    _native.open_core_mtls("k", router="tls/127.0.0.1:9", protocol="tcp")
except DeprecationWarning as w:
    print("raised", w)
names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
print("workers", sum(1 for n in names if re.fullmatch(r"velko-core-py-\\d+", n)))
"""
    env = dict(os.environ, VELKO_API_URL="https://127.0.0.1:9")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "raised open_core_mtls is deprecated; open_core(..., mtls=True) is identical", "workers 0"]


def open_fabric(fabric, **kwargs):
    args = dict(api_key=fabric.api_key, api_url=fabric.api_url, router=fabric.tls_endpoint, protocol="tcp",
                mtls=True)
    args.update(kwargs)
    return _native.open_core(**args)


def test_connects_with_mutual_tls_and_answers_with_the_connection(fabric):
    with open_fabric(fabric) as s:
        assert isinstance(s, _native.CoreSession)
        assert (s.org, s.prefix, s.org_id) == ("acme", "velko/acme/", "org-0001")
        assert (s.tls_endpoint, s.quic_endpoint, s.udp_endpoint) == (fabric.tls_endpoint, fabric.quic_endpoint, "")
        assert s.wss_endpoint == "wss://relay.test/ws"
        conftest.wait_for(s.fabric_synced, what="the session's time sync")
        assert _native.fabric_synced() is True
        rtt = s.relay_rtt_us()
        assert rtt is None or rtt > 0
        assert abs(s.fabric_now_us() - _native.fabric_now_us()) < 5_000_000


@pytest.mark.parametrize("protocol, endpoint", [("quic", "quic_endpoint"), ("tcp", "tls_endpoint")])
def test_connects_over_each_transport(fabric, protocol, endpoint):
    with open_fabric(fabric, protocol=protocol, router=getattr(fabric, endpoint)) as s:
        sub = s.subscribe("open/probe")
        s.put("open/probe", b"p")
        assert sub.recv(30).payload == b"p"


def test_bearer_token_credentials(fabric):
    with open_fabric(fabric, api_key=None, token=fabric.token, org_id="org-0001") as s:
        assert s.org_id == "org-0001"


def test_wrong_api_key_is_a_runtime_error_with_the_core_text(fabric):
    with pytest.raises(RuntimeError, match="^auth: "):
        open_fabric(fabric, api_key="not-the-key")


def test_invalid_e2e_key_is_refused_after_the_connect(fabric):
    with pytest.raises(RuntimeError, match="^invalid argument: e2e_key must "):
        open_fabric(fabric, e2e_key="not base64!")
    with pytest.raises(RuntimeError, match=r"^invalid argument: e2e_key must decode to exactly 32 bytes"):
        open_fabric(fabric, e2e_key="AAAA")


def test_e2e_sessions_exchange_sealed_payloads(fabric):
    key = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq4M="
    with open_fabric(fabric, e2e_key=key) as sealed, open_fabric(fabric) as plain:
        plain_sub = plain.subscribe("e2e/x")
        sealed_sub = sealed.subscribe("e2e/x")
        sealed.put("e2e/x", b"secret")
        assert sealed_sub.recv(30).payload == b"secret"
        assert plain_sub.recv(30).payload != b"secret"


def test_with_block_releases_the_session(fabric):
    with open_fabric(fabric) as s:
        s.put("with/x", b"1")
    with pytest.raises(RuntimeError, match="^core session is closed$"):
        s.put("with/x", b"2")
    with pytest.raises(RuntimeError, match="^core session is closed$"):
        s.subscribe("with/x")
    assert s.org == "acme"
    assert s.close() is None


def test_a_relay_under_another_authority_is_refused(fabric):
    # The same relay program as the fixture's, with a certificate the trusted authority did not
    # sign: verification is never relaxed. (The stack's connect error reports the attempt, not
    # the link's certificate error.)
    other = conftest.make_ca(tempfile.mkdtemp(prefix="velko-py-other-ca-"), name="Not The Fixture CA")
    relay, tls, _ = conftest.start_relay(other)
    try:
        with pytest.raises(RuntimeError, match="^qurel: could not connect to the relay over tcp: "):
            open_fabric(fabric, router=tls)
    finally:
        relay.end()
