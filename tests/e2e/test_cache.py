"""End to end: the object cache, with nginx as the origin. nginx logs every
request it answers (with the If-Modified-Since and Authorization it saw), so
each test can tell how often the proxy went to the origin."""
import hashlib
import os
import signal
import subprocess
import threading
import time

import pytest

from conftest import wait_until
from origin import OriginServer
from support.clients import Client, fetch, get
from support.config import cache_config
from support.nginx import cache_nginx  # noqa: F401  (the nginx fixture)
from support.proxy import DEBUG_AND_ALL, PipelineProxy, access_fields, cache_codes

def start_proxy(proxy_factory, **kw):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=cache_config(**kw)))


# ---------------------------------------------------------------- memory


def test_second_request_is_a_hit_and_origin_sees_one(proxy_factory, nginx):
    proxy = start_proxy(proxy_factory)
    data = os.urandom(70000)
    url = nginx.file("/plain/a.bin", data)
    for _ in range(3):
        status, fields, body = fetch(proxy, url)
        assert status == 200 and body == data
    assert len(nginx.hits("/plain/a.bin")) == 1
    assert fields["x-cache"][0].startswith("HIT") and "age" in fields
    proxy.wait_records(3)
    assert cache_codes(proxy, url) == ["TCP_MISS", "TCP_HIT", "TCP_HIT"]


def test_cache_off_in_the_shipped_configuration(proxy_factory, nginx):
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL)))
    url = nginx.file("/plain/off.txt", b"off" * 100)
    for _ in range(2):
        assert fetch(proxy, url)[2] == b"off" * 100
    # nginx writes its log line once the answer is out: it may come a little
    # after the client has the answer.
    assert wait_until(lambda: len(nginx.hits("/plain/off.txt")) == 2)


def test_stale_object_revalidated_with_if_modified_since(proxy_factory, nginx):
    proxy = start_proxy(proxy_factory)
    url = nginx.file("/short/r.txt", b"revalidate me" * 50)
    assert fetch(proxy, url)[0] == 200
    time.sleep(2.2)  # max-age=1 has passed
    status, fields, body = fetch(proxy, url)
    assert status == 200 and body == b"revalidate me" * 50
    log = nginx.hits("/short/r.txt")
    assert [r[1] for r in log] == [200, 304]
    # The validator is the stored Last-Modified, which nginx compares exactly.
    assert log[1][2] != "-" and log[1][2].endswith("GMT")
    # The 304 refreshed the object: fresh again, no origin request.
    assert fetch(proxy, url)[2] == b"revalidate me" * 50
    assert len(nginx.hits("/short/r.txt")) == 2
    proxy.wait_records(3)
    assert cache_codes(proxy, url) == ["TCP_MISS", "TCP_REFRESH_HIT", "TCP_HIT"]


def test_max_age_zero_is_revalidated_within_the_same_second(proxy_factory, nginx):
    proxy = start_proxy(proxy_factory)
    url = nginx.file("/maxage0/z.txt", b"always ask" * 40)
    # Both requests at the start of one second: an age of 0 is not below a
    # lifetime of 0, so the stored copy is never served unasked.
    time.sleep(1.0 - time.time() % 1.0)
    for _ in range(2):
        status, fields, body = fetch(proxy, url)
        assert status == 200 and body == b"always ask" * 40
    assert wait_until(lambda: len(nginx.hits("/maxage0/z.txt")) >= 2, 5)
    log = nginx.hits("/maxage0/z.txt")
    assert [r[1] for r in log] == [200, 304] and log[1][2].endswith("GMT")
    proxy.wait_records(2)
    assert cache_codes(proxy, url) == ["TCP_MISS", "TCP_REFRESH_HIT"]


