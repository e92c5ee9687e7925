"""Configuration texts for the proxy under test: the shipped files with one
section replaced or a switch turned, and single entries built from the
shipped section file's templates."""
import re
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from conftest import ETC, ROOT


def pipeline_config():
    """The shipped configuration with every permission for loopback clients:
    these tests exercise transparent requests and URL commands, which the
    shipped access entry does not grant."""
    text = (ROOT / "etc" / "quarvelin.xml").read_text()
    return text.replace("<permissions>interface,proxy,connect</permissions>",
                        "<permissions>interface,proxy,transparent,transparent_host,connect,"
                        "bypass,url_commands</permissions>", 1)


UPLOAD_BUFFER = 64 * 1024  # maxubuffer of the shipped General entry


def connect_config():
    """The shipped configuration with CONNECT allowed to every port."""
    text = (ETC / "quarvelin.xml").read_text()
    assert "<cportrange>443</cportrange>" in text
    return text.replace("<cportrange>443</cportrange>", "<cportrange/>")


def short_timeouts(seconds=2):
    """The shipped configuration with short connect and read time-outs, so
    that a silent origin is given up on within seconds."""
    text = (ETC / "quarvelin.xml").read_text()
    old = "<ctimeout>30</ctimeout>\n            <timeout>60</timeout>"
    assert old in text
    return text.replace(old, f"<ctimeout>{seconds}</ctimeout>\n            <timeout>{seconds}</timeout>")


def entry_xml(section, subsection, **values):
    """One entry of `subsection` of `section`: every field of its template in
    the shipped section file, at its default unless given in `values`; an
    optional field is switched on only when given."""
    root = ET.parse(ETC / "section.xml").getroot()
    sec = root.find(section)
    template_name = sec.find(f"subsection/{subsection}/template").text
    fields = sorted(sec.find(f"template/{template_name}"), key=lambda f: int(f.get("n")))
    out = [f"<{subsection}>"]
    for f in fields:
        given = f.tag in values
        text = str(values[f.tag]) if given else (f.findtext("value") or "")
        active = ""
        if (f.findtext("optional") or "").lower() == "true":
            active = f' active="{"true" if given else "false"}"'
        out.append(f"<{f.tag}{active}>{escape(text)}</{f.tag}>")
    out.append(f"</{subsection}>")
    return "".join(out)


def config_with(port, sections, base=None):
    """The shipped configuration (or the configuration text `base`),
    listening on `port`, with the given section elements (name -> inner
    XML) replaced."""
    text = (ETC / "quarvelin.xml").read_text() if base is None else base
    text = re.sub(r"<port>\d+</port>", f"<port>{port}</port>", text, count=1)
    # The URL commands these tests use need the access permission for them.
    text = text.replace("<permissions>interface,proxy,connect</permissions>",
                        "<permissions>interface,proxy,connect,url_commands</permissions>", 1)
    for name, body in sections.items():
        # Top-level section elements only: field elements share some names.
        pattern = re.compile(rf"^    <{name}>.*?^    </{name}>|^    <{name}/>", re.S | re.M)
        assert pattern.search(text), f"no {name} section in the shipped configuration"
        text = pattern.sub(lambda _m: f"    <{name}>{body}</{name}>", text, count=1)
    return text


def url_filter(enabled=True, allow_first=False, template="", allow=(), deny=()):
    body = (f"<enabled>{str(enabled).lower()}</enabled>"
            f"<allow_first>{str(allow_first).lower()}</allow_first><template>{template}</template>")
    body += "".join(entry_xml("url-filtering", "allow", **a) for a in allow)
    body += "".join(entry_xml("url-filtering", "deny", **d) for d in deny)
    return body


ACCESS_PERMISSIONS = "interface,proxy,connect,url_commands"


def access_entry(client_ips="127.0.0.1", authenticate=True, username="", password="",
                 perms=ACCESS_PERMISSIONS):
    """The inner XML of one access entry."""
    return (f"<enabled>true</enabled><comment/><log>false</log><groups/><interfaces/>"
            f"<client_ips>{client_ips}</client_ips>"
            f"<authenticate>{str(authenticate).lower()}</authenticate>"
            f"<username>{username}</username><password>{password}</password>"
            f"<permissions>{perms}</permissions><bypass/><interface_username/>"
            f"<interface_password/><add_profiles/>")


