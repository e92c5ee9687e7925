"""Process life: command line, daemon mode and PID file, signals, argument
blanking."""
import os
import pathlib
import signal
import subprocess
import uuid

import pytest

from conftest import ROOT, free_port, run, wait_until, write_config_files


def test_version_is_one_line_on_stdout(binary):
    res = run(binary, "-v")
    assert res.returncode == 0
    assert len(res.stdout.splitlines()) == 1
    assert " - VERSION - " in res.stdout and " - BUILD - " in res.stdout


@pytest.mark.parametrize("args", [[], ["-h"]])
def test_help_exits_zero(binary, args):
    res = run(binary, *args)
    assert res.returncode == 0
    assert "Usage: " in res.stderr
    assert " 134217728 = debug" in res.stderr
    assert res.stdout == ""


@pytest.mark.parametrize("args", [["-P", "5"], ["-L", "1234567890123456:8080"], ["-L", "127.0.0.1"]])
def test_malformed_option_prints_help_and_exits_one(binary, args):
    res = run(binary, *args)
    assert res.returncode == 1
    assert "Usage: " in res.stderr


@pytest.mark.parametrize("args, shown", [
    (["-b", "65536:"], "(default: 65536:0)"),
    (["-z", "22"], "sets the stack size to 4194304)"),
    (["-P", "10:20"], "(default: 10:20)"),
    (["-T", "9"], "new work (default: 9)"),
])
def test_help_shows_values_given_before_it(binary, args, shown):
    res = run(binary, *args, "-h")
    assert res.returncode == 0
    assert shown in res.stderr


def test_missing_section_file(binary, tmp_path):
    config, _ = write_config_files(tmp_path)
    res = run(binary, "-f", "-c", str(config))
    assert res.returncode == 1
    assert "section file option missing" in res.stderr


def test_missing_config_file(binary, tmp_path):
    _, section = write_config_files(tmp_path)
    res = run(binary, "-f", "-s", str(section))
    assert res.returncode == 1
    assert "config file option missing" in res.stderr
    res = run(binary, "-f", "-s", str(section), "-c", str(tmp_path / "absent.xml"))
    assert res.returncode == 1
    assert f"couldn't stat {tmp_path / 'absent.xml'}" in res.stderr


@pytest.mark.parametrize("args", [["-t", "20000"], ["-b", "65536:"], ["-P", "0:0"], ["-z", "22"]])
def test_starts_with_tunables(proxy_factory, args):
    proxy = proxy_factory(*args)
    assert proxy.accepts()
    assert proxy.stop() == 0


def test_sigterm_exits_zero_with_log_line(proxy_factory):
    proxy = proxy_factory()
    assert proxy.stop() == 0
    assert "Received TERM Signal to EXIT" in proxy.output()


@pytest.mark.parametrize("signum,text", [
    (signal.SIGABRT, "Received Signal for IOT trap"),
    (signal.SIGSEGV, "Received Signal for Segmentation violation"),
])
def test_fatal_signal_exits_non_zero(proxy_factory, signum, text):
    """A fault ends the process with a failure status, which the service
    manager's Restart=on-failure restarts; only SIGTERM exits 0."""
    proxy = proxy_factory()
    proxy.signal(signum)
    assert proxy.proc.wait(20) == 1
    assert text in proxy.output()


def test_fatal_assertion_exits_non_zero(proxy_factory):
    """The fatal-assertion path (here a section file whose schema names an
    unknown field type) takes the orderly exit with a failure status."""
    section = (ROOT / "etc" / "section.xml").read_text()
    flawed = section.replace("<type>FILE_SIZE</type>", "<type>NO_SUCH_TYPE</type>", 1)
    assert flawed != section
    proxy = proxy_factory(section=flawed, wait=False)
    assert proxy.proc.wait(20) == 1
    assert "System Unstable: Please Restart" in proxy.output()
    assert "Received Signal for Termination" in proxy.output()


