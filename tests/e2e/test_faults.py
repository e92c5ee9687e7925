"""End to end: faults of the request path that only show from outside. Long
keep-alive downloads."""
import subprocess

from test_exchange import nginx  # noqa: F401 (nginx is a fixture)
from test_pipeline import DEBUG_AND_ALL, PipelineProxy, pipeline_config


def start(proxy_factory, config):
    return PipelineProxy(proxy_factory("-d", str(DEBUG_AND_ALL), config=config))


# ---------------------------------------------------------------- download allowance

GIB = 1 << 30


def test_unlimited_allowance_survives_gigabytes_on_one_connection(proxy_factory, nginx):  # noqa: F811
    # Without a limit the allowance is unlimited for every request. Two
    # answers of 2 GiB on one client connection add up to more than the
    # 4 GiB - 1 an allowance can count, so the second one shows whether any
    # byte is taken from an unlimited allowance or carried over.
    port, www = nginx
    for name in ("a", "b"):
        subprocess.run(["truncate", "-s", str(2 * GIB), str(www / name)], check=True)
    proxy = start(proxy_factory, pipeline_config())
    urls = [f"http://127.0.0.1:{port}/a", f"http://127.0.0.1:{port}/b"]
    done = subprocess.run(["curl", "-s", "--max-time", "100", "-x", f"http://127.0.0.1:{proxy.port}",
                           "-w", "%{http_code} %{size_download} %{num_connects}\n",
                           urls[0], "-o", "/dev/null", urls[1], "-o", "/dev/null"],
                          capture_output=True, text=True, timeout=120)
    lines = done.stdout.split()
    assert lines == ["200", str(2 * GIB), "1", "200", str(2 * GIB), "0"], done.stdout
    assert "transfer failed" not in proxy.native_text()
