"""End to end: the installed tree (cmake --install into a DESTDIR), the
configuration check (-n), the manual page, the systemd unit and the
logrotate file, the last one against a running proxy."""
import grp
import os
import pathlib
import pwd
import re
import shutil
import signal
import stat
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import ETC, ROOT, free_port, run, wait_until, write_config_files
from origin import OriginServer

BUILD = ROOT / "build"
MAN_PAGE = BUILD / "packaging" / "quarvelin.8"


def cache_value(name):
    """A variable of the build tree's CMake cache."""
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise KeyError(name)


def install(destdir):
    subprocess.run(["cmake", "--install", str(BUILD)], check=True, capture_output=True, text=True,
                   env={**os.environ, "DESTDIR": str(destdir)}, timeout=120)


@pytest.fixture(scope="module")
def layout():
    """Where the build installs things (absolute paths on the target)."""
    prefix = pathlib.Path(cache_value("CMAKE_INSTALL_PREFIX"))
    sysconf = pathlib.Path(cache_value("CMAKE_INSTALL_SYSCONFDIR"))
    if not sysconf.is_absolute():
        sysconf = prefix / sysconf
    localstate = pathlib.Path(cache_value("CMAKE_INSTALL_LOCALSTATEDIR"))
    if not localstate.is_absolute():
        localstate = prefix / localstate
    return {
        "binary": prefix / "sbin" / "quarvelin",
        "setup": prefix / "sbin" / "quarvelin-setup",
        "conf": sysconf / "quarvelin",
        "shipped": prefix / "share" / "quarvelin" / "quarvelin.xml",
        "man": prefix / "share" / "man" / "man8" / "quarvelin.8",
        "unit": pathlib.Path(cache_value("QV_SYSTEMD_UNIT_DIR")) / "quarvelin.service",
        "logrotate": sysconf / "logrotate.d" / "quarvelin",
        "modules": pathlib.Path(cache_value("QV_MODULE_DIR")),
        "logs": localstate / "log" / "quarvelin",
    }


@pytest.fixture(scope="module")
def installed(tmp_path_factory, layout):
    """A DESTDIR install of the build tree. Returns the DESTDIR."""
    destdir = tmp_path_factory.mktemp("destdir")
    install(destdir)
    return destdir


def inside(destdir, path):
    return destdir / pathlib.Path(path).relative_to("/")


def unit_settings(text):
    """The unit's settings as a list of (key, value), continuation lines joined."""
    joined = re.sub(r"\\\n\s*", " ", text)
    return [tuple(line.split("=", 1)) for line in joined.splitlines()
            if "=" in line and not line.lstrip().startswith("#")]


# ------------------------------------------------------------------ install

def test_install_puts_every_file_at_its_place(installed, layout):
    for key in ("binary", "setup"):
        path = inside(installed, layout[key])
        assert path.is_file() and os.access(path, os.X_OK), path
    for key in ("shipped", "man", "unit", "logrotate"):
        assert inside(installed, layout[key]).is_file(), layout[key]
    assert inside(installed, layout["modules"]).is_dir()
    conf = inside(installed, layout["conf"])
    assert (conf / "section.xml").read_bytes() == (ETC / "section.xml").read_bytes()
    assert (conf / "quarvelin.xml").read_bytes() == (ETC / "quarvelin.xml").read_bytes()
    # The configuration may hold passwords: nobody but owner and group reads it.
    assert stat.S_IMODE((conf / "quarvelin.xml").stat().st_mode) == 0o640

    # The unit and the logrotate file name the installed paths.
    settings = unit_settings(inside(installed, layout["unit"]).read_text())
    for key in ("ExecStart", "ExecStartPre"):
        words = dict(settings)[key].split()
        assert words[0] == str(layout["binary"]), key
        for option in ("-c", "-s"):
            assert inside(installed, words[words.index(option) + 1]).is_file(), (key, option)
    # The check runs with the very options of the start.
    assert dict(settings)["ExecStartPre"].split() == [words[0], "-n", *dict(settings)["ExecStart"].split()[1:]]
    rotate = inside(installed, layout["logrotate"]).read_text()
    assert str(layout["logs"] / "access.log") in rotate
    setup = inside(installed, layout["setup"])
    assert subprocess.run(["sh", "-n", str(setup)]).returncode == 0
    assert f"log_dir={layout['logs']}" in setup.read_text()