def test_sigusr1_rotates_logs(proxy_factory):
    proxy = proxy_factory()
    proxy.signal(signal.SIGUSR1)
    assert proxy.wait_for_log("Recieved Signal for Log Rotation")
    proxy.signal(signal.SIGUSR2)
    assert proxy.wait_for_log("Received Test Signal for USR2")
    assert proxy.proc.poll() is None
    assert proxy.stop() == 0


def test_sighup_keeps_running(proxy_factory):
    proxy = proxy_factory()
    proxy.signal(signal.SIGHUP)
    assert proxy.wait_for_log("Received HUP Signal for cleaning cache and closing all FDs")
    assert proxy.proc.poll() is None
    assert proxy.stop() == 0


def test_arguments_are_blanked(proxy_factory):
    proxy = proxy_factory("-x", "secret-pam-service")
    cmdline = pathlib.Path(f"/proc/{proxy.proc.pid}/cmdline").read_bytes()
    words = [w for w in cmdline.split(b"\0") if w]
    assert len(words) == 1 and words[0].endswith(b"quarvelin")
    assert b"secret" not in cmdline


# --- daemon mode -------------------------------------------------------------

def processes_marked(mark):
    """Process ids whose environment carries `mark` (daemons keep it)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if mark.encode() in (entry / "environ").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers; it has ended all the same.
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except OSError:
        return False


class Daemon:
    def __init__(self, binary, tmp_path):
        self.binary = binary
        self.tmp = tmp_path
        self.config, self.section = write_config_files(tmp_path)
        self.pidfile = tmp_path / "quarvelin.pid"
        self.logs = tmp_path / "logs"
        self.logs.mkdir(exist_ok=True)
        self.marks = []

    def start(self):
        """Starts a daemon; returns its environment mark. The launcher exits
        0 at once, whatever the daemon then does."""
        mark = f"QV_E2E_MARK={uuid.uuid4().hex}"
        self.marks.append(mark)
        env = dict(os.environ, QV_E2E_MARK=mark.split("=")[1])
        res = subprocess.run(
            [str(self.binary), "-c", str(self.config), "-s", str(self.section),
             "-p", str(self.pidfile), "-L", f"127.0.0.1:{free_port()}",
             "-l", str(self.logs / "quarvelin.log"), "-r", str(self.logs / "perf.log")],
            env=env, capture_output=True, timeout=10)
        assert res.returncode == 0
        return mark

    def pid_in_file(self):
        try:
            return int(self.pidfile.read_text().strip() or 0)
        except (OSError, ValueError):
            return 0

    def cleanup(self):
        for mark in self.marks:
            for pid in processes_marked(mark):
                os.kill(pid, signal.SIGKILL)


@pytest.fixture
def daemon(binary, tmp_path):
    d = Daemon(binary, tmp_path)
    yield d
    d.cleanup()


def test_daemon_writes_pid_file_and_sigterm_removes_it(daemon):
    mark = daemon.start()
    assert wait_until(lambda: daemon.pid_in_file() in processes_marked(mark))
    pid = daemon.pid_in_file()
    assert daemon.pidfile.read_text() == f"{pid}\n"
    os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not pid_alive(pid))
    assert not daemon.pidfile.exists()


def test_second_daemon_with_live_pid_file_exits(daemon):
    first = daemon.start()
    assert wait_until(lambda: daemon.pid_in_file() in processes_marked(first))
    pid = daemon.pid_in_file()
    second = daemon.start()
    # The second daemon finds the first one alive and ends (status 1).
    assert wait_until(lambda: not [p for p in processes_marked(second) if pid_alive(p)])
    assert daemon.pid_in_file() == pid
    assert pid_alive(pid)


@pytest.mark.parametrize("content", ["", "not a number\n", "DEAD"])
def test_stale_pid_file_is_replaced(daemon, content):
    if content == "DEAD":
        child = subprocess.Popen(["true"])
        child.wait()
        content = f"{child.pid}\n"
    daemon.pidfile.write_text(content)
    mark = daemon.start()
    assert wait_until(lambda: daemon.pid_in_file() in processes_marked(mark))
