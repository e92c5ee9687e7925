"""The proxy under test: its debug levels, a wrapper with readers for its
logs, the parsers of access and extended records, and starters for the
configurations several test files share."""
import os
import re
import time
import urllib.request

import pytest

from conftest import free_port, wait_until
from support.config import config_with, prefetch_config

DEBUG_AND_ALL = 0xFFFFFFF  # every level, debug included
ALL_LEVELS = 0x7FFFFFF  # every level but debug


class PipelineProxy:
    """The runtime's proxy (conftest.Proxy) with readers for its logs."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.port = proxy.port
        self.pid = proxy.proc.pid
        self.native = proxy.logfile
        self.access = proxy.logdir / "access.log"
        self.extended = proxy.logdir / "extended.log"

    def native_text(self):
        return self.proxy.output()

    def access_lines(self):
        return read_records(self.access)

    def extended_lines(self):
        return read_records(self.extended)

    def wait_records(self, count, timeout=10):
        """Waits until the access log holds `count` records; returns them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.access_lines()
            if len(lines) >= count:
                return lines
            time.sleep(0.05)
        return self.access_lines()


def read_records(path):
    """The records of an access or extended log, without its legend.

    As a line-based reader sees them: a record counts once its line end is
    written, so a record left without one is not returned."""
    if not path.exists():
        return []
    text = path.read_text(errors="replace")
    # The legend is the first line; every record ends with a line feed, and
    # what follows the last one is not a whole record.
    lines = text.split("\n")[1:-1]
    assert "" not in lines, "empty line in a request log"
    return lines


ACCESS_RE = re.compile(
    r"^(\d+)\.(\d{3}) (-?\d+) (\S+) (\S+)/(\d+) (\d+) (\S+) (\S+) (\S+) (\S+)/(\S+) (\S+)$")


EXTENDED_RE = re.compile(
    r'^"(\d+)\.(\d{3})-(\d+)-([^-]+)-(\d+)" (-?\d+) (\S+) "([^"]*)" "(\d+)" '
    r'\[\d{2}/\w{3}/\d{4}:\d{2}:\d{2}:\d{2}\] "(\S+) (\S+)" (\d+) (\d+) "([^"]*)" "([^"]*)" '
    r'(\S+) "(\S+) ([^"]*)" "([^"]*)" "([^"]*):([^"]*)"$')


def access_fields(line):
    m = ACCESS_RE.match(line)
    assert m, f"access record does not match the format: {line!r}"
    keys = ("sec", "ms", "elapsed", "client", "cache", "status", "size", "method", "url",
            "user", "peercode", "peer", "mime")
    return dict(zip(keys, m.groups()))


def extended_fields(line):
    m = EXTENDED_RE.match(line)
    assert m, f"extended record does not match the format: {line!r}"
    keys = ("sec", "ms", "id", "ip", "port", "elapsed", "client", "user", "clientid",
            "method", "url", "status", "size", "referer", "agent", "mime", "filter",
            "reason", "profiles", "iface", "iport")
    return dict(zip(keys, m.groups()))


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def last_record(proxy, name, count):
    """Record number `count` (from 1) of log `name`, once it is written."""
    path = proxy.logdir / name
    wait_until(lambda: len(read_records(path)) >= count)
    got = read_records(path)
    assert len(got) >= count, f"{name}: {got}"
    return got[count - 1]


def cache_codes(proxy, url):
    return [access_fields(line)["cache"] for line in proxy.access_lines() if f" {url} " in line]


def slave(proxy_factory, master_port, *args):
    """A configuration slave of the master on `master_port`, polling every second."""
    return proxy_factory("-M", f"127.0.0.1:{master_port}", "-I", "1", "-d", str(DEBUG_AND_ALL), *args)


def xml_of(proxy):
    """The configuration a proxy runs with, from its own "/xml"."""
    with urllib.request.urlopen(f"http://127.0.0.1:{proxy.port}/quarvelin.invalid/xml", timeout=10) as answer:
        return answer.read().decode()


def prefetch_proxy(proxy_factory, **kw):
    """A proxy with the cache and prefetching on (support.config.prefetch_config)."""
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=prefetch_config(**kw)))


@pytest.fixture(name="start")
def sections_proxy(proxy_factory):
    """The fixture `start` of the filter tests: start(**sections) runs a
    proxy with the shipped configuration, those sections replaced
    (support.config.config_with), logging every level but debug."""
    def run(**sections):
        port = free_port()
        return proxy_factory("-d", str(ALL_LEVELS), config=config_with(port, sections))
    return run
