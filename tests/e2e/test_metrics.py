"""End to end: the shipped Grafana dashboard and Prometheus scrape job
against the real "/metrics" page: every metric the dashboard's queries use
is exported once the proxy has served a few requests (an admitted one, a
cache hit, a refusal by the URL filter), and the latency histogram is well
formed."""
import json
import math
import re

import pytest

from conftest import ROOT
from support.clients import fetch
from support.config import cache_config, config_with, url_filter
from support.interface import curl
from support.nginx import cache_nginx  # noqa: F401  (the nginx fixture)

DASHBOARD = ROOT / "packaging" / "quarvelin-grafana-dashboard.json"
SCRAPE = ROOT / "packaging" / "prometheus-quarvelin.yml"
HISTOGRAM = "quarvelin_request_duration_seconds"


def dashboard_queries():
    """Every PromQL expression of the dashboard's panels."""
    dashboard = json.loads(DASHBOARD.read_text())
    return [target["expr"] for panel in dashboard["panels"] for target in panel["targets"]]


def dashboard_metrics():
    return sorted({name for expr in dashboard_queries() for name in re.findall(r"\bquarvelin_\w+", expr)})


def test_dashboard_is_a_grafana_dashboard_on_a_prometheus_source():
    dashboard = json.loads(DASHBOARD.read_text())
    assert dashboard["title"] and dashboard["uid"] and dashboard["schemaVersion"] >= 36
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    assert variables["datasource"]["type"] == "datasource" and variables["datasource"]["query"] == "prometheus"
    ids = [panel["id"] for panel in dashboard["panels"]]
    assert len(ids) == len(set(ids))
    for panel in dashboard["panels"]:
        assert panel["type"] in ("timeseries", "stat") and set(panel["gridPos"]) == {"h", "w", "x", "y"}
        assert panel["datasource"]["uid"] == "${datasource}"
        refs = [t["refId"] for t in panel["targets"]]
        assert refs and len(refs) == len(set(refs)), panel["title"]
    for expr in dashboard_queries():
        assert expr.count("(") == expr.count(")"), expr
        # Counters and histogram series are only read as rates.
        if re.search(r"quarvelin_\w+_(total|bucket|sum|count)\b", expr):
            assert "rate(" in expr, expr
    titles = " ".join(panel["title"].lower() for panel in dashboard["panels"])
    for subject in ("requests", "refusals", "cache hit ratio", "bytes", "connections", "authentication",
                    "latency"):
        assert subject in titles
    assert any(f"histogram_quantile(0.99, sum by (le) (rate({HISTOGRAM}_bucket" in e for e in dashboard_queries())
    scrape = SCRAPE.read_text()
    assert "metrics_path: /metrics" in scrape and 'targets: ["quarvelin.invalid"]' in scrape


def parse_samples(body):
    """{(name, frozenset of label pairs): value}, checked by the strict
    parser of the Prometheus text format."""
    parser = pytest.importorskip("prometheus_client.parser")
    samples = {}
    for family in parser.text_string_to_metric_families(body):
        for s in family.samples:
            key = (s.name, frozenset(s.labels.items()))
            assert key not in samples, key
            samples[key] = s.value
    return samples


def test_every_metric_of_the_dashboard_is_exported(proxy_factory, nginx):
    config = config_with(0, {"url-filtering": url_filter(deny=[{"host": r"^blocked\.test$"}])},
                         base=cache_config())
    proxy = proxy_factory(config=config)
    url = nginx.file("/plain/m.bin", b"m" * 5000)
    for _ in range(2):  # a miss, then a hit
        assert fetch(proxy, url)[0] == 200
    fetch(proxy, "http://blocked.test/x")  # the URL filter's page

    status, fields, body = curl(proxy, "/metrics")
    assert status == 200 and fields["content-type"][0].startswith("text/plain; version=0.0.4")
    samples = parse_samples(body)
    names = {name for name, _ in samples}
    missing = [m for m in dashboard_metrics() if m not in names]
    assert not missing, missing

    value = {name: v for (name, labels), v in samples.items() if not labels}
    assert value["quarvelin_cache_hit_total"] == 1 and value["quarvelin_cache_miss_total"] == 1
    assert value["quarvelin_network_client_connections_total"] >= 3
    assert value["quarvelin_authentication_failures_total"] == 0
    refusals = {dict(labels)["name"]: v for (name, labels), v in samples.items() if name == "quarvelin_refusals_total"}
    assert refusals == {"url-filter": 1}

    # The histogram: cumulative buckets in ascending bounds, +Inf last and
    # equal to the count, every request so far counted once.
    buckets = sorted((float(dict(labels)["le"]), v) for (name, labels), v in samples.items()
                     if name == HISTOGRAM + "_bucket")
    assert len(buckets) >= 5 and buckets[-1][0] == math.inf
    counts = [v for _, v in buckets]
    assert counts == sorted(counts)
    assert counts[-1] == value[HISTOGRAM + "_count"]
    assert value[HISTOGRAM + "_count"] >= 3  # the three proxied requests
    assert 0 < value[HISTOGRAM + "_sum"] < 60 * value[HISTOGRAM + "_count"]
