"""Callback subscriptions and liveliness: delivery on a drain thread of its own, in order; a
raising callback; close from inside the callback; the end of delivery after the undeclaration."""

import os
import subprocess
import sys
import threading

import pytest

import conftest
from velko import _native

WAIT_S = conftest.WAIT_S


def thread_name(native_id):
    try:
        with open(f"/proc/self/task/{native_id}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def threads_named(prefix):
    return sum(1 for tid in os.listdir("/proc/self/task") if (thread_name(tid) or "").startswith(prefix))


def test_samples_arrive_in_order_on_the_drain_thread(session):
    got, names = [], set()

    def callback(sample):
        names.add(thread_name(threading.get_native_id()))
        got.append(sample.payload)

    sub = session.subscribe_callback("cb/order", callback)
    assert isinstance(sub, _native.CoreCallbackSubscriber)
    sent = [i.to_bytes(4, "big") for i in range(1000)]
    for payload in sent:
        session.put("cb/order", payload)
    conftest.wait_for(lambda: len(got) >= 1000, what="1000 samples")
    assert got == sent
    assert names == {"velko-py-sub"}
    sub.close()
    assert sub.close() is None


def test_a_raising_callback_keeps_being_called_and_prints_each_traceback(session, capfd):
    calls = []

    def callback(sample):
        calls.append(sample.payload)
        raise ValueError(f"refused {sample.payload.decode()}")

    sub = session.subscribe_callback("cb/raise", callback)
    for i in range(5):
        session.put("cb/raise", str(i).encode())
    conftest.wait_for(lambda: len(calls) == 5, what="five calls")
    sub.close()
    err = capfd.readouterr().err
    for i in range(5):
        assert err.count(f"ValueError: refused {i}") == 1, err
    assert err.count("Traceback") == 5


def test_close_from_the_callback_and_nothing_after_the_undeclaration(session):
    got, drain_ids = [], []
    release = threading.Event()
    holder = {}

    def callback(sample):
        drain_ids.append(threading.get_native_id())
        if sample.payload == b"0":
            assert release.wait(WAIT_S)
            assert holder["sub"].close() is None
        got.append(sample.payload)

    holder["sub"] = session.subscribe_callback("cb/close", callback)
    barrier = session.subscribe("cb/close")
    before = [str(i).encode() for i in range(20)]
    for payload in before:
        session.put("cb/close", payload)
    # Every sample reached the session's subscribers before the callback closes its own.
    assert [barrier.recv(WAIT_S).payload for _ in before] == before
    release.set()
    conftest.wait_for(lambda: len(got) == 20, what="the samples queued before the close")
    assert got == before
    for i in range(5):
        session.put("cb/close", f"after-{i}".encode())
    assert [barrier.recv(WAIT_S).payload for _ in range(5)] == [f"after-{i}".encode() for i in range(5)]
    # The drain thread ends once the stack released the subscription; after that nothing can come.
    conftest.wait_for(lambda: thread_name(drain_ids[0]) is None, what="the drain thread to end")
    assert got == before


def test_liveliness_with_and_without_history(session):
    events, later = [], []
    existing = session.alive("cb-live/a")
    with session.on_liveliness(lambda k, a: events.append((k, a)), "cb-live/*/alive") as watch:
        conftest.wait_for(lambda: ("cb-live/a/alive", True) in events, what="the existing token")
        quiet = session.on_liveliness(lambda k, a: later.append((k, a)), "cb-live/*/alive", history=False)
        newer = session.alive("cb-live/b")
        conftest.wait_for(lambda: ("cb-live/b/alive", True) in events, what="the new token")
        newer.close()
        assert newer.close() is None
        conftest.wait_for(lambda: ("cb-live/b/alive", False) in events, what="the token's withdrawal")
        conftest.wait_for(lambda: ("cb-live/b/alive", False) in later, what="the unhistoried watch")
        assert ("cb-live/a/alive", True) not in later
        assert later[0] == ("cb-live/b/alive", True)
        quiet.close()
    existing.close()
    assert watch.close() is None


def test_a_token_as_context_manager_is_withdrawn_also_when_the_block_raises(session):
    events = []
    watch = session.on_liveliness(lambda k, a: events.append((k, a)), "cb-cm/alive", history=False)
    with session.alive("cb-cm"):
        conftest.wait_for(lambda: ("cb-cm/alive", True) in events, what="the token")
    conftest.wait_for(lambda: ("cb-cm/alive", False) in events, what="its withdrawal")
    events.clear()
    with pytest.raises(KeyError):
        with session.alive("cb-cm"):
            conftest.wait_for(lambda: ("cb-cm/alive", True) in events, what="the token again")
            raise KeyError("inside")
    conftest.wait_for(lambda: ("cb-cm/alive", False) in events, what="the withdrawal after the raise")
    watch.close()


def test_an_empty_pattern_is_refused_without_a_thread(session):
    before = threads_named("velko-py-livene")
    with pytest.raises(RuntimeError, match="^qurel: "):
        session.on_liveliness(print, "")
    with pytest.raises(TypeError, match="argument 'history': 'int' object"):
        session.on_liveliness(print, history=1)
    with pytest.raises(TypeError, match="argument 'pattern'"):
        session.on_liveliness(print, pattern=None)
    assert threads_named("velko-py-livene") <= before


@pytest.mark.parametrize("raised, status", [("SystemExit(3)", 3), ("SystemExit()", 0), ("SystemExit('bye')", 1)])
def test_system_exit_in_a_callback_ends_the_process_with_its_status(fabric, raised, status):
    code = f"""
import threading
from velko import _native
s = _native.open_core(api_key={fabric.api_key!r}, api_url={fabric.api_url!r}, router={fabric.tls_endpoint!r},
                      protocol="tcp", mtls=True)
def callback(key, alive):
    print("called", flush=True)
    raise {raised}
watch = s.on_liveliness(callback)
token = s.alive("cb-exit")
threading.Event().wait({WAIT_S})
print("still running")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stderr
    assert done.stdout == "called\n"
    assert done.stderr == ("bye\n" if status == 1 else "")
