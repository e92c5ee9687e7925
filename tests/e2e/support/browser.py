"""Headless Chromium driven by Selenium (chromedriver from Debian), with
every request, loopback included, sent through the proxy under test."""
import os
import shutil

import pytest

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
BASE = "http://quarvelin.invalid/"


@pytest.fixture
def browser_for(tmp_path):
    """browser_for(proxy, home=None) starts a headless Chromium whose every
    request, loopback included, goes through the proxy; `home` is the home
    directory it runs with (its NSS store holds the authorities it trusts
    beyond the system's)."""
    if not CHROMIUM or not DRIVER:
        pytest.skip("chromium and chromium-driver are not installed (scripts/install-deps.sh)")
    drivers = []

    def start(proxy, home=None):
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
                    "--no-first-run", "--disable-background-networking", "--disable-sync",
                    "--disable-component-update", f"--proxy-server=127.0.0.1:{proxy.port}",
                    "--proxy-bypass-list=<-loopback>", f"--user-data-dir={tmp_path / 'chromium'}"):
            opts.add_argument(arg)
        env = dict(os.environ, HOME=str(home)) if home else None
        driver = webdriver.Chrome(service=Service(DRIVER, env=env), options=opts)
        driver.set_page_load_timeout(20)
        drivers.append(driver)
        return driver

    yield start
    for driver in drivers:
        driver.quit()
