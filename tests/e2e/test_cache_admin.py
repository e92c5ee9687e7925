"""End to end: the cache administration page of the web interface and the
page of the "cache" URL command, with nginx as the origin."""
import re
import subprocess
from support.clients import fetch
from support.config import cache_config
from support.interface import curl, post
from support.nginx import cache_nginx  # noqa: F401  (the nginx fixture)
from support.proxy import DEBUG_AND_ALL, PipelineProxy


def admin_proxy(proxy_factory):
    text = cache_config().replace("<permissions>interface,proxy,connect</permissions>",
                                  "<permissions>interface,proxy,connect,url_commands</permissions>", 1)
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=text))


def listed(body):
    return [line for line in body.splitlines() if "xx--cache." in line]


def test_page_lists_filters_and_deletes_objects(proxy_factory, nginx):  # noqa: F811
    proxy = admin_proxy(proxy_factory)
    urls = {name: nginx.file(f"/plain/{name}", data) for name, data in
            [("small.txt", b"s" * 100), ("big.txt", b"b" * 50000), ("<x>.txt", b"x" * 10)]}
    urls["<x>.txt"] = urls["<x>.txt"].replace("<x>", "%3Cx%3E")
    for url in urls.values():
        assert fetch(proxy, url)[0] == 200

    # Without form data: the fill and the form, no list.
    status, _, body = curl(proxy, "/cache")
    assert status == 200 and "Cache information" in body and "Memory cache" in body
    assert "3 entries" in body and "Regular expression match" in body and "Epoch time" in body
    assert not listed(body) and "listed " not in body

    status, _, body = post(proxy, "cache", {"show": "yes", "pattern": "", "allsizes": "on"})
    rows = listed(body)
    assert len(rows) == 3 and "listed 3 files" in body
    assert f"http://xx--cache.127.0.0.1:{nginx.port}/plain/small.txt" in body

    # Size range and pattern.
    body = post(proxy, "cache", {"show": "yes", "minsize": "1000", "maxsize": "100K"})[2]
    assert len(listed(body)) == 1 and "big.txt" in listed(body)[0]
    body = post(proxy, "cache", {"show": "yes", "pattern": "small", "allsizes": "on"})[2]
    assert len(listed(body)) == 1 and "small.txt" in listed(body)[0]
    # A modified-after bound in the future matches nothing.
    body = post(proxy, "cache", {"show": "yes", "allsizes": "on", "mayear": "2999", "mamonth": "june"})[2]
    assert "listed 0 files" in body
    assert 'value="June" selected' in body

    # Markup in a key or a pattern is shown as text.
    body = post(proxy, "cache", {"show": "yes", "pattern": "<b>|x", "allsizes": "on"})[2]
    assert "<b>|x" not in body and "&lt;b&gt;|x" in body

    # Deleting needs a POST from our page: a GET or a foreign Referer lists.
    curl(proxy, "/cache?show=yes&delete=on&allsizes=on&pattern=small")
    curl(proxy, "/cache", data={"show": "yes", "delete": "on", "allsizes": "on", "pattern": "small"},
         referer="http://evil.example/cache")
    body = post(proxy, "cache", {"show": "yes", "allsizes": "on"})[2]
    assert len(listed(body)) == 3

    body = post(proxy, "cache", {"show": "yes", "delete": "on", "allsizes": "on", "pattern": "small"})[2]
    assert "listed 0 files" in body
    body = post(proxy, "cache", {"show": "yes", "allsizes": "on"})[2]
    assert len(listed(body)) == 2 and "small.txt" not in body
    # The deleted object comes from the origin again.
    fetch(proxy, urls["small.txt"])
    assert len(nginx.hits("/plain/small.txt")) == 2

    # An empty pattern with full ranges deletes every object.
    post(proxy, "cache", {"show": "yes", "delete": "on", "allsizes": "on", "maepoch": "on", "mbcurtime": "on",
                          "aaepoch": "on", "abcurtime": "on"})
    body = post(proxy, "cache", {"show": "yes", "allsizes": "on"})[2]
    assert "listed 0 files" in body and "0 entries" in body


def test_cache_url_command_describes_the_cached_copy(proxy_factory, nginx):  # noqa: F811
    proxy = admin_proxy(proxy_factory)
    url = nginx.file("/plain/shown.txt", b"shown" * 20)
    assert fetch(proxy, url)[0] == 200

    def command_page(path):
        out = subprocess.run(["curl", "-s", "--max-time", "10", "--proxy", f"http://127.0.0.1:{proxy.port}",
                              f"http://xx--cache.127.0.0.1:{nginx.port}{path}"], capture_output=True, timeout=20)
        return out.stdout.decode(errors="replace")

    page = command_page("/plain/shown.txt")
    assert f"Cache information for http://127.0.0.1:{nginx.port}/plain/shown.txt" in page
    assert re.search(r"<td>Size</td><td>\d+ bytes</td>", page) and "MD5 sum" in page and "Retrieved" in page
    assert "<pre>HTTP/1.1 200" in page
    page = command_page("/plain/<none>.txt")
    assert "Nothing found" in page and "<none>" not in page
    # The command did not fetch anything from the origin.
    assert len(nginx.hits("/plain/shown.txt")) == 1