def test_changed_object_replaced_after_failed_validation(proxy_factory, nginx):
    proxy = start_proxy(proxy_factory)
    url = nginx.file("/short/c.txt", b"old")
    fetch(proxy, url)
    time.sleep(1.2)
    path = nginx.www / "short" / "c.txt"
    path.write_bytes(b"new content")
    time.sleep(1.0)
    assert fetch(proxy, url)[2] == b"new content"
    proxy.wait_records(2)
    assert cache_codes(proxy, url)[1] == "TCP_REFRESH_MISS"
    assert fetch(proxy, url)[2] == b"new content"


def test_stale_object_served_when_origin_unreachable(proxy_factory, nginx):
    proxy = start_proxy(proxy_factory)
    url = nginx.file("/short/s.txt", b"stale but useful")
    assert fetch(proxy, url)[2] == b"stale but useful"
    nginx.stop()
    time.sleep(2.2)
    status, fields, body = fetch(proxy, url)
    assert status == 200 and body == b"stale but useful"
    assert fields.get("warning") == ["110 stale cache"]
    assert proxy.proxy.wait_for_log("using unvalidated cache for failed connection")


@pytest.mark.parametrize("folder", ["mustrevalidate", "smaxage"])
def test_stale_object_that_must_be_revalidated_is_not_served_without_its_origin(proxy_factory, nginx, folder):
    proxy = start_proxy(proxy_factory)
    url = nginx.file(f"/{folder}/s.txt", b"only while fresh")
    assert fetch(proxy, url)[2] == b"only while fresh"
    assert fetch(proxy, url)[2] == b"only while fresh"  # a hit while fresh
    nginx.stop()
    time.sleep(2.2)
    status, _, body = fetch(proxy, url)
    assert status == 504 and b"only while fresh" not in body
    assert proxy.proxy.wait_for_log(f"stale object may not be served unvalidated: {url}")
    assert "using unvalidated cache" not in proxy.proxy.output()
    assert [access_fields(r)["status"] for r in proxy.wait_records(3)][-1] == "504"


# One row per shared-cache rule: (name, path, first request's headers,
# second request's headers, origin requests expected, second answer from
# the cache).
SHARED_CACHE_ROWS = [
    ("plain", "/plain/m.txt", (), (), 1, True),
    ("private", "/private/m.txt", (), (), 2, False),
    ("no-store", "/nostore/m.txt", (), (), 2, False),
    ("set-cookie", "/cookie/m.txt", (), (), 2, False),
    ("set-cookie public", "/cookiepublic/m.txt", (), (), 1, True),
    ("authorization", "/plain/auth.txt", (("Authorization", "Basic dTpw"),), (), 2, False),
    ("authorization public", "/public/auth.txt", (("Authorization", "Basic dTpw"),), (), 1, True),
    ("authorization never served", "/plain/auth2.txt", (), (("Authorization", "Basic dTpw"),), 2, False),
    ("vary star", "/varystar/m.txt", (), (), 2, False),
    ("vary same value", "/vary/same.txt", (("Accept-Language", "fr"),), (("Accept-Language", "fr"),), 1, True),
    ("vary other value", "/vary/other.txt", (("Accept-Language", "fr"),), (("Accept-Language", "de"),), 2, False),
]


@pytest.mark.parametrize("name,path,first,second,origin_requests,hit", SHARED_CACHE_ROWS,
                         ids=[r[0] for r in SHARED_CACHE_ROWS])
def test_shared_cache_rules(proxy_factory, nginx, name, path, first, second, origin_requests, hit):
    proxy = start_proxy(proxy_factory)
    url = nginx.file(path, f"body of {name}".encode() * 20)
    assert fetch(proxy, url, first)[0] == 200
    status, fields, body = fetch(proxy, url, second)
    assert status == 200 and body == f"body of {name}".encode() * 20
    # nginx writes its access line after the response has gone out: wait
    # for the expected count (the X-Cache check below catches an extra
    # origin request).
    wait_until(lambda: len(nginx.hits(path)) >= origin_requests, 5)
    assert len(nginx.hits(path)) == origin_requests
    assert fields["x-cache"][0].startswith("HIT" if hit else "MISS")
    if hit:
        # Another user never receives a stored cookie.
        assert "set-cookie" not in fields


