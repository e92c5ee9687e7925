"""Real directory and Kerberos peers for the authentication tests: an
OpenLDAP slapd and an MIT KDC, each with its configuration and database in
a temporary directory, on a loopback port from bind(0), stopped by PID."""
import base64
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from conftest import free_port, wait_until
from support.config import entry_xml

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # pragma: no cover
    AESGCM = None

SUFFIX = "dc=example,dc=test"
ADMIN_DN = f"cn=admin,{SUFFIX}"
READER_DN = f"cn=reader,{SUFFIX}"
READER_PASSWORD = "readerpw"
USERS = {"alice": "alicepw", "bob": "bobpw", "carol": "carolpw"}


def user_dn(name):
    return f"uid={name},ou=people,{SUFFIX}"


class Slapd:
    """slapd with users alice, bob and carol, the bind account cn=reader,
    the groupOfNames cn=staff (alice) and the posixGroup cn=ops (carol).
    Anonymous clients may only bind; the bind account reads everything.
    `acl` replaces those access rules."""

    ACL = ("access to attrs=userPassword by anonymous auth by self read by * none\n"
           "access to * by users read by anonymous auth\n")

    def __init__(self, tmp, acl=ACL, tls=None):
        if not shutil.which("slapd") and not os.path.exists("/usr/sbin/slapd"):
            raise RuntimeError("slapd is not installed (scripts/install-deps.sh)")
        self.dir = pathlib.Path(tmp) / "slapd"
        (self.dir / "db").mkdir(parents=True)
        self.port = free_port()
        # With `tls` (certificate, key) it also serves ldaps on tls_port and
        # StartTLS on port.
        self.tls_port = free_port() if tls else None
        tls_lines = f"TLSCertificateFile {tls[0]}\nTLSCertificateKeyFile {tls[1]}\n" if tls else ""
        self.pidfile = self.dir / "slapd.pid"
        (self.dir / "slapd.conf").write_text(f"""
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {self.pidfile}
{tls_lines}database mdb
suffix "{SUFFIX}"
rootdn "{ADMIN_DN}"
rootpw adminpw
directory {self.dir / 'db'}
{acl}""")
        self.start()
        self.ldif(self._data())

    def _data(self):
        out = [f"dn: {SUFFIX}\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n",
               f"dn: ou=people,{SUFFIX}\nobjectClass: organizationalUnit\nou: people\n",
               f"dn: ou=groups,{SUFFIX}\nobjectClass: organizationalUnit\nou: groups\n",
               f"dn: {READER_DN}\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
               f"cn: reader\nuserPassword: {READER_PASSWORD}\n"]
        for name, password in USERS.items():
            out.append(f"dn: {user_dn(name)}\nobjectClass: inetOrgPerson\nuid: {name}\ncn: {name}\n"
                       f"sn: {name}\nuserPassword: {password}\n")
        out.append(f"dn: cn=staff,ou=groups,{SUFFIX}\nobjectClass: groupOfNames\ncn: staff\n"
                   f"member: {user_dn('alice')}\n")
        out.append(f"dn: cn=ops,ou=groups,{SUFFIX}\nobjectClass: posixGroup\ncn: ops\n"
                   f"gidNumber: 500\nmemberUid: carol\n")
        return "\n".join(out)

    def start(self):
        # The plain port on ::1 too, for servers written as an IPv6 literal.
        urls = f"ldap://127.0.0.1:{self.port}/ ldap://[::1]:{self.port}/"
        if self.tls_port:
            urls += f" ldaps://127.0.0.1:{self.tls_port}/"
        subprocess.run(["slapd", "-f", str(self.dir / "slapd.conf"), "-h", urls, "-u", "root"],
                       check=True, timeout=30)
        assert wait_until(lambda: self.pidfile.exists() and self.whoami(ADMIN_DN, "adminpw"), 15), \
            "slapd did not start"

    def stop(self):
        if not self.pidfile.exists():
            return
        pid = int(self.pidfile.read_text().split()[0])
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 15)

    def ldif(self, text, modify=False):
        cmd = ["ldapmodify" if modify else "ldapadd", "-x", "-H", f"ldap://127.0.0.1:{self.port}",
               "-D", ADMIN_DN, "-w", "adminpw"]
        subprocess.run(cmd, input=text.encode(), check=True, capture_output=True, timeout=30)

    def whoami(self, dn, password):
        r = subprocess.run(["ldapwhoami", "-x", "-H", f"ldap://127.0.0.1:{self.port}", "-D", dn,
                            "-w", password], capture_output=True, timeout=10)
        return r.returncode == 0

