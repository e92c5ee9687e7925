"""End to end: the performance log (-r): its legend, record format, counters
and rotation on SIGUSR1."""
import re
import signal
import subprocess
import time

from conftest import wait_until
from origin import OriginServer

COLUMNS = 63
# Between "DNS Query failures Delta" and "Total (user + system) Time" the
# legend separates with ", ", elsewhere with " , ".
LEGEND_START = "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , "
LEGEND_END = ("DNS Query failures Delta, load avg.(1 min), load avg.(5 min), load avg.(15 min), "
              "Running Processes, Waiting Processes, User Time, System Time, Total (user + system) Time , "
              "User Time Delta , System Time Delta , Total Time Delta\n")

INT = r"-?\d+"
FLOAT2 = r"\d+\.\d{2}"
FLOAT6 = r"-?\d+\.\d{6}"
RECORD = re.compile("^" + ",".join([r"\d{14}"] + [INT] * 51 + [FLOAT2] * 3 + [INT] * 2 + [FLOAT6] * 6) + "$")


def records(path):
    """(legend, records) of a performance log file."""
    text = path.read_text()
    legend, _, rest = text.partition("\n")
    return legend + "\n", [line for line in rest.split("\n") if line]


def record_count(path):
    return len(records(path)[1]) if path.exists() else 0


def test_new_file_has_legend_blank_line_and_records_in_the_documented_format(proxy_factory):
    proxy = proxy_factory()
    path = proxy.logdir / "performance.log"
    origin = OriginServer().start()
    try:
        assert wait_until(lambda: record_count(path) >= 1, timeout=6)
        result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{proxy.port}",
                                 origin.url("/fixed/3000")], timeout=10)
        assert result.returncode == 0
        assert wait_until(lambda: record_count(path) >= 3, timeout=8)
    finally:
        origin.stop()
    text = path.read_text()
    legend, lines = records(path)
    assert legend.startswith(LEGEND_START) and legend.endswith(LEGEND_END)
    assert len(legend.split(",")) == COLUMNS
    assert text.startswith(legend + "\n"), "an empty line follows the legend"
    assert text.endswith("\n"), "the newest record ends its line"
    for line in lines:
        assert RECORD.match(line), line
    first = lines[0].split(",")
    # The first record's deltas equal its totals: columns 3-6 and 32-35,
    # 12-23 and 41-52 (1-based).
    assert first[2:6] == first[31:35]
    assert first[11:23] == first[40:52]
    last = lines[-1].split(",")
    assert int(last[2]) >= 1, "the connection handled is counted"
    assert int(last[4]) >= 1, "the completed request is counted"
    assert int(last[12]) >= 1, "the outbound connection is counted"
    assert int(last[1]) >= 2, "elapsed seconds run while the file is open"


def test_rotation_moves_the_file_and_the_next_record_starts_a_new_file_with_legend(proxy_factory):
    proxy = proxy_factory()
    path = proxy.logdir / "performance.log"
    assert wait_until(lambda: record_count(path) >= 1, timeout=6)
    proxy.signal(signal.SIGUSR1)
    rotated = lambda: [p for p in proxy.logdir.iterdir() if re.fullmatch(r"\d{14}-performance\.log(\.\d+)?", p.name)]
    assert wait_until(lambda: len(rotated()) == 1, timeout=6)
    old_legend, old_records = records(rotated()[0])
    assert old_legend.endswith(LEGEND_END) and old_records
    assert wait_until(lambda: record_count(path) >= 1, timeout=6)
    legend, lines = records(path)
    assert legend.startswith(LEGEND_START)
    assert all(RECORD.match(line) for line in lines)
    assert proxy.stop() == 0
    assert not rotated()[0].name.endswith(".gz")


def test_empty_path_writes_nothing(proxy_factory):
    proxy = proxy_factory("-r", "")
    assert proxy.wait_for_log("proxy hostname")
    assert not wait_until(lambda: any("performance" in p.name for p in proxy.logdir.iterdir()), timeout=2.5)


def test_unopenable_file_is_reported_once_and_written_once_its_directory_exists(proxy_factory,
                                                                               tmp_path):
    """A record is due every two seconds; a file that cannot be opened is
    reported when it first fails (with what to do), not at every record,
    and the log starts by itself once its directory is there."""
    directory = tmp_path / "performance"
    path = directory / "performance.log"
    proxy = proxy_factory("-r", str(path))
    assert proxy.wait_for_log(f"failed to open {path}")
    # Three more records fall due meanwhile.
    time.sleep(6.5)
    native = proxy.logfile.read_text()
    assert native.count(f"failed to open {path}") == 1, native
    report = next(line for line in native.splitlines() if f"failed to open {path}" in line)
    assert "] error: " in report and "No such file or directory" in report
    assert "choose another file with -r" in report
    directory.mkdir()
    assert wait_until(lambda: record_count(path) >= 1, timeout=6)
    assert proxy.wait_for_log(f"performance log {path} written again")
