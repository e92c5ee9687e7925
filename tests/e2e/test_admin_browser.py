"""End to end in a real browser: headless Chromium (driven by Selenium and
chromedriver from Debian) uses the proxy and works the web interface as a
person would: logs in, walks every menu page, edits a field, saves to a
file, loses its cookie, and is the target of a cross-site form.

Screenshots of the main pages are left in build/artefacts/admin/ (not part
of the repository)."""
import http.server
import pathlib
import threading

import pytest

from conftest import ROOT, wait_until

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402
from support.browser import BASE
from support.browser import browser_for  # noqa: F401  (a fixture)
from support.interface import MENU_PAGES, PASSWORD, USER, config_text, profile_comments

ARTEFACTS = ROOT / "build" / "artefacts" / "admin"


def page_left(element):
    """Wait condition: `element` no longer belongs to the page shown. Besides
    the stale-element answer, chromedriver may report a node that was
    detached while the next page loads as an "unhandled inspector error";
    both mean the navigation happened."""
    def left(_driver):
        try:
            element.is_enabled()
            return False
        except WebDriverException:
            return True
    return left


def shot(driver, name):
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(ARTEFACTS / f"{name}.png"))


def submit(driver, form):
    """Submits the form and waits until the answer replaced the page."""
    form.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
    WebDriverWait(driver, 10).until(page_left(form))


def log_in(driver, password):
    driver.find_element(By.NAME, "username").send_keys(USER)
    driver.find_element(By.NAME, "password").send_keys(password)
    submit(driver, driver.find_element(By.TAG_NAME, "form"))


def show_section(driver, name):
    driver.get(BASE + "config")
    select = driver.find_element(By.CSS_SELECTOR, "select[name=section]")
    Select(select).select_by_value(name)
    submit(driver, select.find_element(By.XPATH, "./ancestor::form"))


def test_browser_logs_in_edits_saves_and_walks_the_menu(proxy_factory, browser_for, tmp_path):
    proxy = proxy_factory(config=config_text(login=True))
    driver = browser_for(proxy)

    driver.get(BASE + "config")
    assert "Web interface login" in driver.page_source
    shot(driver, "login")
    log_in(driver, "wrong password")
    assert "Web interface login" in driver.page_source
    assert "Top Menu" not in driver.page_source
    log_in(driver, PASSWORD)
    assert "Select a Section to Configure" in driver.page_source
    cookie = driver.get_cookie("login")
    assert cookie and cookie["httpOnly"] and cookie.get("sameSite") == "Strict"

    # Every page of the menu, reached by its link.
    for page in MENU_PAGES:
        driver.get(BASE + "stats")
        link = driver.find_element(By.CSS_SELECTOR, f"table.menu a[href='{page}']")
        link.click()
        WebDriverWait(driver, 10).until(page_left(link))
        assert driver.current_url == BASE + page
        assert "Top Menu" in driver.page_source, page
        assert "Web interface login" not in driver.page_source, page
    driver.get(BASE + "stats")
    shot(driver, "statistics")

    # Edit the comment of the access entry through its dialog.
    show_section(driver, "access")
    assert "access section" in driver.page_source
    shot(driver, "section-list")
    link = driver.find_element(By.LINK_TEXT, "Edit")
    link.click()
    WebDriverWait(driver, 10).until(page_left(link))
    shot(driver, "edit-dialog")
    comment = driver.find_element(By.NAME, "F1")
    comment.clear()
    comment.send_keys("Edited <b>in</b> the browser")
    submit(driver, comment.find_element(By.XPATH, "./ancestor::form"))
    assert "Edited &lt;b&gt;in&lt;/b&gt; the browser" in driver.page_source
    assert all(b.text != "in" for b in driver.find_elements(By.TAG_NAME, "b"))

    # Add an entry of a subsection through the Add dialog.
    show_section(driver, "profiles")
    link = driver.find_element(By.LINK_TEXT, "Add")
    link.click()
    WebDriverWait(driver, 10).until(page_left(link))
    driver.find_element(By.CSS_SELECTOR, "input[name=F0][value=true]").click()
    driver.find_element(By.NAME, "F1").send_keys("added in the browser")
    submit(driver, driver.find_element(By.NAME, "F1").find_element(By.XPATH, "./ancestor::form"))
    assert "added in the browser" in driver.page_source

    # Save to a file; the file holds both changes.
    saved = tmp_path / "browser-saved.xml"
    driver.get(BASE + "save")
    name = driver.find_element(By.NAME, "filename")
    name.clear()
    name.send_keys(str(saved))
    submit(driver, name.find_element(By.XPATH, "./ancestor::form"))
    assert "File saved" in driver.page_source
    text = saved.read_text()
    assert "<comment>Edited &lt;b&gt;in&lt;/b&gt; the browser</comment>" in text
    assert "<comment>added in the browser</comment>" in text

    # Once the cookie has expired the form comes back.
    driver.delete_cookie("login")
    driver.add_cookie({"name": "login", "value": cookie["value"], "path": "/", "expiry": 1000000000})
    driver.get(BASE + "stats")
    assert "Web interface login" in driver.page_source


class _EvilSite(http.server.BaseHTTPRequestHandler):
    """A page of another site whose form posts to the interface at once."""

    def do_GET(self):
        page = ("<html><body><form id=f method=POST action='http://quarvelin.invalid/config'>"
                "<input name=section value=profiles><input name=subsection value=rule>"
                "<input name=action value=add><input name=F0 value=true>"
                "<input name=F1 value=cross-site-entry></form>"
                "<script>document.getElementById('f').submit()</script></body></html>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("login,site", [(False, "127.0.0.1"), (True, "127.0.0.1"), (False, "localhost")],
                         ids=["no-login", "logged-in", "proxy-host-name"])
def test_cross_site_form_post_changes_nothing(proxy_factory, browser_for, login, site):
    """A page of another site posts a form to the interface at once. The
    "localhost" site shares its host name with the proxy (the shipped
    configuration's host name), at another port: still another origin."""
    proxy = proxy_factory(config=config_text(login=login))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _EvilSite)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        driver = browser_for(proxy)
        if login:
            driver.get(BASE + "config")
            log_in(driver, PASSWORD)
            assert "Top Menu" in driver.page_source
        driver.get(f"http://{site}:{server.server_address[1]}/")
        assert wait_until(lambda: "quarvelin.invalid" in driver.current_url, timeout=10)
        assert proxy.wait_for_log(f"web interface request from invalid origin (http://{site}:")
        cookie = None
        if login:
            cookie = "login=" + driver.get_cookie("login")["value"]
        assert "cross-site-entry" not in profile_comments(proxy, cookie)
    finally:
        server.shutdown()
