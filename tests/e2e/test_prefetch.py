"""End to end: prefetching of linked objects, with nginx as the origin. A
page passes through the proxy; its images, stylesheet and script land in
the cache in the background, and the browser's requests for them are hits."""
import time

import pytest

from conftest import wait_until
from support.clients import fetch
from support.interface import curl, post
from support.nginx import serve_page
from support.nginx import cache_nginx  # noqa: F401  (the nginx fixture)
from support.proxy import cache_codes, prefetch_proxy as start


def test_linked_objects_are_fetched_once_and_served_as_hits(proxy_factory, nginx):  # noqa: F811
    proxy = start(proxy_factory)
    objects = {"/plain/img/a.png": b"PNG" * 300, "/plain/style.css": b"body{}" * 50, "/plain/app.js": b"1;" * 80,
               "/plain/other.png": b"O" * 99}
    for path, data in objects.items():
        (nginx.www / path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        nginx.file(path, data)
    page = serve_page(nginx, '<link rel="stylesheet" href="style.css"><script src="/plain/app.js"></script>'
                             '<!-- <img src="commented.png"> -->'
                             f'<img src="img/a.png"><IMG SRC="http://127.0.0.1:{nginx.port}/plain/other.png#x">')
    assert fetch(proxy, page)[0] == 200
    assert wait_until(lambda: all(len(nginx.hits(p)) == 1 for p in objects), 10), (
        nginx.log(), open("/tmp/pf_native.log", "w").write(proxy.native_text()))
    assert not nginx.hits("/plain/commented.png")
    # Stored before the browser asks: each is a hit, the origin saw it once.
    url_of = {p: f"http://127.0.0.1:{nginx.port}{p}" for p in objects}
    listing = {"show": "yes", "allsizes": "on", "pattern": "png|css|js"}
    assert wait_until(lambda: "listed 4 files" in post(proxy, "cache", listing)[2], 10), \
        post(proxy, "cache", listing)[2][-1500:]
    for path, data in objects.items():
        status, fields, body = fetch(proxy, url_of[path])
        assert status == 200 and body == data
        assert fields["x-cache"][0].startswith("HIT"), path
        assert len(nginx.hits(path)) == 1
    # Prefetch requests write no access-log lines of their own.
    proxy.wait_records(5)
    for path in objects:
        assert cache_codes(proxy, url_of[path]) == ["TCP_HIT"]


def test_blocked_link_is_not_fetched(proxy_factory, nginx):  # noqa: F811
    proxy = start(proxy_factory, deny=[r"secret"])
    nginx.file("/plain/secret.png", b"S" * 10)
    nginx.file("/plain/open.png", b"O" * 10)
    page = serve_page(nginx, '<img src="secret.png"><img src="open.png">')
    assert fetch(proxy, page)[0] == 200
    assert wait_until(lambda: len(nginx.hits("/plain/open.png")) == 1, 10)
    time.sleep(0.5)
    assert not nginx.hits("/plain/secret.png")


def test_queue_and_host_limits_bound_a_page_of_many_links(proxy_factory, nginx):  # noqa: F811
    # One slow worker, so the queue fills while the page streams.
    proxy = start(proxy_factory, queue_size=20, workers=1)
    links = "".join(f'<img src="/plain/missing/{i}.png">' for i in range(10000))
    page = serve_page(nginx, links, "many.html")
    status, _, body = fetch(proxy, page)
    assert status == 200 and body.count(b"<img") == 10000
    assert proxy.proxy.wait_for_log("max quesize: 20 cannot add this request into prefetch queue")
    # Nothing beyond the queue's bound ever reached the origin: every link
    # fetched was queued while at most 20 waited.
    time.sleep(1)
    fetched = [r for r in nginx.log() if r[0].startswith("/plain/missing/")]
    assert 0 < len(fetched) < 10000
    assert len(fetched) == len({r[0] for r in fetched})

    proxy2 = start(proxy_factory, queue_size=100, host_limit=2, workers=0)
    page2 = serve_page(nginx, '<img src="h1.png"><img src="h2.png"><img src="h3.png">', "hosts.html")
    fetch(proxy2, page2)
    assert proxy2.proxy.wait_for_log("max hostlimit: 2 cannot add this request into prefetch queue")
    _, _, body = curl(proxy2, "/prefetch")
    assert "h1.png" in body and "h2.png" in body and "h3.png" not in body


def test_prefetch_page_queues_by_hand_only_from_a_post(proxy_factory, nginx):  # noqa: F811
    proxy = start(proxy_factory, workers=0)
    _, _, body = curl(proxy, "/prefetch", data={"queue": "http://127.0.0.1:1/get"},
                      referer="http://evil.example/prefetch")
    assert "Add URL to prefetch queue" in body and "127.0.0.1:1/get</td>" not in body
    _, _, body = post(proxy, "prefetch", {"queue": "http://127.0.0.1:1/<b>x"})
    assert "URL queued" in body and "/&lt;b&gt;x</td>" in body and "<b>x" not in body
    body = post(proxy, "prefetch", {"queue": "ftp://127.0.0.1:1/file"})[2]
    assert "Not an http URL" in body
    body = post(proxy, "prefetch", {"queue": "http://127.0.0.1:1/manual"})[2]
    assert "URL queued" in body and '<tr class="listodd"><td>http://127.0.0.1:1/manual</td></tr>' in body


@pytest.mark.parametrize("max_depth, deep_fetched", [(1, False), (0, True)])
def test_depth_rule_stops_recursion(proxy_factory, nginx, max_depth, deep_fetched):  # noqa: F811
    proxy = start(proxy_factory, rules=[("a", "href"), ("img", "src")], max_depth=max_depth)
    nginx.file("/plain/deep.png", b"D" * 10)
    nginx.file("/plain/next.html", b'<html><img src="deep.png"></html>')
    page = serve_page(nginx, '<a href="next.html">next</a>', "start.html")
    assert fetch(proxy, page)[0] == 200
    # Links of a client's page are followed at every depth limit.
    assert wait_until(lambda: len(nginx.hits("/plain/next.html")) == 1, 10)
    if deep_fetched:
        assert wait_until(lambda: len(nginx.hits("/plain/deep.png")) == 1, 10)
    else:
        time.sleep(1)
        assert not nginx.hits("/plain/deep.png")


def test_workers_stop_in_order_at_sigterm(proxy_factory, nginx):  # noqa: F811
    proxy = start(proxy_factory, workers=1)
    for i in range(30):
        nginx.file(f"/slow/{i}.png", b"S" * 100000)  # about 0.4 s each at the origin's rate
    page = serve_page(nginx, "".join(f'<img src="/slow/{i}.png">' for i in range(30)), "slowlinks.html")
    assert fetch(proxy, page)[0] == 200
    assert wait_until(lambda: any(r[0].startswith("/slow/") for r in nginx.log()), 10)
    # The fetch in progress ends, the rest of the queue is dropped, and
    # the process exits cleanly.
    assert proxy.proxy.stop(timeout=15) == 0
    assert len([r for r in nginx.log() if r[0].startswith("/slow/")]) < 30


def test_rule_size_limit_drops_larger_objects(proxy_factory, nginx):  # noqa: F811
    proxy = start(proxy_factory, max_size=1000)
    small = nginx.file("/plain/small.png", b"s" * 500)
    big = nginx.file("/plain/big.png", b"B" * 5000)
    page = serve_page(nginx, '<img src="small.png"><img src="big.png">', "sizes.html")
    assert fetch(proxy, page)[0] == 200
    assert wait_until(lambda: nginx.hits("/plain/small.png") and nginx.hits("/plain/big.png"), 10)
    assert proxy.proxy.wait_for_log("prefetched object over its size limit dropped")
    assert fetch(proxy, small)[1]["x-cache"][0].startswith("HIT")
    assert fetch(proxy, big)[2] == b"B" * 5000
    assert len(nginx.hits("/plain/big.png")) == 2


def test_prefetch_url_command_queues_its_url(proxy_factory, nginx):  # noqa: F811
    proxy = start(proxy_factory)
    url = nginx.file("/plain/command.png", b"C" * 50)
    command_url = url.replace("http://127.0.0.1", "http://xx--prefetch.127.0.0.1")
    fetch(proxy, command_url)
    assert wait_until(lambda: len(nginx.hits("/plain/command.png")) == 1, 10)
    assert wait_until(lambda: fetch(proxy, url)[1].get("x-cache", [""])[0].startswith("HIT"), 10)
    assert len(nginx.hits("/plain/command.png")) == 1
