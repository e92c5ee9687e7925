"""End to end in a real browser: headless Chromium with our inspection
authority in its NSS store loads an HTTPS page with images through an
inspecting proxy without a certificate warning, and shows the block page
for an HTTPS URL the URL filter denies."""
import pytest

from conftest import wait_until

pytest.importorskip("selenium.webdriver")
from support.browser import browser_for  # noqa: F401,E402  (a fixture)
from support.proxy import access_fields  # noqa: E402
from support.tls import PAGE_TITLE, https_proxy, nss_home  # noqa: E402
from support.tls import pki, site  # noqa: F401,E402  (fixtures)


def test_chromium_trusting_our_authority_loads_pages_and_sees_the_block_page(proxy_factory, pki, site, tmp_path,
                                                                              browser_for):
    proxy = https_proxy(proxy_factory, pki)
    driver = browser_for(proxy, home=nss_home(tmp_path / "home", pki.inspect.cert))
    driver.get(site.url("/index.html"))
    # A certificate warning would be an interstitial page with its own title.
    assert wait_until(lambda: driver.title == PAGE_TITLE, 20), (driver.title, driver.page_source[:500])
    script = "return Array.from(document.images).map(i => i.complete ? i.naturalWidth : -1)"
    assert wait_until(lambda: driver.execute_script(script) == [16, 7], 20), driver.execute_script(script)
    driver.get(site.url("/blocked/page.html"))
    assert wait_until(lambda: driver.title == "Page Blocked", 20), (driver.title, driver.page_source[:500])
    assert "is blocked" in driver.page_source
    urls = [access_fields(r)["url"] for r in proxy.access_lines()]
    assert site.url("/one.png") in urls and site.url("/img/two.png") in urls, urls
