"""The test side of the systemctl stand-in (support/systemctl).

`install()` gives the process a systemd of its own: fresh tmpfs on /etc/systemd (unit files and
set-property drop-ins) and /run (runtime folders such as /run/pinfold/<id>), a state folder, and
this folder first on PATH so that every "systemctl" run finds the stand-in.
"""
import json
import os
import shutil
import subprocess
import tempfile

from . import HERE
from . import namespace

UNIT_DIR = "/etc/systemd/system"
CONTROL_DIR = "/etc/systemd/system.control"
STATE = None


def install():
    """Idempotent; returns the stand-in's state folder."""
    global STATE
    if STATE:
        return STATE
    namespace.tmpfs("/etc/systemd")
    namespace.tmpfs("/run")
    os.makedirs(UNIT_DIR)
    os.makedirs(CONTROL_DIR)
    STATE = tempfile.mkdtemp(prefix="pf-systemctl-", dir="/run")
    os.environ["PF_SYSTEMCTL_STATE"] = STATE
    os.environ["PATH"] = HERE + ":" + os.environ.get("PATH", "")
    return STATE


def systemctl(*args):
    """(exit code, output) of the stand-in, as a test would run it."""
    p = subprocess.run(["systemctl"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    return p.returncode, p.stdout


def calls():
    """Every recorded call's arguments, oldest first."""
    try:
        with open(os.path.join(STATE, "calls.jsonl")) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def clear_calls():
    try:
        os.unlink(os.path.join(STATE, "calls.jsonl"))
    except FileNotFoundError:
        pass


def unit(name):
    """The recorded state of a unit (ActiveState, MainPID, ControlGroup, properties...)."""
    try:
        with open(os.path.join(STATE, "units", name + ".json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def set_unit(name, **fields):
    """Set recorded fields of a unit, e.g. ControlGroup="/pinfold.slice/x.service"."""
    st = unit(name)
    st.update(fields)
    os.makedirs(os.path.join(STATE, "units"), exist_ok=True)
    with open(os.path.join(STATE, "units", name + ".json"), "w") as f:
        json.dump(st, f)


def write_unit(name, text):
    with open(os.path.join(UNIT_DIR, name), "w") as f:
        f.write(text)


def reset():
    """Stop every unit the stand-in started and forget everything: state, calls, unit files."""
    units = os.path.join(STATE, "units")
    for f in os.listdir(units) if os.path.isdir(units) else ():
        if f.endswith(".json"):
            systemctl("stop", f[:-5])
    for folder in (os.path.join(STATE, "units"), os.path.join(STATE, "logs")):
        shutil.rmtree(folder, ignore_errors=True)
    clear_calls()
    for folder in (UNIT_DIR, CONTROL_DIR):
        for f in os.listdir(folder):
            p = os.path.join(folder, f)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
