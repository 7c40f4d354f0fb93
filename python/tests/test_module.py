"""The module without a fabric: what import does, the registration, the session-free functions,
the text signatures, the classes without constructors and the exception boundary."""

import os
import re
import subprocess
import sys
import time

import pytest

from velko import _native

ROWS = ["ros_native_supported", "detect_encoder", "detect_encoder_for_backend", "fabric_now_us", "fabric_synced", "CoreSession", "CorePublisher", "CoreSubscriber",
        "CoreCallbackSubscriber", "CoreLivelinessToken", "CoreStateStore", "CoreTaskRunner", "CoreSample",
        "open_core", "open_core_mtls"]
CLASSES = [name for name in ROWS if name.startswith("Core")]

# A first blocking call that needs no fabric: the config fetch is refused at once.
FAILING_CONNECT = """
def first_blocking_call():
    try:
        _native.open_core(api_key="k", api_url="https://127.0.0.1:9", router="tls/127.0.0.1:9", protocol="tcp")
    except RuntimeError:
        pass
    else:
        raise AssertionError("connect to a closed port succeeded")
"""

THREADS = """
import os, re, threading
def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names
def workers():
    return sum(1 for n in thread_names() if re.fullmatch(r"velko-core-py-\\d+", n))
"""


def run_child(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_import_starts_no_thread_and_the_first_blocking_call_starts_two_workers():
    out = run_child(THREADS + """
before = thread_names()
from velko import _native
after = thread_names()
assert len(after) == len(before), (before, after)
assert workers() == 0
""" + FAILING_CONNECT + """
first_blocking_call()
print(workers())
first_blocking_call()
print(workers())
""")
    assert out.split() == ["2", "2"]


def test_concurrent_first_blocking_calls_build_one_runtime():
    out = run_child(THREADS + "from velko import _native\n" + FAILING_CONNECT + """
start = threading.Barrier(4)
def call():
    start.wait()
    first_blocking_call()
threads = [threading.Thread(target=call) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(workers())
""")
    assert out.split() == ["2"]


def test_registration_order():
    assert [name for name in vars(_native) if not name.startswith("_")] == ROWS


@pytest.mark.parametrize("function, signature", [
    (_native.ros_native_supported, "()"),
    (_native.detect_encoder, "()"),
    (_native.detect_encoder_for_backend, "(hw_pipeline)"),
    (_native.fabric_now_us, "()"),
    (_native.fabric_synced, "()"),
    (_native.open_core, '(api_key=None, protocol="quic", router=None, mode="client", listen=None, e2e_key=None, '
                        'api_url=None, token=None, org_id=None, mtls=False)'),
    (_native.open_core_mtls, '(api_key, protocol="quic", router=None, mode="client", listen=None, e2e_key=None)'),
    (_native.CoreSession.put, "($self, key, payload, priority=100, express=False, reliable=False)"),
    (_native.CoreSession.publisher, "($self, key, priority=100, express=False, reliable=False)"),
    (_native.CoreSession.live_tokens, '($self, pattern="**/alive")'),
    (_native.CoreSession.get, "($self, key, timeout_ms=5000)"),
    (_native.CoreSession.on_liveliness, '($self, callback, pattern="**/alive", history=True)'),
    (_native.CoreSession.__exit__, "($self, _exc_type, _exc, _tb)"),
    (_native.CoreSubscriber.recv, "($self, timeout=None)"),
    (_native.CorePublisher.put, "($self, payload)"),
])
def test_text_signatures(function, signature):
    assert function.__text_signature__ == signature


def test_doc_texts():
    assert _native.ros_native_supported.__doc__.startswith("True when the native build embeds the ROS 2 bridge")
    assert _native.open_core.__doc__ == "Open one authoritative core session from API-key or token credentials."
    assert _native.open_core_mtls.__doc__.endswith("\n\nDeprecated compatibility alias for [`open_core`].")
    assert _native.CoreSession.put.__doc__ == "`put(key, payload, priority=100, express=False, reliable=False)`"
    assert _native.CoreSession.subscribe.__doc__ is None
    assert _native.CoreSession.__doc__ is None
    assert _native.CoreTaskRunner.advance.__doc__ == "`advance()` — one pedal press."


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor(name):
    cls = getattr(_native, name)
    assert cls.__module__ == "velko._native"
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_session_free_functions():
    assert _native.ros_native_supported() is False
    assert _native.fabric_synced() is False
    assert abs(_native.fabric_now_us() - time.time_ns() // 1000) < 50_000


def test_encoder_detection():
    # The environment's choice first, trimmed; None means no backend preference.
    code = """
import os
from velko import _native
print(_native.detect_encoder_for_backend(None) == _native.detect_encoder())
print(_native.detect_encoder_for_backend(True), _native.detect_encoder_for_backend(hw_pipeline=False))
"""
    env = dict(os.environ, VELKO_VIDEO_ENCODER=" myenc ")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "myenc", "myenc"]
    env = {k: v for k, v in os.environ.items() if k not in ("VELKO_VIDEO_ENCODER", "VELKO_ENCODER")}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[:2] == ["True", "vtenc_h264"]
    with pytest.raises(TypeError, match="hw_pipeline"):
        _native.detect_encoder_for_backend()
    with pytest.raises(TypeError, match="^argument 'hw_pipeline': 'str' object cannot be converted to 'bool'$"):
        _native.detect_encoder_for_backend("yes")
    with pytest.raises(TypeError, match="argument 'hw_pipeline': 'int' object"):
        _native.detect_encoder_for_backend(1)


def test_cpp_exception_becomes_runtime_error_and_the_interpreter_lives_on():
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^boom from C\\+\\+$"):
            _native._raise_cpp_exception("boom from C++")
    assert _native.ros_native_supported() is False


def test_exports_and_imports_of_the_module_file():
    path = _native.__file__
    assert path.endswith("_native.abi3.so")
    defined = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    assert sorted(line.split()[-1] for line in defined.splitlines()) in (["PyInit__native"],
                                                                         ["PyInit__native", "_fini", "_init"])
    undefined = subprocess.run(["nm", "-D", "-u", path], capture_output=True, text=True, check=True).stdout
    python_symbols = [s for s in (line.split()[-1].split("@")[0] for line in undefined.splitlines())
                      if s.startswith(("Py", "_Py"))]
    assert python_symbols, "the module imports no interpreter symbol"
    stable = re.compile(r"Py\w*|_Py_Dealloc|_Py_NoneStruct|_Py_TrueStruct|_Py_FalseStruct|_Py\w*_SizeT")
    assert [s for s in python_symbols if not stable.fullmatch(s)] == []