def test_two_clients_share_one_download(proxy_factory, nginx):
    proxy = start_proxy(proxy_factory)
    data = os.urandom(600 * 1024)  # about two seconds at the origin's rate
    url = nginx.file("/slow/big.bin", data)
    results = [None, None]

    def client(i):
        results[i] = fetch(proxy, url, timeout=30)

    first = threading.Thread(target=client, args=(0,))
    first.start()
    assert wait_until(lambda: len(proxy.native_text()) > 0 and "cache header offset" in proxy.native_text(), 10)
    second = threading.Thread(target=client, args=(1,))
    second.start()
    first.join(40)
    second.join(40)
    for r in results:
        assert r is not None and r[0] == 200
        assert hashlib.sha256(r[2]).digest() == hashlib.sha256(data).digest()
    assert len(nginx.hits("/slow/big.bin")) == 1
    assert proxy.proxy.wait_for_log("sending file while being written")


def test_memory_cleaning_drops_least_recently_used(proxy_factory, nginx):
    # Room for about three 10 KiB objects; cleanings at most once a second.
    proxy = start_proxy(proxy_factory, memory="36K", free_extra="0", clean_interval=1)
    urls = {n: nginx.file(f"/plain/lru{n}.bin", bytes([n]) * 10000) for n in range(6)}
    for n in range(3):
        fetch(proxy, urls[n])
        time.sleep(1.1)
    fetch(proxy, urls[0])  # 0 is now more recent than 1 and 2
    time.sleep(1.1)
    for n in range(3, 6):
        fetch(proxy, urls[n])
        time.sleep(1.1)
    fetch(proxy, urls[5])  # a hit that runs no cleaning of its own
    # 1 left first; 0, touched later, outlived it.
    assert fetch(proxy, urls[1])[2] == bytes([1]) * 10000
    assert len(nginx.hits("/plain/lru1.bin")) == 2
    text = proxy.native_text()
    assert "cleaning triggered" in text
    # After every cleaning memory is within its size.
    for line in text.splitlines():
        if "after cleaning: memory:" in line:
            used = int(line.split("bytes ")[1].split(",")[0])
            assert used <= 36 * 1024


# ---------------------------------------------------------------- disk stores


def store_files(store):
    return [p for p in store.rglob("*") if p.is_file() and p.parent != store]


def test_store_serves_objects_after_restart(proxy_factory, nginx, tmp_path):
    store = tmp_path / "store"
    objects = {f"/plain/disk{n}.bin": os.urandom(1000 * (n + 1) * 7) for n in range(4)}
    urls = {path: nginx.file(path, data) for path, data in objects.items()}
    first = start_proxy(proxy_factory, stores=[(store, "100M")])
    for path, url in urls.items():
        assert fetch(first, url)[2] == objects[path]
    assert first.proxy.stop() == 0
    assert "graceful exit done" in first.native_text()
    assert (store / "journal").exists() and len(store_files(store)) == 4
    second = start_proxy(proxy_factory, stores=[(store, "100M")])
    for path, url in urls.items():
        status, fields, body = fetch(second, url)
        assert status == 200 and body == objects[path]
        assert fields["x-cache"][0].startswith("HIT")
        assert len(nginx.hits(path)) == 1


def test_corrupted_store_file_is_never_served(proxy_factory, nginx, tmp_path):
    store = tmp_path / "store"
    data = os.urandom(20000)
    url = nginx.file("/plain/corrupt.bin", data)
    first = start_proxy(proxy_factory, stores=[(store, "100M")])
    assert fetch(first, url)[2] == data
    first.proxy.stop()
    (path,) = store_files(store)
    raw = bytearray(path.read_bytes())
    raw[-100:] = bytes(100)  # same size, other bytes
    path.write_bytes(bytes(raw))
    second = start_proxy(proxy_factory, stores=[(store, "100M")])
    assert fetch(second, url)[2] == data
    assert len(nginx.hits("/plain/corrupt.bin")) == 2
    assert "md5_check: mismatch" in second.native_text()


