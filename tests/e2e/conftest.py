"""Shared fixtures for the end-to-end tests: they start the real binary."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = ROOT / "build" / "quarvelin"


@pytest.fixture(scope="session")
def binary():
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is missing: build first (scripts/build.sh)")
    return BINARY


def run(binary, *args, timeout=10):
    return subprocess.run([str(binary), *args], capture_output=True, text=True, timeout=timeout)
