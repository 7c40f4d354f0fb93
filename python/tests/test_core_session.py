"""CoreSession's methods against the fabric: key forms, liveliness, queries, argument checks."""

import pytest

import conftest
from velko import _native

WAIT_S = conftest.WAIT_S


def test_put_then_get_of_a_queryable_key(session):
    store = session.state_store("cs-robot")
    store.set("mode", b"auto")
    [sample] = session.get("cs-robot/state/mode")
    assert (sample.key, sample.payload, sample.is_delete) == ("cs-robot/state/mode", b"auto", False)
    # A key under "velko/" is used unchanged.
    [full] = session.get(session.prefix + "cs-robot/state/mode")
    assert full.key == "cs-robot/state/mode"
    assert session.get("velko/other-org/cs-robot/state/mode", timeout_ms=300) == []


def test_get_on_an_unanswered_key_returns_an_empty_list(session):
    assert session.get("cs/nobody/home", timeout_ms=200) == []
    with pytest.raises(RuntimeError, match="^qurel: "):
        session.get("cs//bad")


def test_liveliness_tokens_always_get_the_prefix(session):
    with session.alive("cs-x") as token, session.alive("velko/cs-y") as doubled:
        assert isinstance(token, _native.CoreLivelinessToken)
        tokens = session.live_tokens()
        assert "cs-x/alive" in tokens
        assert "velko/cs-y/alive" in tokens
        assert set(session.live_tokens("cs-x/*")) == {"cs-x/alive"}
    assert "cs-x/alive" not in session.live_tokens()
    with pytest.raises(RuntimeError, match="^qurel: "):
        session.alive("cs//bad")
    with pytest.raises(RuntimeError, match="^qurel: "):
        session.live_tokens("")


@pytest.mark.parametrize("priority", [0, 59, 60, 99, 100, 139, 140, 179, 180, 209, 210, 239, 240, 255])
def test_every_priority_in_range_is_sent(session, priority):
    sub = session.subscribe("cs/prio")
    session.put("cs/prio", b"p", priority=priority, express=True, reliable=priority % 2 == 0)
    assert sub.recv(WAIT_S).payload == b"p"
    sub.close()


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.put("cs/a", b"x", priority=256), OverflowError,
     "^argument 'priority': out of range integral type conversion attempted$"),
    (lambda s: s.put("cs/a", b"x", priority=-1), OverflowError, "argument 'priority': out of range"),
    (lambda s: s.put("cs/a", b"x", priority=2 ** 70), OverflowError, "argument 'priority': out of range"),
    (lambda s: s.put("cs/a", b"x", priority=1.0), TypeError, "argument 'priority': 'float' object"),
    (lambda s: s.put("cs/a", bytearray(b"x")), TypeError,
     "^argument 'payload': 'bytearray' object cannot be converted to 'bytes'$"),
    (lambda s: s.put("cs/a", "x"), TypeError, "argument 'payload': 'str' object"),
    (lambda s: s.put("cs/a", b"x", express=1), TypeError, "argument 'express': 'int' object"),
    (lambda s: s.put(b"cs/a", b"x"), TypeError, "argument 'key': 'bytes' object"),
    (lambda s: s.put("cs/a"), TypeError, "payload"),
    (lambda s: s.publisher("cs/a", reliable="yes"), TypeError, "argument 'reliable': 'str' object"),
    (lambda s: s.get("cs/a", timeout_ms=-1), OverflowError, "argument 'timeout_ms': out of range"),
    (lambda s: s.get("cs/a", timeout_ms=2 ** 64), OverflowError, "argument 'timeout_ms': out of range"),
    (lambda s: s.alive(3), TypeError, "argument 'token_key': 'int' object"),
    (lambda s: s.put("cs//a", b"x"), RuntimeError, "^qurel: "),
])
def test_refused_calls_leave_the_session_usable(session, call, error, text):
    with pytest.raises(error, match=text):
        call(session)
    sub = session.subscribe("cs/after")
    session.put("cs/after", b"ok")
    assert sub.recv(WAIT_S).payload == b"ok"
    sub.close()