def test_sigkill_under_load_leaves_a_consistent_store(proxy_factory, nginx, tmp_path):
    store = tmp_path / "store"
    objects = {}
    for n in range(24):
        size = [1024, 65536, 200000][n % 3]
        path = f"/slow/k{n}.bin" if n % 4 == 0 else f"/plain/k{n}.bin"
        objects[path] = os.urandom(size)
    urls = {path: nginx.file(path, data) for path, data in objects.items()}
    first = start_proxy(proxy_factory, stores=[(store, "100M")])
    stop = threading.Event()
    paths = list(objects)

    def load(i):
        n = i
        while not stop.is_set() and n < i + 1000:
            try:
                fetch(first, urls[paths[n % len(paths)]], timeout=5)
            except (OSError, ValueError, IndexError):  # the proxy was killed mid-answer
                pass
            n += 7

    threads = [threading.Thread(target=load, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    time.sleep(2.0)
    first.proxy.proc.send_signal(signal.SIGKILL)
    first.proxy.proc.wait(10)
    stop.set()
    for t in threads:
        t.join(30)
    second = start_proxy(proxy_factory, stores=[(store, "100M")])
    assert second.proxy.wait_for_log("reading journal")
    hits = 0
    for path, url in urls.items():
        status, fields, body = fetch(second, url, timeout=30)
        assert status == 200
        assert hashlib.sha256(body).digest() == hashlib.sha256(objects[path]).digest(), path
        hits += fields["x-cache"][0].startswith("HIT")
    assert hits > 0


def test_unwritable_store_is_skipped_with_one_line(proxy_factory, nginx, tmp_path):
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("a file where the store's parent should be")
    proxy = start_proxy(proxy_factory, stores=[(blocker / "store", "100M")])
    data = os.urandom(5000)
    url = nginx.file("/plain/nostoreroom.bin", data)
    for _ in range(3):
        assert fetch(proxy, url)[2] == data
    assert len(nginx.hits("/plain/nostoreroom.bin")) == 1  # kept in memory
    assert proxy.native.read_text(errors="replace").count("store skipped") == 1


def test_full_store_is_skipped_with_one_line(proxy_factory, nginx, tmp_path):
    mount = tmp_path / "tiny"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    try:
        proxy = start_proxy(proxy_factory, stores=[(mount / "store", "100M")])
        big = {n: os.urandom(100000) for n in range(3)}
        urls = {n: nginx.file(f"/plain/full{n}.bin", data) for n, data in big.items()}
        for _ in range(2):
            for n, url in urls.items():
                assert fetch(proxy, url)[2] == big[n]
        for n in big:
            assert len(nginx.hits(f"/plain/full{n}.bin")) == 1  # served from memory
        assert proxy.native.read_text(errors="replace").count("store skipped") == 1
        proxy.proxy.stop()
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True)


def test_store_cleaning_drops_least_recently_used(proxy_factory, nginx, tmp_path):
    store = tmp_path / "store"
    limit = 100 * 1024
    proxy = start_proxy(proxy_factory, stores=[(store, limit)], clean_interval=1)
    urls = {n: nginx.file(f"/plain/st{n}.bin", bytes([n]) * 30000) for n in range(4)}
    for n in (0, 1, 2, 0, 3):  # 0 is touched again before 3 fills the store
        assert fetch(proxy, urls[n])[2] == bytes([n]) * 30000
        time.sleep(1.1)
    assert proxy.proxy.wait_for_log("cleaning triggered")
    assert fetch(proxy, urls[0])[2] == bytes([0]) * 30000
    assert fetch(proxy, urls[1])[2] == bytes([1]) * 30000
    assert len(nginx.hits("/plain/st0.bin")) == 1  # kept
    assert len(nginx.hits("/plain/st1.bin")) == 2  # least recently used: gone
    for line in proxy.native_text().splitlines():
        if "after cleaning: disk store:" in line:
            assert int(line.split("bytes: ")[1].split(",")[0]) <= limit
    # The deletion thread removes the files of objects cleaned away.
    assert wait_until(lambda: sum(p.stat().st_size for p in store_files(store)) <= limit + 30000, 10)


def test_url_commands_fresh_and_offline(proxy_factory, nginx):
    config = cache_config().replace("<permissions>interface,proxy,connect</permissions>",
                                    "<permissions>interface,proxy,connect,url_commands</permissions>", 1)
    proxy = PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=config))
    url = nginx.file("/plain/cmd.txt", b"commanded" * 10)
    assert fetch(proxy, url)[2] == b"commanded" * 10
    # "fresh" goes to the origin past a fresh stored copy.
    fresh = url.replace("//127.0.0.1", "//xx--fresh.127.0.0.1")
    assert fetch(proxy, fresh)[2] == b"commanded" * 10
    assert len(nginx.hits("/plain/cmd.txt")) == 2
    # "offline" answers from the cache alone.
    nginx.stop()
    offline = url.replace("//127.0.0.1", "//xx--offline.127.0.0.1")
    assert fetch(proxy, offline)[2] == b"commanded" * 10
    missing = offline.replace("cmd.txt", "never-fetched.txt")
    assert fetch(proxy, missing)[0] == 404


