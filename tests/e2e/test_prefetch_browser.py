"""End to end in a real browser: headless Chromium loads a page through the
proxy after the proxy has prefetched what the page links, and its requests
for the image, style sheet and script are cache hits; the cache page lists
and deletes the objects from the browser."""
import pytest

from conftest import wait_until

pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from support.browser import BASE
from support.browser import browser_for  # noqa: F401  (a fixture)
from support.clients import fetch
from support.nginx import serve_page
from support.nginx import cache_nginx  # noqa: F401  (the nginx fixture)
from support.proxy import cache_codes, prefetch_proxy as start


def test_browser_gets_prefetched_subresources_as_hits(proxy_factory, nginx, browser_for):  # noqa: F811
    proxy = start(proxy_factory)
    paths = ["/plain/pic.png", "/plain/look.css", "/plain/run.js"]
    nginx.file(paths[0], bytes.fromhex("89504e470d0a1a0a") + b"\0" * 100)
    nginx.file(paths[1], b"body { color: #123; }")
    nginx.file(paths[2], b"document.title = 'ran';")
    page = serve_page(nginx, '<link rel="stylesheet" href="look.css"><script src="run.js"></script>'
                             '<img src="pic.png">', "browser.html")
    # A first reader of the page (another user, say) makes the proxy fetch
    # what it links.
    assert fetch(proxy, page)[0] == 200
    assert wait_until(lambda: all(len(nginx.hits(p)) == 1 for p in paths), 10), nginx.log()
    urls = [f"http://127.0.0.1:{nginx.port}{p}" for p in paths]

    driver = browser_for(proxy)
    driver.get(page)
    assert wait_until(lambda: driver.title == "ran", 10)
    assert wait_until(lambda: all(cache_codes(proxy, u) for u in urls), 10)
    for url in urls:
        assert "TCP_HIT" in cache_codes(proxy, url), (url, cache_codes(proxy, url))
    assert all(len(nginx.hits(p)) == 1 for p in paths)

    # The cache page lists them; ticking "Delete matches" removes them.
    driver.get(BASE + "cache")
    driver.find_element(By.NAME, "pattern").send_keys("plain/(pic|look|run)")
    driver.find_element(By.NAME, "allsizes").click()
    driver.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
    assert wait_until(lambda: "listed 3 files" in driver.page_source, 10)
    driver.find_element(By.NAME, "allsizes").click() if not driver.find_element(By.NAME, "allsizes").is_selected() \
        else None
    driver.find_element(By.NAME, "delete").click()
    driver.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
    assert wait_until(lambda: "listed 0 files" in driver.page_source, 10)
    driver.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
    assert wait_until(lambda: "listed 0 files" in driver.page_source and "run.js" not in driver.page_source, 10)
