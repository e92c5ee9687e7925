"""The end-to-end tests' own library: configuration texts (config), the
proxy under test and its logs (proxy), its clients (clients), its web
interface (interface), nginx as origin (nginx), a browser (browser), clamd
(clamd) and TLS authorities, origins and hellos (tls).
The loopback origin, hostile peers, directory peers and dnsmasq keep their
modules beside the tests. Test files import from here and from those
modules, never from one another."""
