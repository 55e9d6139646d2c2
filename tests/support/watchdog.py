"""A bound on a block of a test: a fault that would hold the block for ever fails the test instead of
hanging the suite."""
import contextlib
import threading


@contextlib.contextmanager
def freed_after(test, seconds, free, what):
    """Fails `test` with `what` when the block has not ended within `seconds`; from then on `free()`
    runs every 0.2 s until it does, to let go whatever holds it."""
    ended, late = threading.Event(), []

    def watch():
        if ended.wait(seconds):
            return
        late.append(True)
        while True:
            free()
            if ended.wait(0.2):
                return
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield
    finally:
        ended.set()
        watcher.join()
    test.assertEqual(late, [], what)
