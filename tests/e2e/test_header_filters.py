"""End to end: the header, cookie, MIME and redirect filters of the real
proxy, with curl and raw sockets as clients, nginx and the recording
loopback origin as servers."""
import os
import subprocess

import pytest

from support.clients import Client, get
from support.config import entry_xml
from support.nginx import Nginx, need_nginx
from support.proxy import last_record
from support.proxy import sections_proxy  # noqa: F401  (the start fixture)

# nginx answers with fixed response headers and types by file extension;
# /moved answers with a redirect to a host the redirect section rewrites.
NGINX_EXTRA = """
        types { video/mp4 mp4; text/html html; application/octet-stream bin; }
        default_type text/plain;
        add_header X-Tracking "track-123";
        add_header X-Kept "kept";
        add_header Set-Cookie "sid=abc; path=/; secure; HttpOnly";
        add_header Set-Cookie "tr=1; path=/private; domain=nginx.test";
        location = /moved { return 302 http://old.test/moved/here; }
"""


@pytest.fixture
def nginx(tmp_path):
    need_nginx()
    server = Nginx(tmp_path / "nginx", http=("access_log off;", "sendfile on;"), server=(NGINX_EXTRA,)).start()
    yield server.port, server.www
    server.stop()


def fetch(proxy, url, *extra):
    """(status, [(lower-case name, value)...], body) of one request by curl."""
    cmd = ["curl", "-s", "-D", "-", "-o", "-", "--max-time", "10",
           "-x", f"http://127.0.0.1:{proxy.port}", *extra, url]
    out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines and lines[0].startswith("HTTP/"), out
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.append((name.strip().lower(), value.strip()))
    return int(lines[0].split()[1]), fields, body


def values(fields, name):
    return [v for n, v in fields if n == name]


def section(name, enabled=True, allow_first=False, extra="", **lists):
    body = f"<enabled>{str(enabled).lower()}</enabled>"
    if allow_first is not None:
        body += f"<allow_first>{str(allow_first).lower()}</allow_first>"
    body += extra
    for sub, entries in lists.items():
        body += "".join(entry_xml(name, sub, **e) for e in entries)
    return body


def headers(**lists):
    return {"header-filtering": section("header-filtering", **lists)}


def echoed(body):
    """Header names (lower case) and values of the request the origin got."""
    out = {}
    for line in body.decode("latin-1").split("\r\n")[1:]:
        name, sep, value = line.partition(":")
        if sep:
            out[name.strip().lower()] = value.strip()
    return out


# ---------------------------------------------------------------- headers


def test_request_headers_removed_and_inserted_before_the_origin(start, origin):
    proxy = start(**headers(
        deny=[{"name": "^User-Agent$", "direction": "request"},
              {"name": "^X-Secret", "value": "^drop", "direction": "request"},
              {"name": "^X-Only-Responses$", "direction": "response"}],
        insert=[{"name": "X-Inserted", "value": "by proxy", "direction": "request"},
                {"name": "X-Not-Inserted", "value": "", "direction": "request"},
                {"name": "X-Response-Side", "value": "r", "direction": "response"}]))
    status, _, body = fetch(proxy, origin.url("/echo"), "-H", "X-Secret: drop me",
                            "-H", "X-Secret-Two: keep me", "-H", "X-Only-Responses: stays")
    assert status == 200
    seen = echoed(body)
    assert "user-agent" not in seen, body
    assert "x-secret" not in seen, body
    assert seen.get("x-secret-two") == "keep me"
    assert seen.get("x-only-responses") == "stays"
    assert seen.get("x-inserted") == "by proxy"
    assert "x-not-inserted" not in seen and "x-response-side" not in seen
    assert proxy.wait_for_log("removed: from client: User-Agent: curl/")
    assert proxy.wait_for_log("added: to client: X-Inserted: by proxy")


def test_response_headers_removed_and_inserted_before_the_client(start, nginx):
    port, www = nginx
    (www / "page.html").write_bytes(b"<html>page</html>")
    proxy = start(**headers(
        deny=[{"name": "^X-Tracking$", "direction": "response"}],
        insert=[{"name": "X-Filtered", "value": "yes", "direction": "response"}]))
    status, fields, body = fetch(proxy, f"http://127.0.0.1:{port}/page.html")
    assert (status, body) == (200, b"<html>page</html>")
    assert values(fields, "x-tracking") == []
    assert values(fields, "x-kept") == ["kept"]
    assert values(fields, "x-filtered") == ["yes"]
    assert proxy.wait_for_log("removed: from server: X-Tracking: track-123")


