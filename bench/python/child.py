"""The Python side of bench-python-core: opens a core session against the fabric named on the
command line and runs one batch per command read from standard input, answering "done":
  put N    N puts of 64 B through a CorePublisher on "bench/py/put"
  recv N   N samples received through a CoreSubscriber on "bench/py/recv"
  cb N ID  answers "go", then waits until a subscribe_callback on "bench/py/cb" has counted N
           samples whose payload starts with the 8 bytes of ID (big-endian), at most 30 s
           ("lost" and the count missing then)
  live recv, live cb   waits for the first sample on that subscription (answers "live")
  drain    after 0.3 s without waiting, drops what the subscriptions received so far
"""

import sys
import threading
import time

from velko import _native

api_url, api_key, router = sys.argv[1:4]
session = _native.open_core(api_key=api_key, api_url=api_url, router=router, protocol="tcp", mtls=True)
publisher = session.publisher("bench/py/put")
subscriber = session.subscribe("bench/py/recv")
# The callback wakes the main thread only when a batch is complete, so that each sample costs
# the drain thread's round of the interpreter lock and nothing else.
count = [0]
target = [None]
batch = [b""]
reached = threading.Event()


def on_sample(sample):
    if not sample.payload.startswith(batch[0]):
        return
    count[0] += 1
    if target[0] is not None and count[0] >= target[0]:
        target[0] = None
        reached.set()


callback = session.subscribe_callback("bench/py/cb", on_sample)
payload = bytes(64)
print("ready", flush=True)
for line in sys.stdin:
    command, arg, *rest = line.split()
    if command == "live":
        if arg == "recv":
            subscriber.recv()
        else:
            batch[0] = b""
            reached.clear()
            target[0] = count[0] + 1
            reached.wait()
        print("live", flush=True)
        continue
    if command == "drain":
        time.sleep(0.3)
        while subscriber.try_recv() is not None:
            pass
        print("done", flush=True)
        continue
    n = int(arg)
    if command == "put":
        for _ in range(n):
            publisher.put(payload)
    elif command == "recv":
        for _ in range(n):
            subscriber.recv()
    elif command == "cb":
        reached.clear()
        batch[0] = int(rest[0]).to_bytes(8, "big")
        count[0] = 0
        target[0] = n
        print("go", flush=True)  # counting from here: the batch may be sent
        if not reached.wait(30):
            print("lost", n - count[0], flush=True)
            continue
    print("done", flush=True)
callback.close()
