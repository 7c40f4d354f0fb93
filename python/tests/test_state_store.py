"""CoreStateStore and CoreTaskRunner against the fabric."""

import json

import pytest

import conftest
from velko import _native

WAIT_S = conftest.WAIT_S


def test_state_store_cache(session):
    store = session.state_store("ss-robot")
    assert isinstance(store, _native.CoreStateStore)
    assert store.robot == "ss-robot"
    assert store.get("k") is None
    assert store.set("k", b"") is None
    assert store.get("k") == b""
    store.set("k", b'{"v": 1}')
    assert store.get("k") == b'{"v": 1}'
    assert store.delete("k") is None
    assert store.get("k") is None
    assert store.delete("never-set") is None


def test_state_store_refusals(session):
    store = session.state_store("ss-refuse")
    with pytest.raises(TypeError, match="^argument 'payload': 'bytearray' object cannot be converted to 'bytes'$"):
        store.set("k", bytearray(b"x"))
    with pytest.raises(TypeError, match="argument 'payload': 'memoryview' object"):
        store.set("k", memoryview(b"x"))
    with pytest.raises(TypeError, match="argument 'key': 'int' object"):
        store.get(1)
    # The cache takes the value before the publication fails.
    with pytest.raises(RuntimeError, match="^qurel: "):
        store.set("a//b", b"kept")
    assert store.get("a//b") == b"kept"
    with pytest.raises(RuntimeError, match="^qurel: "):
        session.state_store("ro*bot")


def test_two_stores_of_one_robot_have_independent_caches(session):
    first, second = session.state_store("ss-twin"), session.state_store("ss-twin")
    first.set("k", b"1")
    assert second.get("k") is None
    second.set("k", b"2")
    assert (first.get("k"), second.get("k")) == (b"1", b"2")


def test_set_reaches_live_subscribers(session):
    store = session.state_store("ss-live")
    sub = session.subscribe("ss-live/state/**")
    store.set("pose", b"p1")
    sample = sub.recv(WAIT_S)
    assert (sample.key, sample.payload) == ("ss-live/state/pose", b"p1")


def run_doc(sub):
    sample = sub.recv(WAIT_S)
    assert sample.key == "ss-run/state/task_run"
    return json.loads(sample.payload)


def test_task_runner(session):
    runner = session.task_runner("ss-run")
    assert isinstance(runner, _native.CoreTaskRunner)
    sub = session.subscribe("ss-run/state/task_run")
    with pytest.raises(TypeError, match="^argument 'subtasks': Can't extract `str` to `Vec`$"):
        runner.select("set", "name", "ab")
    with pytest.raises(TypeError, match="argument 'subtasks'"):
        runner.select("set", "name", [["a", "A"]])
    with pytest.raises(TypeError, match="argument 'subtasks'"):
        runner.select("set", "name", [("a", "A", "extra")])
    with pytest.raises(TypeError, match="argument 'subtasks'"):
        runner.select("set", "name", [("a", 1)])

    runner.select("empty", "nothing", [])
    assert run_doc(sub)["subtasks"] == []
    runner.advance()
    doc = run_doc(sub)
    assert (doc["task_set_id"], doc["rep"], doc["current_index"]) == ("empty", 0, None)

    runner.select("set-1", "pick", [("a", "Approach"), ("b", "Grasp")])
    assert run_doc(sub)["rep"] == 0
    runner.advance()
    assert run_doc(sub)["current_index"] == 0
    runner.advance()
    assert run_doc(sub)["current_index"] == 1
    runner.advance()
    doc = run_doc(sub)
    assert (doc["rep"], doc["current_index"]) == (1, None)
    assert [s["status"] for s in doc["subtasks"]] == ["done", "done"]

    runner.advance()
    assert run_doc(sub)["current_index"] == 0
    runner.reset()
    doc = run_doc(sub)
    assert (doc["rep"], doc["current_index"]) == (1, None)
    assert [s["status"] for s in doc["subtasks"]] == ["pending", "pending"]
