"""The web interface of the proxy under test, reached through the proxy on
its interface host: requests by curl, form posts from its own pages, and
the configuration with an interface login."""
import re
import subprocess
import urllib.parse

from conftest import ROOT
from support.clients import curl_response

HOST = "http://quarvelin.invalid"

USER, PASSWORD = "admin", "s3cret&pw"

MENU_PAGES = ["connections", "stats", "dnscache", "headers", "cache", "pool", "prefetch", "urlbl",
              "config", "log", "save", "load", "ldap", "password", "sitecat"]


def config_text(login=False, permissions="interface,proxy,connect"):
    text = (ROOT / "etc" / "quarvelin.xml").read_text()
    access = re.search(r"^    <access>.*?^    </access>", text, flags=re.S | re.M).group(0)
    new = access.replace("<permissions>interface,proxy,connect</permissions>",
                         f"<permissions>{permissions}</permissions>")
    if login:
        new = (new.replace("<interface_username/>", f"<interface_username>{USER}</interface_username>")
                  .replace("<interface_password/>",
                           f"<interface_password>{PASSWORD.replace('&', '&amp;')}</interface_password>"))
    return text.replace(access, new)


def curl(proxy, path, data=None, referer=None, cookie=None, user=None, host=HOST, headers=None, direct=False,
         source=None):
    """One request through the proxy; data (a dict or text) makes it a POST;
    headers adds lines ({name: value}); direct sends it as a path-only
    request to the proxy's own address (http://127.0.0.1:port/quarvelin.invalid/...);
    source is the client's address.
    Returns (status, {lower-case name: [values]}, body text)."""
    cmd = ["curl", "-g", "-s", "-o", "-", "-D", "-", "--max-time", "10"]
    if direct:
        cmd += ["--noproxy", "*", f"http://127.0.0.1:{proxy.port}/quarvelin.invalid{path}"]
    else:
        cmd += ["--noproxy", "", "--proxy", f"http://127.0.0.1:{proxy.port}", host + path]
    if source:
        cmd += ["--interface", source]
    for name, value in (headers or {}).items():
        cmd += ["-H", f"{name}: {value}"]
    if data is not None:
        body = data if isinstance(data, str) else urllib.parse.urlencode(data)
        cmd += ["--data-binary", body]
    if referer:
        cmd += ["-e", referer]
    if cookie:
        cmd += ["-H", f"Cookie: {cookie}"]
    if user:
        cmd += ["-u", user]
    out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    status, fields, body = curl_response(out)
    return status, fields, body.decode(errors="replace")


def post(proxy, page, data, **kw):
    """A form POST from the interface's own page."""
    return curl(proxy, "/" + page, data=data, referer=f"{HOST}/{page}", **kw)


def profile_comments(proxy, cookie=None):
    _, _, body = post(proxy, "config", {"section": "profiles"}, cookie=cookie)
    return re.findall(r"<td width=\"20%\">Comment</td><td>(.*?)</td>", body)


def add_profile(proxy, comment, cookie=None, referer=None, method_post=True):
    data = {"section": "profiles", "subsection": "rule", "action": "add", "F0": "true", "F1": comment}
    if not method_post:
        return curl(proxy, "/config?" + urllib.parse.urlencode(data), referer=f"{HOST}/config", cookie=cookie)
    return curl(proxy, "/config", data=data, referer=referer or f"{HOST}/config", cookie=cookie)
