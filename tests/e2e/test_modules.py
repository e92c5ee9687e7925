"""Loadable modules: a module from the module directory (-m) loads with its
own section schema and registers a processor; broken modules are skipped
with a log line and the proxy starts without them."""
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from origin import ENCODED_BODIES, ENCODED_TEXT

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULES = pathlib.Path(__file__).resolve().parent / "modules"


def compile_module(source, target):
    subprocess.run(["g++", "-std=c++20", "-shared", "-fPIC", "-O0",
                    "-I", str(ROOT / "src"), "-o", str(target), str(source)],
                   check=True, capture_output=True, text=True, timeout=300)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config_with_port(tmp, port, extra=""):
    text = (ROOT / "etc" / "quarvelin.xml").read_text()
    text = text.replace("<port>8080</port>", f"<port>{port}</port>")
    text = text.replace("</quarvelin>", extra + "</quarvelin>")
    path = tmp / "quarvelin.xml"
    path.write_text(text)
    return path


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The compiled test modules, shared by the tests of this file."""
    out = tmp_path_factory.mktemp("built")
    compile_module(MODULES / "sample.cpp", out / "libsample.so")
    compile_module(MODULES / "noload.cpp", out / "noload.so")
    compile_module(MODULES / "failing.cpp", out / "libfailing.so")
    return out


def run_proxy(binary, tmp, moduledir, config, marker, wait_for):
    """Starts the proxy in the foreground, waits (bounded) until every text
    of `wait_for` appears in its log output, stops it and returns the whole
    output. Without `moduledir` no -m is given."""
    log = tmp / "native.log"
    err = tmp / "stderr.txt"
    env = dict(os.environ, QV_MODULE_MARKER=str(marker))
    module_option = ["-m", str(moduledir)] if moduledir is not None else []
    with open(err, "w") as errf:
        proc = subprocess.Popen([str(binary), "-f", "-s", str(ROOT / "etc" / "section.xml"),
                                 "-c", str(config), *module_option, "-l", str(log)],
                                stdout=subprocess.DEVNULL, stderr=errf, env=env)
        text = ""
        try:
            for _ in range(100):
                text = (log.read_text(errors="replace") if log.exists() else "") + err.read_text(errors="replace")
                if all(w in text for w in wait_for) or proc.poll() is not None:
                    break
                time.sleep(0.1)
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return (log.read_text(errors="replace") if log.exists() else "") + err.read_text(errors="replace")


def test_module_loads_with_its_schema_and_registers_a_processor(binary, built, tmp_path):
    moduledir = tmp_path / "modules"
    moduledir.mkdir()
    shutil.copy(built / "libsample.so", moduledir / "libsample.so")
    shutil.copy(MODULES / "sample.xml", moduledir / "sample.xml")
    marker = tmp_path / "marker.txt"
    config = config_with_port(tmp_path, free_port(),
                              "    <sample>\n        <greeting>hello</greeting>\n    </sample>\n")

    # The host name line comes after the start-up hooks ran.
    out = run_proxy(binary, tmp_path, f"{moduledir}/", config, marker,
                    [f"loaded {moduledir}/libsample.so", "proxy hostname"])

    assert f"loaded {moduledir}/libsample.so" in out
    lines = marker.read_text().splitlines()
    # The section was built from the module's own schema file.
    assert "section sample: Sample module" in lines
    # The processor went into the registry: a second Add of it is refused.
    assert "processor added 1" in lines
    assert "processor added again 0" in lines
    # The module's section took its value from the configuration file.
    assert "update greeting=hello" in lines
    # The start-up event fired once, after the configuration was loaded.
    assert lines.count("configured greeting=hello") == 1
    assert lines.index("configured greeting=hello") > lines.index("update greeting=hello")


def test_broken_modules_are_skipped(binary, built, tmp_path):
    moduledir = tmp_path / "modules"
    moduledir.mkdir()
    # No noload_load symbol.
    shutil.copy(built / "noload.so", moduledir / "noload.so")
    # A good library whose schema file is not well-formed.
    shutil.copy(built / "libsample.so", moduledir / "libsample.so")
    (moduledir / "sample.xml").write_text("<section><sample>")
    # Loads, but its load function reports failure.
    shutil.copy(built / "libfailing.so", moduledir / "libfailing.so")
    (moduledir / "failing.xml").write_text("<section/>")
    # Neither of these is a module file name.
    shutil.copy(built / "libsample.so", moduledir / "other.so.1")
    (moduledir / "notes.txt").write_text("not a module\n")
    marker = tmp_path / "marker.txt"
    config = config_with_port(tmp_path, free_port())

    out = run_proxy(binary, tmp_path, f"{moduledir}/", config, marker,
                    [f"loading {moduledir}/noload.so", "when parsing",
                     f"failed to load {moduledir}/libfailing.so"])

    assert f"loading {moduledir}/noload.so" in out
    assert f"when parsing {moduledir}/sample.xml" in out
    assert "loaded " + str(moduledir) not in out
    assert "other.so.1" not in out
    assert not marker.exists()


def test_unreadable_module_directory_is_logged(binary, tmp_path):
    missing = tmp_path / "missing"
    config = config_with_port(tmp_path, free_port())
    out = run_proxy(binary, tmp_path, f"{missing}/", config, tmp_path / "marker.txt",
                    ["cannot read module directory"])
    assert f"cannot read module directory {missing}/" in out
    assert "give the right one with -m" in out


def test_first_start_without_modules_logs_no_error(binary, tmp_path):
    """A start as from a fresh clone: no -m, and no installed module
    directory (or an empty one). No modules is no fault, and nothing else
    of the start is at error level either (no -r: no performance log)."""
    config = config_with_port(tmp_path, free_port())
    out = run_proxy(binary, tmp_path, None, config, tmp_path / "marker.txt",
                    ["proxy hostname", "listening on"])
    assert "listening on" in out
    assert "cannot read module directory" not in out
    assert [line for line in out.splitlines() if "] error: " in line] == []


def raw_get(port, url):
    """One GET without Accept-Encoding over a raw socket: (header text, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nConnection: close\r\n\r\n".encode())
        out = b""
        for _ in range(1000):
            data = s.recv(65536)
            if not data:
                break
            out += data
    head, _, body = out.partition(b"\r\n\r\n")
    return head.decode("latin-1").lower(), body


@pytest.mark.parametrize("kind", ["gzip", "badgzip", "br"])
def test_body_hooks_see_decoded_content_or_nothing(proxy_factory, built, tmp_path, monkeypatch,
                                                   origin, kind):
    # A client that does not accept codings makes the proxy read an encoded
    # answer whole to decode it. The module's body hook and rewriting
    # processor run on the decoded content; an answer that does not decode
    # reaches the client as it came, with its coding, untouched by them.
    moduledir = tmp_path / "modules"
    moduledir.mkdir()
    shutil.copy(built / "libsample.so", moduledir / "libsample.so")
    shutil.copy(MODULES / "sample.xml", moduledir / "sample.xml")
    marker = tmp_path / "marker.txt"
    monkeypatch.setenv("QV_MODULE_MARKER", str(marker))
    proxy = proxy_factory("-m", f"{moduledir}/")
    coding, sent = ENCODED_BODIES[kind]

    head, body = raw_get(proxy.port, origin.url(f"/encoded/{kind}"))

    assert head.startswith("http/1.1 200")
    seen = [line for line in marker.read_text().splitlines() if line.startswith("response body")]
    if kind == "gzip":
        assert "content-encoding" not in head
        assert body == ENCODED_TEXT + b"[sample]"
        assert seen == ["response body: " + ENCODED_TEXT.decode().replace("\n", ".")]
    else:
        assert f"content-encoding: {coding}" in head
        assert body == sent
        assert seen == []
