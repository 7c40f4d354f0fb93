"""Publishers, subscribers and samples against the fabric: the receive timeouts, the access
flag between close and the calls it conflicts with, the closed channel, deletes and repr."""

import math
import threading

import pytest

import conftest
from velko import _native

WAIT_S = conftest.WAIT_S


def test_put_through_a_publisher_and_receive(session):
    with session.subscribe("ps/basic") as sub, session.publisher("ps/basic", priority=250, reliable=True) as pub:
        assert pub.put(b"one") is None
        pub.put(b"")
        first, second = sub.recv(WAIT_S), sub.recv(WAIT_S)
        assert (first.key, first.payload, first.is_delete) == ("ps/basic", b"one", False)
        assert second.payload == b""
        assert first.timestamp_us is None or first.timestamp_us > 0
        with pytest.raises(TypeError, match="^argument 'payload': 'bytearray' object cannot be converted to 'bytes'$"):
            pub.put(bytearray(b"x"))
        with pytest.raises(TypeError, match="argument 'payload'"):
            pub.put("text")


def test_timeouts(session):
    sub = session.subscribe("ps/timeout")
    barrier = session.subscribe("ps/timeout")
    session.put("ps/timeout", b"queued")
    session.put("ps/timeout", b"barrier")
    # The session delivers each sample to all its subscribers before the next one: once the
    # barrier has the second, `sub` holds the first.
    assert [barrier.recv(WAIT_S).payload for _ in range(2)] == [b"queued", b"barrier"]
    assert sub.recv(0).payload == b"queued"
    assert sub.recv(0).payload == b"barrier"
    for zero in (0, 0.0, -0.0):
        with pytest.raises(RuntimeError, match="^recv timeout$"):
            sub.recv(zero)
    with pytest.raises(RuntimeError, match="^recv timeout$"):
        sub.recv(0.05)
    for bad, text in [(-1, "value is negative"), (-1e-9, "value is negative"), (math.nan, "value is either too big or NaN"),
                      (math.inf, "value is either too big or NaN"), (-math.inf, "value is negative"),
                      (2.0 ** 64, "value is either too big or NaN")]:
        with pytest.raises(ValueError, match=f"^cannot convert float seconds to Duration: {text}$"):
            sub.recv(bad)
    with pytest.raises(TypeError, match="^argument 'timeout': 'str' object cannot be converted to 'float'$"):
        sub.recv("1")
    # Still usable after every refusal; a deadline beyond the clock waits, and a put ends it.
    threading.Timer(0.05, lambda: session.put("ps/timeout", b"late")).start()
    assert sub.recv(1e19).payload == b"late"
    sub.close()


_held = []


def _queued(sub):
    """Moves a sample that try_recv finds into _held; true once one is there."""
    if not _held:
        sample = sub.try_recv()
        if sample is not None:
            _held.append(sample)
    return bool(_held)


def test_try_recv(session):
    sub = session.subscribe("ps/try")
    assert sub.try_recv() is None
    session.put("ps/try", b"x")
    _held.clear()
    conftest.wait_for(lambda: _queued(sub), what="try_recv to find the sample")
    assert _held.pop().payload == b"x"
    sub.close()


def test_close_during_recv_is_refused_and_a_call_during_close_too(session):
    sub = session.subscribe("ps/borrow")
    received = []
    waiter = threading.Thread(target=lambda: received.append(sub.recv(WAIT_S)))
    waiter.start()
    try:
        # recv holds the shared borrow for its whole wait: close keeps being refused until the
        # sample arrives.
        conftest.wait_for(lambda: _close_refused(sub), what="the waiting recv to hold the subscriber")
        session.put("ps/borrow", b"after")
    finally:
        waiter.join(WAIT_S)
    assert [s.payload for s in received] == [b"after"]

    pub = session.publisher("ps/borrow")
    _native._hold_undeclare(True)
    closing = threading.Thread(target=pub.close)
    try:
        closing.start()
        conftest.wait_for(_native._undeclare_waiting, what="the close to reach its undeclaration")
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            pub.put(b"x")
    finally:
        _native._hold_undeclare(False)
        closing.join(WAIT_S)
    assert pub.close() is None
    with pytest.raises(RuntimeError, match="^publisher closed$"):
        pub.put(b"x")
    sub.close()
    assert sub.close() is None
    for call in (sub.recv, sub.try_recv):
        with pytest.raises(RuntimeError, match="^subscriber closed$"):
            call()


def _close_refused(sub):
    try:
        sub.close()
    except RuntimeError as e:
        assert str(e) == "Already borrowed"
        return True
    raise AssertionError("close succeeded while recv was waiting")


def test_context_manager_closes_and_lets_the_exception_through(session):
    with pytest.raises(KeyError):
        with session.subscribe("ps/cm") as sub:
            assert isinstance(sub, _native.CoreSubscriber)
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="^subscriber closed$"):
        sub.try_recv()


def test_delete_samples_and_repr(session):
    store = session.state_store("ps-robot")
    sub = session.subscribe('ps-robot/state/**')
    store.set('a"b', b"xyz")
    store.delete('a"b')
    put, delete = sub.recv(WAIT_S), sub.recv(WAIT_S)
    assert repr(put) == 'CoreSample(key="ps-robot/state/a\\"b", 3 bytes)'
    assert (delete.is_delete, delete.payload, delete.key) == (True, b"", 'ps-robot/state/a"b')


def test_get_returns_samples_in_a_list(session):
    store = session.state_store("ps-get")
    store.set("one", b"1")
    samples = session.get("ps-get/state/one")
    assert [(type(s), s.key, s.payload) for s in samples] == [(_native.CoreSample, "ps-get/state/one", b"1")]