def test_allow_first_without_allow_entries_keeps_only_inserted_and_framing_lines(start, nginx):
    port, www = nginx
    (www / "page.html").write_bytes(b"<html>framed</html>")
    proxy = start(**headers(allow_first=True,
                            insert=[{"name": "X-Only", "value": "this", "direction": "request,response"}]))
    status, fields, body = fetch(proxy, f"http://127.0.0.1:{port}/page.html")
    assert (status, body) == (200, b"<html>framed</html>")
    names = {n for n, _ in fields}
    assert "x-tracking" not in names and "x-kept" not in names and "set-cookie" not in names
    assert values(fields, "x-only") == ["this"]
    assert values(fields, "content-length") == [str(len(body))]


def test_insert_entry_with_a_line_break_is_dropped_and_logged(start, origin):
    proxy = start(**headers(insert=[
        {"name": "X-Evil", "value": "a\nX-Injected: 1", "direction": "request,response"},
        {"name": "Bad Name", "value": "v", "direction": "request"},
        {"name": "X-Good", "value": "fine", "direction": "request"}]))
    status, fields, body = fetch(proxy, origin.url("/echo"))
    assert status == 200
    seen = echoed(body)
    assert "x-injected" not in seen and "x-evil" not in seen and "bad name" not in seen
    assert seen.get("x-good") == "fine"
    assert values(fields, "x-injected") == []
    assert proxy.wait_for_log('header insert entry "X-Evil" dropped')


# ---------------------------------------------------------------- redirect


def redirect(*entries):
    return {"redirect": section("redirect", allow_first=None, redirect=list(entries))}


def test_redirect_with_a_capture_group_answers_302_and_keeps_the_connection(start, origin):
    proxy = start(**redirect({"url": r"^http://old\.test/(.*)$   # the whole path",
                              "replacement": "http://new.test/$1", "send_302": "true"}))
    c = Client(proxy)
    status, fields, body = c.request(get("http://old.test/some/page?q=1"))
    assert status == 302 and body == b""
    assert fields["location"] == "http://new.test/some/page?q=1"
    # The same client connection goes on to the origin.
    assert c.request(get(origin.url("/fixed/4")))[2] == b"xxxx"
    c.close()
    assert proxy.wait_for_log(
        "[IP:127.0.0.1] sent 302 redirect for request for http://old.test/some/page?q=1 "
        "to http://new.test/some/page?q=1")
    assert "/302 " in last_record(proxy, "access.log", 1)


