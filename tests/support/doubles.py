"""Test doubles, all in one place. The modules look each function up at call time, so setting
the attribute replaces it for every caller."""
import contextlib

_MISSING = object()


def replace(test, module, name, value):
    """Set module.name to value until the test ends (an attribute that did not exist is removed)."""
    old = getattr(module, name, _MISSING)
    setattr(module, name, value)
    if old is _MISSING:
        test.addCleanup(delattr, module, name)
    else:
        test.addCleanup(setattr, module, name, old)


@contextlib.contextmanager
def patched(module, name, fake):
    """module.name is `fake` inside the block, and the original again after it."""
    real = getattr(module, name)
    setattr(module, name, fake)
    try:
        yield real
    finally:
        setattr(module, name, real)


class Request:
    """The request arguments aaPanel hands to a plugin method: attributes and a lookup."""

    def __init__(self, **args):
        self.__dict__.update(args)

    def get(self, name, default=""):
        return self.__dict__.get(name, default)


# ---- fakes of a function, most of them around the real one ----------------------------------------

def raising(exc):
    """Raises `exc` whatever it is given."""
    def fake(*args, **kwargs):
        raise exc
    return fake


def then_raising(real, text):
    """Does the real work, then fails: the undo actions must take back what it did."""
    def fake(*args, **kwargs):
        real(*args, **kwargs)
        raise RuntimeError(text)
    return fake


def nth_call(real, n, answer):
    """The real function, except that call number n (from 1) gives `answer` (raised when it is an
    exception)."""
    calls = []

    def fake(*args, **kwargs):
        calls.append(args)
        if len(calls) != n:
            return real(*args, **kwargs)
        if isinstance(answer, BaseException):
            raise answer
        return answer
    return fake


def scripted(real, answers):
    """Each call takes the next answer; None stands for the real function's."""
    answers = list(answers)

    def fake(*args, **kwargs):
        answer = answers.pop(0) if answers else None
        return real(*args, **kwargs) if answer is None else answer
    return fake


def failing_for(real, arg, exc):
    """The real function, except for the first argument `arg`, where it raises `exc`."""
    def fake(a, *args, **kwargs):
        if a == arg:
            raise exc
        return real(a, *args, **kwargs)
    return fake


def run_raising_for(real, program, exc):
    """A fake of pf_common.run that raises `exc` for one program."""
    def fake(cmd, *args, **kwargs):
        if cmd[0] == program:
            raise exc
        return real(cmd, *args, **kwargs)
    return fake


def run_failing_on(real, prefix, after=False):
    """A fake of pf_common.run where a checked command starting with `prefix` fails as it would
    (after running, with `after`)."""
    def fake(cmd, *args, **kwargs):
        if list(cmd)[:len(prefix)] != prefix or not kwargs.get("check", True):
            return real(cmd, *args, **kwargs)
        if after:
            real(cmd, *args, **kwargs)
        raise RuntimeError(" ".join(cmd) + " failed: injected")
    return fake


def short_lock_waits(test, seconds=0.6):
    """Replace pf_common.lock with one that waits at most `seconds`; returns the list of the
    time-outs the callers asked for."""
    import pf_common as C
    real = C.lock
    asked = []

    def lock(timeout=120):
        asked.append(timeout)
        return real(timeout=min(timeout, seconds))

    replace(test, C, "lock", lock)
    return asked