def test_reinstall_keeps_the_administrators_configuration(tmp_path, layout):
    install(tmp_path)
    conf = inside(tmp_path, layout["conf"]) / "quarvelin.xml"
    conf.write_text(conf.read_text().replace("<hostname>localhost</hostname>",
                                             "<hostname>edited.test</hostname>"))
    section = conf.parent / "section.xml"
    section.write_text("<section/>")
    install(tmp_path)
    assert "<hostname>edited.test</hostname>" in conf.read_text()
    # The schema belongs to the binary: always replaced.
    assert section.read_bytes() == (ETC / "section.xml").read_bytes()


def test_installed_binary_checks_the_installed_configuration(installed, layout):
    conf = inside(installed, layout["conf"])
    binary = inside(installed, layout["binary"])
    result = run(binary, "-n", "-c", str(conf / "quarvelin.xml"), "-s", str(conf / "section.xml"))
    assert result.returncode == 0, result.stderr
    # Without -m the binary reads the module directory the install made.
    missing = f"module directory {layout['modules']}"
    if layout["modules"].is_dir():
        assert missing not in result.stderr
    else:
        assert missing in result.stderr, result.stderr


def alive(pid):
    """True while the process runs (a zombie nobody reaped yet is gone)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def test_the_units_command_line_runs_a_daemon_that_reloads_and_sigterm_stops(installed, layout, tmp_path):
    """ExecStart as the unit has it, with its files moved into this test's
    directories: the daemon detaches, writes its PID file and logs; the
    unit's reload refuses a flawed file at its check and puts a good one in
    force; SIGTERM (the unit's stop) ends it and removes the PID file."""
    port = free_port()
    config = tmp_path / "quarvelin.xml"
    config.write_text(edited_config(lambda r: r.find("network/listen/port").__setattr__("text", str(port))))
    logs, pidfile = tmp_path / "logs", tmp_path / "run" / "quarvelin.pid"
    logs.mkdir()
    pidfile.parent.mkdir()
    settings = dict(unit_settings(inside(installed, layout["unit"]).read_text()))
    replacements = {str(layout["binary"]): str(inside(installed, layout["binary"])),
                    str(layout["conf"] / "quarvelin.xml"): str(config),
                    str(layout["conf"] / "section.xml"): str(inside(installed, layout["conf"]) / "section.xml"),
                    settings["PIDFile"]: str(pidfile)}

    def command_words(value):
        words = [replacements.get(word, word) for word in value.split()]
        return [word.replace(str(layout["logs"]), str(logs)) for word in words]

    def command(key):
        return command_words(settings[key])

    checked = subprocess.run(command("ExecStartPre") + ["-m", str(tmp_path)], capture_output=True, text=True,
                             timeout=30)
    assert checked.returncode == 0 and checked.stderr == "", checked.stderr
    assert subprocess.run(command("ExecStart"), timeout=30).returncode == 0
    pid = None
    try:
        assert wait_until(lambda: pidfile.exists() and pidfile.read_text().strip().isdigit())
        pid = int(pidfile.read_text())
        assert wait_until(lambda: "proxy hostname" in (logs / "quarvelin.log").read_text()
                          if (logs / "quarvelin.log").exists() else False)
        reload_commands = [[word.replace("$MAINPID", str(pid)) for word in command_words(value)]
                           for key, value in unit_settings(inside(installed, layout["unit"]).read_text())
                           if key == "ExecReload"]
        assert len(reload_commands) == 2 and reload_commands[1][-2:] == ["-USR2", str(pid)]
        good = config.read_text()
        config.write_text(good.replace("<ctimeout>30</ctimeout>", "<ctimeout>soon</ctimeout>"))
        refused = subprocess.run(reload_commands[0] + ["-m", str(tmp_path)], capture_output=True, text=True,
                                 timeout=30)
        assert refused.returncode == 1 and "field ctimeout" in refused.stderr
        config.write_text(good)
        for reload_command in reload_commands:
            extra = ["-m", str(tmp_path)] if reload_command[0] != "/bin/kill" else []
            assert subprocess.run(reload_command + extra, timeout=30).returncode == 0
        assert wait_until(lambda: "reload: configuration reloaded from" in (logs / "quarvelin.log").read_text())
        os.kill(pid, signal.SIGTERM)
        assert wait_until(lambda: not alive(pid))
        assert not pidfile.exists()
        assert "Received TERM Signal to EXIT" in (logs / "quarvelin.log").read_text()
    finally:
        if pid is not None and alive(pid):
            os.kill(pid, signal.SIGKILL)


# ------------------------------------------------------ configuration check

def check(binary, tmp_path, config_text=None, *extra):
    modules = tmp_path / "modules"
    modules.mkdir(exist_ok=True)
    config, section = write_config_files(tmp_path, config_text)
    return run(binary, "-n", "-c", str(config), "-s", str(section), "-m", str(modules), *extra)


def edited_config(edit):
    """The shipped configuration with `edit(root)` applied."""
    root = ET.fromstring((ETC / "quarvelin.xml").read_text())
    edit(root)
    return ET.tostring(root, encoding="unicode")


def deny_entry(host):
    entry = ET.Element("deny")
    for name, value in (("enabled", "true"), ("comment", "bad"), ("groups", ""), ("profiles", ""),
                        ("host", host), ("file", ""), ("destination_ips", ""), ("template", "")):
        ET.SubElement(entry, name).text = value
    return entry


def three_flawed_sections(root):
    root.find("access/allow/authenticate").text = "maybe"
    root.find("url-filtering").append(deny_entry("ok\\.test"))
    root.find("url-filtering").append(deny_entry("([a-z"))
    root.find("templates/directory").text = "/nonexistent/quarvelin-templates"


def test_check_passes_the_shipped_configuration_and_starts_nothing(binary, tmp_path):
    native, pid = tmp_path / "native.log", tmp_path / "quarvelin.pid"
    result = check(binary, tmp_path, None, "-l", str(native), "-p", str(pid), "-f")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.startswith("quarvelin: configuration check passed")
    assert not native.exists() and not pid.exists()


def test_check_reports_each_flawed_section_with_entry_and_field(binary, tmp_path):
    native = tmp_path / "native.log"
    result = check(binary, tmp_path, edited_config(three_flawed_sections), "-l", str(native))
    assert result.returncode == 1
    lines = [line for line in result.stderr.splitlines() if "configuration check failed" not in line]
    assert sorted(lines) == sorted([
        'quarvelin: section access, entry allow 1, field authenticate: must be true or false, '
        'but it is given value "maybe"',
        'quarvelin: section url-filtering, entry deny 2, field host: the pattern "([a-z" does not compile',
        'quarvelin: section templates, global settings, field directory: '
        '"/nonexistent/quarvelin-templates" does not exist',
    ]), result.stderr
    assert "3 errors" in result.stderr
    assert not native.exists()


def missing_template_file(root):
    template = ET.SubElement(root.find("templates"), "template")
    for name, value in (("enabled", "true"), ("comment", ""), ("groups", ""), ("profiles", ""),
                        ("name", "blocked"), ("file", "/nonexistent/blocked.html"), ("mime", "text/html"),
                        ("response_code", "403"), ("type", "file"), ("parse", "false")):
        ET.SubElement(template, name).text = value


def missing_origin_ca_file(root):
    root.find("https-inspection/enabled").text = "true"
    root.find("https-inspection/origin_ca_file").text = "/nonexistent/origin-ca.pem"


BAD_INPUTS = [
    # (name, configuration text, extra options, expected message)
    ("not XML", "this is not XML <quarvelin", (), "not a well-formed XML document"),
    ("wrong root", "<?xml version='1.0'?><squid/>", (), "the root element is <squid>, not <quarvelin>"),
    ("global value", edited_config(lambda r: r.find("general/line_length").__setattr__("text", "long")),
     (), 'section general, global settings, field line_length: must be an integer, but it is given value "long"'),
    ("template file", edited_config(missing_template_file), (),
     'section templates, entry template 1, field file: "/nonexistent/blocked.html" does not exist'),
    ("origin authorities", edited_config(missing_origin_ca_file), (),
     'section https-inspection, global settings, field origin_ca_file: "/nonexistent/origin-ca.pem" does not exist'),
    ("log directory", None, ("-a", "/nonexistent/quarvelin/access.log"),
     'option -a: the directory "/nonexistent/quarvelin" does not exist'),
]


@pytest.mark.parametrize("config_text,extra,message", [case[1:] for case in BAD_INPUTS],
                         ids=[case[0] for case in BAD_INPUTS])
def test_check_fails_on_bad_input(binary, tmp_path, config_text, extra, message):
    result = check(binary, tmp_path, config_text, *extra)
    assert result.returncode == 1
    assert message in result.stderr, result.stderr


def test_check_refuses_a_privileged_port_the_process_may_not_bind(binary, tmp_path):
    if os.geteuid() == 0 and not shutil.which("setpriv"):
        pytest.skip("setpriv (util-linux) is missing")
    config = edited_config(lambda r: r.find("network/listen/port").__setattr__("text", "80"))
    modules = tmp_path / "modules"
    modules.mkdir()
    config_path, section_path = write_config_files(tmp_path, config)
    command = [str(binary), "-n", "-c", str(config_path), "-s", str(section_path), "-m", str(modules)]
    # As the unit runs it: without CAP_NET_BIND_SERVICE (root drops it).
    without = ["setpriv", "--bounding-set", "-net_bind_service", "--"] if os.geteuid() == 0 else []
    result = subprocess.run([*without, *command], capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert ("section network, entry listen 1, field port: port 80 needs the capability "
            "CAP_NET_BIND_SERVICE") in result.stderr, result.stderr
    # With the capability (as root, or with the unit's drop-in) it passes.
    if os.geteuid() == 0:
        assert run(binary, *command[1:]).returncode == 0


def make_ca(installed, layout, directory):
    return subprocess.run(["sh", str(inside(installed, layout["setup"])), "--make-ca",
                           "/O=Quarvelin tests/CN=Quarvelin test inspection CA", str(directory)],
                          capture_output=True, text=True, timeout=60)


def test_setup_makes_an_inspection_authority(installed, layout, tmp_path):
    made = make_ca(installed, layout, tmp_path)
    assert made.returncode == 0, made.stderr
    cert, key = tmp_path / "inspection-ca.pem", tmp_path / "inspection-ca.key"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert "PRIVATE KEY" not in made.stdout + made.stderr
    text = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-text"],
                          capture_output=True, text=True, check=True, timeout=30).stdout
    assert re.search(r"Basic Constraints: critical\s+CA:TRUE, pathlen:0", text), text
    assert re.search(r"Key Usage: critical\s+Certificate Sign, CRL Sign", text), text
    assert "CN = Quarvelin test inspection CA" in text
    # The key belongs to the certificate.
    public = [subprocess.run(command, capture_output=True, text=True, check=True, timeout=30).stdout
              for command in (["openssl", "x509", "-in", str(cert), "-noout", "-pubkey"],
                              ["openssl", "pkey", "-in", str(key), "-pubout"])]
    assert public[0] == public[1]
    # An authority browsers already trust is never replaced.
    before = key.read_bytes()
    again = make_ca(installed, layout, tmp_path)
    assert again.returncode == 1 and "exists already" in again.stderr
    assert key.read_bytes() == before


def inspection_config(cert, key):
    def edit(root):
        section = root.find("https-inspection")
        section.find("enabled").text = "true"
        section.find("ca_certificate").text = str(cert)
        section.find("ca_key").text = str(key)
    return edited_config(edit)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604], ids=["0600", "0640", "0604"])
