"""Listeners opened from the network section and the -L option."""
import socket

from conftest import free_port


def listen_entry(port):
    return (f"<listen><enabled>true</enabled><comment/><port>{port}</port>"
            f"<address>127.0.0.1</address></listen>")


def network_config(ports):
    entries = "".join(listen_entry(p) for p in ports)
    return f'<?xml version="1.0"?>\n<quarvelin><network>{entries}</network></quarvelin>\n'


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def test_twenty_listeners_then_the_next_fails(proxy_factory):
    # -L takes the first of the 20 entries; the 20th configured listener is
    # the 21st overall and must fail.
    ports = []
    while len(ports) < 20:
        p = free_port()
        if p not in ports:
            ports.append(p)
    proxy = proxy_factory(config=network_config(ports))
    for port in ports[:19]:
        assert proxy.wait_for_log(f"listening on 127.0.0.1:{port}")
        assert accepts(port)
    assert proxy.wait_for_log(f"failed to bind to 127.0.0.1:{ports[19]}")
    assert not accepts(ports[19])
    assert proxy.stop() == 0


def test_accepted_client_is_logged_on_close(proxy_factory):
    proxy = proxy_factory("-d", "2")
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=2):
        pass
    # A client that sends nothing still ends one (timed-out) request.
    assert proxy.wait_for_log("127.0.0.1 disconnected after making 1 requests")
    assert proxy.stop() == 0
