"""Test support: puts the modules built for this interpreter on sys.path."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
BUILD = os.environ.get("PF_BUILD") or os.path.join(ROOT, "build", "py%d.%d" % sys.version_info[:2])
if BUILD not in sys.path:
    sys.path.insert(0, BUILD)