REALM = "EXAMPLE.TEST"
SERVICE = f"HTTP/localhost@{REALM}"


class Kdc:
    """An MIT KDC for the realm EXAMPLE.TEST with the user alice (password
    "alicepw") and the service principal HTTP/localhost in `keytab`.
    `env` holds the variables every Kerberos program of the test (the proxy
    included) needs."""

    def __init__(self, tmp):
        if not shutil.which("krb5kdc") and not os.path.exists("/usr/sbin/krb5kdc"):
            raise RuntimeError("krb5kdc is not installed (scripts/install-deps.sh)")
        self.dir = pathlib.Path(tmp) / "kdc"
        self.dir.mkdir(parents=True)
        self.port = free_port()
        self.keytab = self.dir / "http.keytab"
        self.env = {"KRB5_CONFIG": str(self.dir / "krb5.conf"),
                    "KRB5_KDC_PROFILE": str(self.dir / "kdc.conf"),
                    "KRB5CCNAME": f"FILE:{self.dir / 'cc'}",
                    "KRB5_KTNAME": f"FILE:{self.keytab}"}
        (self.dir / "krb5.conf").write_text(f"""[libdefaults]
 default_realm = {REALM}
 dns_lookup_kdc = false
 dns_lookup_realm = false
 rdns = false
 dns_canonicalize_hostname = false
[realms]
 {REALM} = {{
  kdc = 127.0.0.1:{self.port}
 }}
[domain_realm]
 localhost = {REALM}
""")
        (self.dir / "kdc.conf").write_text(f"""[kdcdefaults]
 kdc_ports = {self.port}
 kdc_tcp_ports = {self.port}
[realms]
 {REALM} = {{
  database_name = {self.dir / 'principal'}
  key_stash_file = {self.dir / 'stash'}
  acl_file = {self.dir / 'kadm5.acl'}
 }}
[logging]
 kdc = FILE:{self.dir / 'kdc.log'}
""")
        self.run("kdb5_util", "create", "-s", "-r", REALM, "-P", "masterpw")
        self.admin("addprinc -pw alicepw alice")
        self.admin("addprinc -randkey HTTP/localhost")
        self.admin(f"ktadd -k {self.keytab} HTTP/localhost")
        self.pidfile = self.dir / "kdc.pid"
        self.proc = subprocess.Popen(["krb5kdc", "-n", "-P", str(self.pidfile)], env=self.environ(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: self.kinit("alice", "alicepw"), 15), "the KDC did not answer"
        self.kdestroy()

    def environ(self):
        return {**os.environ, **self.env}

    def run(self, *cmd, input=None, check=True):
        return subprocess.run(cmd, env=self.environ(), input=input, capture_output=True,
                              timeout=30, check=check)

    def admin(self, query):
        self.run("kadmin.local", "-q", query)

    def kinit(self, user, password, *options):
        return self.run("kinit", *options, user, input=(password + "\n").encode(),
                        check=False).returncode == 0

    def kdestroy(self):
        self.run("kdestroy", check=False)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


# ---------------------------------------------------------------- LDAP fixtures


@pytest.fixture
def slapd(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("slapd runs as root here")
    server = Slapd(tmp_path)
    yield server
    server.stop()


@pytest.fixture
def key_file(tmp_path):
    if AESGCM is None:
        pytest.skip("python3-cryptography is not installed")
    key = os.urandom(32)
    path = tmp_path / "ldap.key"
    path.write_text(key.hex() + "\n")
    os.chmod(path, 0o600)
    return key, path


def encrypt(key, password):
    """The bind password's text form: "gcm:" + Base64(nonce, cipher text, tag)."""
    nonce = os.urandom(12)
    return "gcm:" + base64.b64encode(nonce + AESGCM(key).encrypt(nonce, password.encode(), None)).decode()


def ldap_body(slapd, key_file, bind_password=READER_PASSWORD, ca_file="", **fields):
    key, path = key_file
    values = dict(server="127.0.0.1", port=slapd.port, base_dn=SUFFIX, domain="example.test",
                  bind_dn=READER_DN, bind_password=encrypt(key, bind_password),
                  login_attributes="uid", group_attributes="member,memberUid",
                  group_filter="(|(objectClass=groupOfNames)(objectClass=posixGroup))",
                  user_filter="&(objectClass=inetOrgPerson)")
    values.update(fields)
    return (f"<enabled>true</enabled><key_file>{path}</key_file><ca_file>{ca_file}</ca_file>"
            + entry_xml("ldap", "directory", **values))