# ---------------------------------------------------------------- under load


class KeepAliveClient:
    """A client that keeps its connection to the proxy and opens a new one
    when the proxy has closed it (a request that meets a connection closed
    before any answer is sent again, once, as browsers do)."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.conn = None

    def get(self, url):
        for _ in range(2):
            reused = self.conn is not None
            if not reused:
                self.conn = Client(self.proxy, timeout=30)
            try:
                status, headers, body = self.conn.request(get(url, extra=f"Host: {url.split('/')[2]}\r\n"))
            except (AssertionError, OSError):
                self.close()
                if reused:
                    continue
                raise
            if headers.get("connection", "").lower() == "close" or self.conn.closed:
                self.close()
            return status, body
        raise AssertionError(f"no answer for {url}")

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None


def test_concurrent_requests_for_pages_that_are_never_fresh(proxy_factory):
    """Pages that are always stale, some without any validator and some
    whose every revalidation fails, asked for by many keep-alive clients at
    once: every answer is the page itself, never an error page."""
    origin = OriginServer().start()
    try:
        proxy = PipelineProxy(proxy_factory(config=cache_config()))
        pages = {origin.url(f"/fixed/{n}"): n for n in (1000, 1001, 1002)}
        pages.update({origin.url(f"/changing/{n}"): n for n in (2000, 2001)})
        urls = list(pages)
        clients, rounds = 40, 150
        failures = []

        def client(i):
            c = KeepAliveClient(proxy)
            try:
                for n in range(rounds):
                    url = urls[(i + n) % len(urls)]
                    status, body = c.get(url)
                    if status != 200 or body != b"x" * pages[url]:
                        failures.append((url, status, body[:80]))
            except (AssertionError, OSError) as e:
                failures.append(("client", i, repr(e)))
            finally:
                c.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        assert not any(t.is_alive() for t in threads)
        assert failures == []
        # The proxy's own account: every request was answered with the page.
        records = [access_fields(line) for line in proxy.wait_records(clients * rounds)]
        assert {(r["status"], r["cache"]) for r in records} <= {
            ("200", "TCP_MISS"), ("200", "TCP_HIT"), ("200", "TCP_REFRESH_HIT"), ("200", "TCP_REFRESH_MISS")}
        # A page without a validator is not stored only to be thrown away:
        # the origin never sees a conditional request for it.
        fixed = [head for _, target, head in origin.received() if "/fixed/" in target]
        assert len(fixed) >= clients * rounds * 3 // 5
        assert not any("if-modified-since" in head.lower() for head in fixed)
    finally:
        origin.stop()


# ---------------------------------------------------------------- validators


@pytest.fixture
def tagged_origin():
    origin = OriginServer().start()
    yield origin
    origin.stop()


def origin_gets(origin, path):
    return [head for method, target, head in origin.received() if method == "GET" and target.endswith(path)]


def test_entity_tag_revalidation_updates_the_stored_fields(proxy_factory, tagged_origin):
    proxy = start_proxy(proxy_factory)
    url = tagged_origin.url("/tagged/one")
    assert fetch(proxy, url)[0] == 200
    status, fields, body = fetch(proxy, url)
    # A hit carries its Age, and never the fields the origin's Connection
    # line named.
    assert status == 200 and body == b"tagged one" and "age" in fields and "x-hop" not in fields
    time.sleep(2.2)  # max-age=1 has passed
    status, fields, body = fetch(proxy, url)
    gets = origin_gets(tagged_origin, "/tagged/one")
    assert len(gets) == 2 and 'if-none-match: "one"' in gets[1].lower()
    # The 304's fields replace the stored ones: its X-Answer and its
    # max-age=60, which keeps the object fresh from now on.
    assert status == 200 and body == b"tagged one"
    assert fields["x-answer"] == [str(len(tagged_origin.received()))]
    assert fetch(proxy, url)[1]["x-answer"] == fields["x-answer"]
    assert len(origin_gets(tagged_origin, "/tagged/one")) == 2
    proxy.wait_records(4)
    assert cache_codes(proxy, url) == ["TCP_MISS", "TCP_HIT", "TCP_REFRESH_HIT", "TCP_HIT"]


# A client's own validators against a fresh stored response: (name, the
# client's fields, expected status).
CLIENT_CONDITION_ROWS = [
    ("same tag", (("If-None-Match", '"two"'),), 304),
    ("weak tag", (("If-None-Match", 'W/"two"'),), 304),
    ("one of a list", (("If-None-Match", '"x", "two"'),), 304),
    ("other tag", (("If-None-Match", '"three"'),), 200),
    ("tag decides over the date", (("If-None-Match", '"three"'),
                                   ("If-Modified-Since", "Sun, 06 Nov 2094 08:49:37 GMT")), 200),
]


@pytest.mark.parametrize("name,condition,expected", CLIENT_CONDITION_ROWS, ids=[r[0] for r in CLIENT_CONDITION_ROWS])
def test_client_conditional_answered_from_a_fresh_object(proxy_factory, tagged_origin, name, condition, expected):
    proxy = start_proxy(proxy_factory)
    url = tagged_origin.url("/tagged/two")
    assert fetch(proxy, url)[0] == 200
    status, fields, body = fetch(proxy, url, condition)
    assert status == expected
    assert body == (b"" if expected == 304 else b"tagged two")
    assert fields["etag"] == ['"two"'] and fields["x-cache"][0].startswith("HIT")
    assert len(origin_gets(tagged_origin, "/tagged/two")) == 1


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE"])
def test_unsafe_method_invalidates_the_stored_response(proxy_factory, tagged_origin, method):
    proxy = start_proxy(proxy_factory)
    url = tagged_origin.url("/tagged/three")
    for _ in range(2):
        assert fetch(proxy, url)[0] == 200
    assert len(origin_gets(tagged_origin, "/tagged/three")) == 1
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                          "-x", f"http://127.0.0.1:{proxy.port}", "-X", method, "-d", "x", url],
                         capture_output=True, text=True, timeout=20).stdout
    assert out == "200"
    status, fields, body = fetch(proxy, url)
    assert status == 200 and body == b"tagged three" and fields["x-cache"][0].startswith("MISS")
    assert len(origin_gets(tagged_origin, "/tagged/three")) == 2
