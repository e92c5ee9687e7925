"""End to end: faults of the request path that only show from outside. Long
keep-alive downloads, server connections left with bytes of an answer unread."""
import re
import subprocess

import pytest

from conftest import wait_until
from origin import OriginServer
from test_exchange import Client, get, nginx  # noqa: F401 (nginx is a fixture)
from test_pipeline import DEBUG_AND_ALL, PipelineProxy, pipeline_config


@pytest.fixture
def origin():
    server = OriginServer().start()
    yield server
    server.stop()


def start(proxy_factory, config):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=config))


def with_section(text, name, body):
    """`text` with the content of its top-level section `name` replaced."""
    return re.sub(rf"^    <{name}>.*?^    </{name}>", lambda _m: f"    <{name}>{body}</{name}>",
                  text, count=1, flags=re.S | re.M)


def served_requests(proxy):
    """How many requests the proxy has finished (server socket released)."""
    return proxy.native_text().count("keepalive_client = ")


# ---------------------------------------------------------------- download allowance

GIB = 1 << 30


def test_unlimited_allowance_survives_gigabytes_on_one_connection(proxy_factory, nginx):  # noqa: F811
    # Without a limit the allowance is unlimited for every request. Two
    # answers of 2 GiB on one client connection add up to more than the
    # 4 GiB - 1 an allowance can count, so the second one shows whether any
    # byte is taken from an unlimited allowance or carried over.
    port, www = nginx
    for name in ("a", "b"):
        subprocess.run(["truncate", "-s", str(2 * GIB), str(www / name)], check=True)
    proxy = start(proxy_factory, pipeline_config())
    urls = [f"http://127.0.0.1:{port}/a", f"http://127.0.0.1:{port}/b"]
    done = subprocess.run(["curl", "-s", "--max-time", "100", "-x", f"http://127.0.0.1:{proxy.port}",
                           "-w", "%{http_code} %{size_download} %{num_connects}\n",
                           urls[0], "-o", "/dev/null", urls[1], "-o", "/dev/null"],
                          capture_output=True, text=True, timeout=120)
    lines = done.stdout.split()
    assert lines == ["200", str(2 * GIB), "1", "200", str(2 * GIB), "0"], done.stdout
    assert "transfer failed" not in proxy.native_text()


# ---------------------------------------------------------------- unread answer bodies

TEMPLATE_404 = ("<directory/><template><enabled>true</enabled><comment/><groups/><profiles/>"
                "<name>404</name><file>{file}</file><mime>text/plain</mime>"
                "<response_code>404</response_code><type>file</type><parse>false</parse>"
                "</template>")


@pytest.mark.parametrize("case", ["variables command", "status template"])
def test_answer_body_left_unread_never_reaches_another_client(proxy_factory, origin, tmp_path, case):
    # The proxy answers the first client itself once the origin's header
    # arrived; the origin's 100 KB body is never read. The next request to
    # that origin, from another client, must get its own answer.
    config = pipeline_config()
    if case == "variables command":
        first = f"http://xx--variables.127.0.0.1:{origin.port}/fixed/100000"
    else:
        page = tmp_path / "404.txt"
        page.write_text("the proxy's own 404 page\n")
        config = with_section(config, "templates", TEMPLATE_404.format(file=page))
        first = origin.url("/status/404/100000")
    proxy = start(proxy_factory, config)

    c1 = Client(proxy)
    status, headers, body = c1.request(get(first, extra="Connection: close\r\n"))
    assert status in (200, 404) and b"s" * 100 not in body and b"x" * 100 not in body
    c1.close()
    # The first request is over once its server connection was released.
    assert wait_until(lambda: served_requests(proxy) >= 1)

    c2 = Client(proxy)
    status, headers, body = c2.request(get(origin.url("/fixed/5"), extra="Connection: close\r\n"))
    c2.close()
    assert (status, body) == (200, b"xxxxx")
    assert [r[1] for r in origin.received()] == [first.split(str(origin.port), 1)[1], "/fixed/5"]
    assert origin.connections == 2


@pytest.mark.parametrize("delay_ms", [0, 50])
def test_bytes_beyond_the_answer_never_reach_another_client(proxy_factory, origin, delay_ms):
    # The origin sends a second answer nobody asked for behind the first: in
    # the same packet (it lands in the proxy's buffer) or a little later (it
    # waits in the kernel while the connection is idle in the pool).
    proxy = start(proxy_factory, pipeline_config())
    c1 = Client(proxy)
    assert c1.request(get(origin.url(f"/extra/{delay_ms}"), extra="Connection: close\r\n"))[::2] == \
        (200, b"extra")
    c1.close()
    assert wait_until(lambda: served_requests(proxy) >= 1 and origin.extras_sent >= 1)

    c2 = Client(proxy)
    assert c2.request(get(origin.url("/fixed/5"), extra="Connection: close\r\n"))[::2] == \
        (200, b"xxxxx")
    c2.close()
    assert origin.connections == 2
