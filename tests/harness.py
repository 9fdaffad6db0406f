"""Runs the project's programs for whole-process tests, natively or under Wine.

VORTEL_RUN_PREFIX holds the command that runs a Windows program (empty
natively). Output is returned as bytes with Windows line ends folded to \n.
"""
import os
import shlex
import subprocess

PREFIX = shlex.split(os.environ.get("VORTEL_RUN_PREFIX", ""))
WINDOWS = os.environ.get("VORTEL_PLATFORM") == "windows"


def run(program, *args, stdin=None, env=None, cwd=None, timeout=120):
    """Runs program with args; returns (status, stdout, stderr)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(PREFIX + [program] + list(args), input=stdin, capture_output=True,
                          env=full_env, cwd=cwd, timeout=timeout)
    return proc.returncode, fold(proc.stdout), fold(proc.stderr)


def fold(data):
    return data.replace(b"\r\n", b"\n")