def test_check_and_start_refuse_an_authority_key_others_may_read(installed, layout, binary, tmp_path, mode):
    assert make_ca(installed, layout, tmp_path).returncode == 0
    cert, key = tmp_path / "inspection-ca.pem", tmp_path / "inspection-ca.key"
    key.chmod(mode)
    config_text = inspection_config(cert, key)
    result = check(binary, tmp_path, config_text)
    if mode == 0o600:
        assert result.returncode == 0, result.stderr
        return
    assert result.returncode == 1
    assert "quarvelin: section https-inspection: " in result.stderr, result.stderr
    assert str(key) in result.stderr
    secret = "".join(key.read_text().splitlines()[1:-1])
    assert secret not in result.stderr.replace("\n", "")
    # The start refuses it too, and says why in its log.
    native = tmp_path / "native.log"
    config, section = write_config_files(tmp_path, config_text)
    started = subprocess.run([str(binary), "-f", "-c", str(config), "-s", str(section), "-m",
                              str(tmp_path / "modules"), "-l", str(native), "-L",
                              f"127.0.0.1:{free_port()}"], capture_output=True, text=True, timeout=30)
    assert started.returncode != 0
    log = native.read_text()
    assert "HTTPS inspection is enabled, but its authority cannot be used" in log
    assert secret not in log.replace("\n", "")


