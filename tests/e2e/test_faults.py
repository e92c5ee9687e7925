"""End to end: faults of the request path that only show from outside. Long
keep-alive downloads, server connections left with bytes of an answer unread,
uploads answered before their body was read, chunked uploads beyond the upload
buffer, the logged status of access refusals."""
import re
import socket
import subprocess

import pytest

from conftest import wait_until
from support.clients import Client, get
from support.config import UPLOAD_BUFFER, pipeline_config
from support.nginx import plain_nginx  # noqa: F401  (the nginx fixture)
from support.proxy import DEBUG_AND_ALL, PipelineProxy, access_fields, extended_fields


def start(proxy_factory, config):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=config))


def with_section(text, name, body):
    """`text` with the content of its top-level section `name` replaced."""
    return re.sub(rf"^    <{name}>.*?^    </{name}>", lambda _m: f"    <{name}>{body}</{name}>",
                  text, count=1, flags=re.S | re.M)


def served_requests(proxy):
    """How many requests the proxy has finished (server socket released)."""
    return proxy.native_text().count("keepalive_client = ")


def access_entry(username="", password=""):
    """An allow entry for loopback clients; with a user name and a password
    it demands exactly that pair (no PAM involved)."""
    return (f"<allow><enabled>true</enabled><comment/><log>false</log><groups/><interfaces/>"
            f"<client_ips>127.0.0.1</client_ips><authenticate>false</authenticate>"
            f"<username>{username}</username><password>{password}</password>"
            f"<permissions>interface,proxy,connect,url_commands</permissions><bypass/>"
            f"<interface_username/><interface_password/><add_profiles/></allow>")


def access_config(*entries):
    body = "<allow_first>true</allow_first><ntlm>false</ntlm><trusted_proxies/>" + "".join(entries)
    return with_section(pipeline_config(), "access", body)


def peak_memory_kib(pid):
    """The process's peak resident set (VmHWM) in KiB."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def read_until_close(sock, limit=1 << 20):
    """Everything the peer sends until it closes (a reset after the answer
    counts as the close), at most `limit` bytes."""
    out = b""
    while len(out) < limit:
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not data:
            break
        out += data
    return out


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


# ---------------------------------------------------------------- uploads answered early

MIB = 1 << 20


def send_big_post(sock, url, length, block=MIB):
    """Sends a POST declaring and carrying `length` bytes, made of one
    repeated block so that the test does not hold them either."""
    sock.sendall(f"POST {url} HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
                 f"Content-Length: {length}\r\n\r\n".encode())
    chunk = b"u" * block
    sent = 0
    while sent < length:
        n = min(block, length - sent)
        sock.sendall(chunk[:n])
        sent += n


@pytest.mark.parametrize("case,page_status", [("challenge", 407), ("refusal", 200),
                                              ("template command", 200)])
def test_upload_answered_early_is_dropped_without_storing_it(proxy_factory, origin, case,
                                                             page_status):
    # Far beyond the 64 KiB upload buffer, so none of it is read before the
    # answer is decided.
    length = 192 * MIB
    url = origin.url("/body")
    if case == "challenge":
        proxy = start(proxy_factory, access_config(access_entry("bob", "hunter2")))
    elif case == "refusal":
        proxy = start(proxy_factory, access_config())
    else:
        proxy = start(proxy_factory, pipeline_config())
        url = "http://xx--template[blocked].a.test/"
    before = peak_memory_kib(proxy.pid)
    c = Client(proxy, timeout=30)
    send_big_post(c.sock, url, length)
    status, headers, _ = c.head()
    assert status == page_status
    grown = peak_memory_kib(proxy.pid) - before
    assert grown < 48 * 1024, f"the proxy grew by {grown} KiB for a {length >> 20} MiB upload"
    if case == "template command":
        # The body was read to its exact end: the connection serves the next
        # request as one.
        c.exactly(int(headers["content-length"]))
        assert c.request(get(origin.url("/fixed/2")))[::2] == (200, b"xx")
    c.close()
    assert all(target != "/body" for _, target, _ in origin.received())


def chunked(data, piece=1000):
    return b"".join(b"%x\r\n" % len(data[i:i + piece]) + data[i:i + piece] + b"\r\n"
                    for i in range(0, len(data), piece)) + b"0\r\n\r\n"


def test_chunked_upload_beyond_the_upload_buffer_gets_413(proxy_factory, origin):
    proxy = start(proxy_factory, pipeline_config())
    data = b"c" * (UPLOAD_BUFFER * 2 + 5)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(f"POST {origin.url('/body')} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  .encode() + chunked(data))
        answer = read_until_close(s)
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]
    assert origin.received() == []
    ext = extended_fields(proxy.wait_records(1) and proxy.extended_lines()[-1])
    assert ext["status"] == "413"
    # Up to the buffer's size it still arrives whole, with a length.
    c = Client(proxy)
    fits = b"f" * (UPLOAD_BUFFER - 100)
    status, _, body = c.request(f"POST {origin.url('/body')} HTTP/1.1\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n".encode() + chunked(fits))
    c.close()
    assert (status, body) == (200, fits)


# ---------------------------------------------------------------- logged verdicts


@pytest.mark.parametrize("case,entries,page_status,logged", [
    # allow_first with no allow entry: the "noaccess" page goes out as a
    # plain 200 page, the log counts a refusal.
    ("refusal", (), 200, ("403", "access-section", "access policy restrictions")),
    # A challenge is logged as what it is.
    ("challenge", (access_entry("bob", "hunter2"),), 407,
     ("407", "access-restrictions", "Proxy Authentication Required")),
])
def test_access_answers_are_logged_with_their_verdict(proxy_factory, origin, case, entries,
                                                      page_status, logged):
    proxy = start(proxy_factory, access_config(*entries))
    c = Client(proxy)
    status, headers, _ = c.request(get(origin.url("/fixed/1"), extra="Connection: close\r\n"))
    c.close()
    assert status == page_status
    record = access_fields(proxy.wait_records(1)[-1])
    assert (record["cache"], record["status"], record["peer"]) == ("TCP_DENIED", logged[0], "quarvelin")
    ext = extended_fields(proxy.extended_lines()[-1])
    assert (ext["status"], ext["filter"], ext["reason"]) == logged
    assert origin.received() == []