def cache_config(memory="64M", free_extra="8M", stores=(), clean_interval=0, max_object="16M"):
    """The shipped configuration with the cache turned on (its one switch),
    sized as given, with disk stores given as (directory, size_limit)."""
    text = (ETC / "quarvelin.xml").read_text()
    start = text.index("<cache>")
    end = text.index("\n    </cache>", start)  # the section's end, not a rule's field
    section = text[start:end]
    assert "<enabled>false</enabled>" in section
    section = section.replace("<enabled>false</enabled>", "<enabled>true</enabled>", 1)
    section = section.replace("<memory_cache_size>64M</memory_cache_size>",
                              f"<memory_cache_size>{memory}</memory_cache_size>")
    section = section.replace("<memory_free_extra>8M</memory_free_extra>",
                              f"<memory_free_extra>{free_extra}</memory_free_extra>")
    section = section.replace("<max_object_size>16M</max_object_size>",
                              f"<max_object_size>{max_object}</max_object_size>")
    section = section.replace("<clean_interval>0</clean_interval>",
                              f"<clean_interval>{clean_interval}</clean_interval>")
    for directory, limit in stores:
        section += (f"<store><enabled>true</enabled><comment/><profiles/><directory>{directory}</directory>"
                    f"<size_limit>{limit}</size_limit><free_extra>0</free_extra><checksum>true</checksum></store>")
    return text[:start] + section + text[end:]

# The prefetch rules of a page's images, stylesheets and scripts.


RULES = [("img", "src"), ("link", "href"), ("script", "src")]


def prefetch_config(queue_size=100, host_limit=0, rules=RULES, deny=(), max_depth=0, workers=2, max_size=0):
    text = cache_config().replace("<permissions>interface,proxy,connect</permissions>",
                                  "<permissions>interface,proxy,connect,url_commands</permissions>", 1)
    body = (f"<enabled>true</enabled><worker_count>{workers}</worker_count>"
            f"<queue_size>{queue_size}</queue_size><host_limit>{host_limit}</host_limit>")
    body += "".join(entry_xml("prefetch", "rule", tag=t, attribute=a, max_depth=max_depth,
                                  max_size=max_size)
                    for t, a in rules)
    text = re.sub(r"^    <prefetch>.*?^    </prefetch>", f"    <prefetch>{body}</prefetch>", text,
                  count=1, flags=re.S | re.M)
    if deny:
        text = re.sub(r"^    <url-filtering>.*?^    </url-filtering>",
                      "    <url-filtering>" + url_filter(deny=[{"file": d} for d in deny]) +
                      "</url-filtering>", text, count=1, flags=re.S | re.M)
    return text

# The forward section's peer types by number.


TYPES = {0: "http", 1: "socks4", 2: "socks5", 3: "connect"}


def forward_section(*rules, enabled=True, carp=False, modulus=0):
    body = (f"<enabled>{str(enabled).lower()}</enabled><carp>{str(carp).lower()}</carp>"
            f"<carp_modulus>{modulus}</carp_modulus>")
    return body + "".join(entry_xml("forward", "peer", **rule) for rule in rules)


def peer_rule(port, kind=0, host="127.0.0.1", **extra):
    rule = dict(host=host, port=port, type=TYPES[kind], icp="none", protocol_mask="http,ftp,connect")
    rule.update(extra)
    return rule


def carp_score(url, name, modulus=0):
    """The CARP 1.0 member score, computed here from the published formula."""
    def rotr(x, n):
        return ((x >> n) | (x << (32 - n))) & 0xFFFFFFFF

    def text_hash(text):
        h = 0
        for b in text.encode():
            c = b - 256 if b > 127 else b
            h = (h + rotr(h, 13) + c) & 0xFFFFFFFF
        return h

    url_hash = text_hash(url)
    name_hash = rotr((text_hash(name) * 0x62531966) & 0xFFFFFFFF, 11) if name else 0
    score = rotr(((url_hash ^ name_hash) * 0x62531966) & 0xFFFFFFFF, 11)
    return score % modulus if modulus else score


def write_lists(root, categories):
    """categories: name -> (domains lines, urls lines); None leaves a file out."""
    for name, (domains, urls) in categories.items():
        d = root / name
        d.mkdir(parents=True, exist_ok=True)
        if domains is not None:
            (d / "domains").write_text("".join(line + "\n" for line in domains))
        if urls is not None:
            (d / "urls").write_text("".join(line + "\n" for line in urls))
    return root


def urlbl(directory, mode="deny_first", template="", allow=(), deny=(), max_file_lines=None):
    body = (f"<enabled>true</enabled><mode>{mode}</mode>"
            f"<directory>{directory}</directory><template>{template}</template>")
    if max_file_lines is not None:
        body += f"<max_file_lines>{max_file_lines}</max_file_lines>"
    body += "".join(entry_xml("urlblacklist", "allow", **a) for a in allow)
    body += "".join(entry_xml("urlblacklist", "deny", **d) for d in deny)
    return body