def test_check_reports_a_flawed_section_file_by_section(binary, tmp_path):
    section = (ETC / "section.xml").read_text()
    # An unknown field type in one section's schema.
    flawed = section.replace("<type>BOOL</type>", "<type>BOOLEAN</type>", 1)
    config, section_path = write_config_files(tmp_path, None, flawed)
    result = run(binary, "-n", "-c", str(config), "-s", str(section_path), "-m", str(tmp_path))
    assert result.returncode == 1
    assert "section file, section access" in result.stderr, result.stderr


# -------------------------------------------------------------- manual page

def test_manual_page_renders_without_warnings_and_lists_every_option(binary):
    if not shutil.which("groff"):
        pytest.skip("groff is not installed (scripts/packages.d/package.txt)")
    rendered = subprocess.run(["groff", "-ww", "-man", "-Tutf8", str(MAN_PAGE)],
                              capture_output=True, text=True, timeout=60)
    assert rendered.returncode == 0
    assert rendered.stderr == ""
    page = MAN_PAGE.read_text()
    helped = set(re.findall(r"^ -([A-Za-z]) ", run(binary, "-h").stderr, re.M))
    assert {"c", "s", "n", "f", "h", "v", "d"} <= helped
    # -r and -K have no help line but are options all the same.
    for letter in helped | {"r", "K"}:
        assert re.search(rf"^\.BI? \\-{letter}\b", page, re.M), letter
    for heading in ("SIGNALS", "FILES", "EXAMPLES"):
        assert f".SH {heading}" in page
    for signal_name in ("SIGTERM", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGPIPE", "SIGABRT", "SIGSEGV"):
        assert signal_name in page


# ------------------------------------------------------------- systemd unit

def test_systemd_unit_verifies(installed, layout, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed (package systemd)")
    unit = inside(installed, layout["unit"])
    # The unit as installed, but running the binary of the DESTDIR tree:
    # verify checks that the commands exist, and the units the service
    # depends on are the host's.
    copy = tmp_path / "quarvelin.service"
    copy.write_text(unit.read_text().replace(str(layout["binary"]), str(inside(installed, layout["binary"]))))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", str(copy)],
                            capture_output=True, text=True, timeout=120)
    # Complaints about other units of the host are not this unit's.
    problems = [line for line in result.stderr.splitlines() if "quarvelin" in line]
    assert result.returncode == 0 and not problems, result.stderr
    settings = dict(unit_settings(unit.read_text()))
    assert settings["KillSignal"] == "SIGTERM"
    assert settings["ProtectSystem"] == "strict"
    assert settings["NoNewPrivileges"] == "yes" and settings["PrivateTmp"] == "yes"
    assert settings["CapabilityBoundingSet"] == ""
    # Every end on a fault exits non-zero (test_runtime.py), which is what
    # on-failure restarts; only the orderly stop exits 0.
    assert settings["Restart"] in ("on-failure", "on-abnormal", "always")


# ---------------------------------------------------------------- logrotate

def adjusted_logrotate(installed, layout, logdir, pidfile):
    """The installed logrotate file with the log directory, the PID file and
    the account moved to this test's."""
    text = inside(installed, layout["logrotate"]).read_text()
    text = text.replace(str(layout["logs"]), str(logdir)).replace("/run/quarvelin/quarvelin.pid", str(pidfile))
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    return re.sub(r"^(\s*)su \S+ \S+$", rf"\1su {user} {group}", text, flags=re.M)


def test_logrotate_file_is_valid_and_never_copies(installed, layout, tmp_path):
    if not shutil.which("logrotate"):
        pytest.skip("logrotate is not installed (scripts/packages.d/package.txt)")
    text = inside(installed, layout["logrotate"]).read_text()
    assert "copytruncate" not in re.sub(r"#.*", "", text)
    assert "kill -USR1" in text
    conf = tmp_path / "quarvelin.logrotate"
    conf.write_text(adjusted_logrotate(installed, layout, tmp_path, tmp_path / "quarvelin.pid"))
    result = subprocess.run(["logrotate", "-d", "-s", str(tmp_path / "state"), str(conf)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "error" not in result.stderr.lower(), result.stderr


def test_logrotate_rotates_a_running_proxy_without_losing_a_line(proxy_factory, installed, layout, tmp_path):
    if not shutil.which("logrotate") or not shutil.which("curl"):
        pytest.skip("logrotate or curl is not installed")
    origin = OriginServer().start()
    try:
        proxy = proxy_factory("-J", "0", "-j", "2")
        pidfile = tmp_path / "quarvelin.pid"
        pidfile.write_text(f"{proxy.proc.pid}\n")
        conf = tmp_path / "quarvelin.logrotate"
        conf.write_text(adjusted_logrotate(installed, layout, proxy.logdir, pidfile))
        access = proxy.logdir / "access.log"

        def fetch(path):
            subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{proxy.port}",
                            origin.url(path)], check=True, timeout=30)

        fetch("/fixed/1")
        assert wait_until(lambda: access.exists() and "/fixed/1" in access.read_text())
        result = subprocess.run(["logrotate", "-f", "-s", str(tmp_path / "state"), str(conf)],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert proxy.wait_for_log("Recieved Signal for Log Rotation")
        fetch("/fixed/2")
        assert wait_until(lambda: access.exists() and "/fixed/2" in access.read_text())
        rotated = proxy.logdir / "access.log.1"
        assert "/fixed/1" in rotated.read_text() and "/fixed/2" not in rotated.read_text()
        assert "/fixed/1" not in access.read_text()
        # The new file begins with its legend; the proxy renamed nothing itself.
        assert access.read_text().startswith("#start_time")
        assert not list(proxy.logdir.glob("20*-access.log*"))
        assert proxy.proc.poll() is None
    finally:
        origin.stop()