def test_redirected_upload_body_is_not_read_as_the_next_request(start, origin):
    proxy = start(**redirect({"url": r"^http://old\.test/(.*)$", "replacement": "http://new.test/$1",
                              "send_302": "true"}))
    c = Client(proxy)
    body = b"GET /not-a-request HTTP/1.1\r\n\r\n" * 8000  # larger than the upload buffer
    c.sock.sendall(f"POST http://old.test/up HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
    status, fields, _ = c.request(b"")
    assert status == 302 and fields["location"] == "http://new.test/up"
    status, _, got = c.request(get(origin.url("/fixed/3")))
    assert (status, got) == (200, b"xxx")
    c.close()
    assert [t for _, t, _ in origin.received()] == ["/fixed/3"]


def test_silent_rewrite_is_what_the_origin_sees(start, origin):
    target = f"http://127.0.0.1:{origin.port}/echo/$1"
    proxy = start(**redirect({"url": r"^http://rewrite\.test/(\w+)", "replacement": target}))
    status, _, body = fetch(proxy, "http://rewrite.test/captured/rest")
    assert status == 200
    got = origin.received()
    assert [t for _, t, _ in got] == ["/echo/captured"], got
    assert echoed(body).get("host") == f"127.0.0.1:{origin.port}"
    assert proxy.wait_for_log(
        "request for http://rewrite.test/captured/rest to http://127.0.0.1/echo/captured")


def test_path_only_replacement_keeps_the_host(start, origin):
    proxy = start(**redirect({"url": "/old/(.*)", "replacement": "/fixed/$1"}))
    status, _, body = fetch(proxy, origin.url("/old/6"))
    assert (status, body) == (200, b"xxxxxx")
    assert [t for _, t, _ in origin.received()] == ["/fixed/6"]


def test_location_of_a_server_redirect_is_rewritten(start, nginx):
    port, _ = nginx
    proxy = start(**redirect({"url": r"^http://old\.test/(.*)", "replacement": "http://new.test/$1",
                              "apply_to": "location"}))
    status, fields, _ = fetch(proxy, f"http://127.0.0.1:{port}/moved")
    assert status == 302
    assert values(fields, "location") == ["http://new.test/moved/here"]
    assert proxy.wait_for_log("302 redirect for http://old.test/moved/here to http://new.test/moved/here")


@pytest.mark.parametrize("replacement", [
    r"http://new.test/$1\r\nX-Injected: 1",  # a line break from an escape
    "gopher://new.test/$1",                  # a scheme the proxy does not serve
    "new.test/$1",                           # no scheme
    "http:///$1",                            # no host
])
def test_redirect_result_that_is_no_usable_url_is_refused(start, origin, replacement):
    proxy = start(**redirect({"url": r"^http://old\.test/(.*)", "replacement": replacement,
                              "send_302": "true"}))
    c = Client(proxy)
    status, fields, _ = c.request(get("http://old.test/x"))
    assert status == 500, fields
    assert "location" not in fields and "x-injected" not in fields
    c.close()
    assert origin.received() == []
    assert proxy.wait_for_log("result is not a usable URL")


# ---------------------------------------------------------------- MIME


def mime(**lists):
    return {"mime-filtering": section("mime-filtering", extra="<template/>", **lists)}


def test_refused_type_gets_block_page_and_the_connection_serves_the_next_request(start, nginx):
    port, www = nginx
    (www / "film.mp4").write_bytes(os.urandom(1 << 20))
    (www / "page.html").write_bytes(b"<html>next</html>")
    proxy = start(**mime(deny=[{"mime": "^video/"}]))
    c = Client(proxy)
    for _ in range(2):
        status, fields, body = c.request(get(f"http://127.0.0.1:{port}/film.mp4"))
        assert status == 200 and fields.get("x-template") == "blocked", fields
        assert len(body) < 10000
        status, _, body = c.request(get(f"http://127.0.0.1:{port}/page.html"))
        assert (status, body) == (200, b"<html>next</html>")
    c.close()
    first = last_record(proxy, "access.log", 1)
    assert " TCP_DENIED/403 " in first and "video/mp4" in first, first
    assert '"mime-filter video/mp4"' in last_record(proxy, "extended.log", 1)
    assert proxy.wait_for_log("blocked: mime-type video/mp4 from 127.0.0.1/film.mp4")


def test_allowed_types_pass_and_the_mime_page_names_the_entry(start, nginx):
    port, www = nginx
    (www / "page.html").write_bytes(b"<html>ok</html>")
    (www / "data.bin").write_bytes(b"binary")
    proxy = start(**mime(allow_first=True, allow=[{"mime": "^text/", "comment": "text only"}]))
    assert fetch(proxy, f"http://127.0.0.1:{port}/page.html")[2] == b"<html>ok</html>"
    status, fields, _ = fetch(proxy, f"http://127.0.0.1:{port}/data.bin")
    assert values(fields, "x-template") == ["blocked"]
    _, _, page = fetch(proxy, f"http://xx--mime.127.0.0.1:{port}/data.bin")
    assert b"MIME filter match for 127.0.0.1/data.bin" in page and b"Global Policy" in page
    _, _, page = fetch(proxy, f"http://xx--mime.127.0.0.1:{port}/page.html")
    assert b"None" in page


# ---------------------------------------------------------------- cookies


def cookies(**lists):
    return {"cookies-filtering": section("cookies-filtering", **lists)}


def test_cookie_dropped_in_one_direction_only(start, nginx, origin):
    port, www = nginx
    (www / "page.html").write_bytes(b"<html>c</html>")
    proxy = start(**cookies(deny=[{"path": "^/private", "direction": "received"}]))
    _, fields, _ = fetch(proxy, f"http://127.0.0.1:{port}/page.html")
    # The kept cookie comes in its normal form; the one for /private is gone.
    assert values(fields, "set-cookie") == ["sid=abc; secure; HttpOnly; path=/"]
    assert proxy.wait_for_log("blocked: incoming from 127.0.0.1")
    # The same entry leaves cookies sent by the client alone.
    _, _, body = fetch(proxy, origin.url("/echo"), "-H", "Cookie: tr=1; other=2")
    assert echoed(body).get("cookie") == "tr=1; other=2"


def test_sent_cookies_are_dropped_when_an_entry_says_so(start, origin):
    proxy = start(**cookies(deny=[{"direction": "sent"}]))
    _, _, body = fetch(proxy, origin.url("/echo"), "-H", "Cookie: a=1")
    assert "cookie" not in echoed(body)
    assert proxy.wait_for_log("blocked: outgoing to 127.0.0.1")


# ---------------------------------------------------------------- pages


def test_cookies_and_headers_pages_show_the_exchange(start, nginx):
    port, www = nginx
    (www / "page.html").write_bytes(b"<html>p</html>")
    proxy = start()
    _, _, page = fetch(proxy, f"http://xx--cookies.127.0.0.1:{port}/page.html", "-H", "Cookie: mine=<b>")
    assert b"Cookies for 127.0.0.1/page.html" in page
    assert b"Sent cookie" in page and b"mine" in page and b"&lt;b&gt;" in page
    assert b"Received cookie" in page and b"sid" in page and b"/private" in page
    _, _, page = fetch(proxy, f"http://xx--headers.127.0.0.1:{port}/page.html",
                       "-H", "Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==")
    assert b"HTTP headers to/from 127.0.0.1/page.html" in page
    assert b"Client header" in page and b"Server header" in page and b"X-Tracking: track-123" in page
    assert b"c2VjcmV0" not in page and b"Proxy-Authorization: (hidden)" in page
