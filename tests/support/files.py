"""Small file helpers for tests."""
import os


def write(path, data, mode=None):
    """Write text (as UTF-8) or bytes to path, making its folders; then set mode when given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    if mode is not None:
        os.chmod(path, mode)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    """The file's bytes decoded as UTF-8, line ends untouched."""
    return read_bytes(path).decode()
