"""Test doubles set on the modules: each is looked up at call time, so setattr replaces it."""

_MISSING = object()


def replace(test, module, name, value):
    """Set module.name to value until the test ends (an attribute that did not exist is removed)."""
    old = getattr(module, name, _MISSING)
    setattr(module, name, value)
    if old is _MISSING:
        test.addCleanup(delattr, module, name)
    else:
        test.addCleanup(setattr, module, name, old)
