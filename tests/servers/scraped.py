#!/usr/bin/python3
"""The status page as a monitoring host sees it: Prometheus scraping it
through nginx and evaluating the packaged alert rules.

    scraped.py --url URL --status URL --prometheus URL --target HOST:PORT
               --drives DIR --rules FILE --config FILE --docs FILE
               [--tally FILE]

Sends a known mix of requests to the program at URL (its nginx location;
the memo directory and the balance sheet lie under DIR, drive C: being
DIR/c), waits for a scrape of TARGET that began after the last answer, and
asks Prometheus' HTTP API (/api/v1/query) for zorvan_requests_total by
action and outcome, which must be the mix: the status requests themselves
are not counted. The page fetched at URL --status must say the same. Then
/api/v1/rules: every alert of the rules FILE loaded, evaluated and healthy
(not firing). Last, the Prometheus configuration the test wrote (--config)
must hold every YAML block of the operations page (--docs) as it is written
there, its sample target and installed rules path read as ours, so that the
recipes an operator copies are the ones tried here.

Each check is one line, "ok   [prometheus] ..." or "FAIL [prometheus] ...",
counted in the tally as tests/servers/carrier.py counts the rows.
"""

import argparse
import json
import os
import re
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import answers  # noqa: E402  (tests/support)
import carrier  # noqa: E402

SERVER = "prometheus"
WAIT = 30.0  # seconds for Prometheus to scrape and evaluate once more
# What the operations page names, and what this test has in its place.
DOCS_TARGET = "web1.example:80"
DOCS_RULES = "/usr/share/zorvanwebservermemo/prometheus/alerts.yml"
BALANCE_SHEET = "c/Zorvan/Zorvan.Net/Balancetes/2024/0010131BAL1.xml"
BALANCE_SHEET_TEXT = b'<?xml version="1.0" encoding="windows-1252"?>\n<balancete ano="2024" loja="001"/>\n'


class Checks:
    def __init__(self, tally):
        self.tally = tally
        self.failed = 0

    def check(self, what, have, want):
        if have == want:
            print("ok   [%s] %s" % (SERVER, what), flush=True)
            carrier.tally(self.tally, SERVER, 1, 0, {})
        else:
            print("FAIL [%s] %s: have %r, want %r" % (SERVER, what, have, want), flush=True)
            carrier.tally(self.tally, SERVER, 0, 1, {})
            self.failed += 1


# Straight to 127.0.0.1, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def fetch(url, form=None):
    """(status, body) of a GET, or of a POST of the form in Windows-1252."""
    data = None if form is None else urllib.parse.urlencode(form, encoding="cp1252").encode()
    try:
        with OPENER.open(url, data=data, timeout=30) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def send_mix(url, drives, checks):
    """The mix of requests, each answer checked; returns the counts it must
    leave on the status page, as "action/outcome"."""
    path = os.path.join(drives, BALANCE_SHEET)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(BALANCE_SHEET_TEXT)
    memos = {"11.111.111/0001-11": "Pago", "22.222.222/0001-22": "Boleto", "33.333.333/0001-33": "Pix"}
    saves = [(cnpj, {"path": "C:\\Memos", "cnpj": cnpj, "memo": text}) for cnpj, text in memos.items()]
    for cnpj, form in saves:
        checks.check("setmemo " + cnpj, fetch(url + "/setmemo", form), (200, answers.SAVED))
    reads = [*memos.items(), next(iter(memos.items()))]
    for cnpj, text in reads:
        checks.check("getmemo " + cnpj, fetch(url + "/getmemo", {"path": "C:\\Memos", "cnpj": cnpj}),
                     (200, text.encode() + b"\r\n"))
    # A memo never saved: its not-found answer is no failure.
    for cnpj in ("44.444.444/0001-44", "55.555.555/0001-55"):
        status, _ = fetch(url + "/getmemo", {"path": "C:\\Memos", "cnpj": cnpj})
        checks.check("getmemo of a memo never saved", status, 200)
    # A memo directory that is not there: the failure log has a line.
    status, body = fetch(url + "/setmemo", {"path": "C:\\Nada", "cnpj": "1", "memo": "x"})
    checks.check("setmemo into a directory that is not there", (status, body == answers.SAVED), (200, False))
    query = "ano=2024&loja=001&mes=01&dia=31&tagnome=BAL&tagnumero=1"
    checks.check("balancete", fetch(url + "/balancete?" + query),
                 (200, BALANCE_SHEET_TEXT.replace(b"\n", b"\r\n")))
    # A path that names no action: the program answers nothing, nginx 502.
    checks.check("a path that names no action", fetch(url + "/nada")[0], 502)
    return {"setmemo/ok": len(saves), "getmemo/ok": len(reads) + 2, "setmemo/failed": 1, "balancete/ok": 1,
            "none/ok": 1}


def query(prometheus, expr):
    """The vector Prometheus answers for EXPR now, as [(labels, value)]."""
    status, body = fetch(prometheus + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
    answer = json.loads(body)
    if status != 200 or answer.get("status") != "success":
        raise RuntimeError("query %s: %d %s" % (expr, status, body[:300]))
    return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]


def requests_total(prometheus, target):
    """zorvan_requests_total of TARGET from the first scrape that began after
    now, as {"action/outcome": count} of every series (zeros included)."""
    after = time.time()
    deadline = time.monotonic() + WAIT
    selector = 'zorvan_requests_total{job="zorvan",instance="%s"}' % target
    while True:
        scraped = query(prometheus, "min(timestamp(%s))" % selector)
        if scraped and scraped[0][1] > after:
            return {"%s/%s" % (m["action"], m["outcome"]): int(v) for m, v in query(prometheus, selector)}
        if time.monotonic() > deadline:
            raise RuntimeError("no scrape of %s in %.0f s (last: %s)" % (target, WAIT, scraped))
        time.sleep(0.2)


def alert_names(rules_file):
    with open(rules_file, encoding="utf-8") as f:
        return re.findall(r"^\s*- alert: (\S+)$", f.read(), re.M)


def rules_health(prometheus, rules_file):
    """{alert: health (lastError)} of the rules loaded from RULES_FILE, once
    each has been evaluated."""
    deadline = time.monotonic() + WAIT
    while True:
        status, body = fetch(prometheus + "/api/v1/rules")
        groups = json.loads(body)["data"]["groups"] if status == 200 else []
        rules = [r for g in groups if g["file"] == rules_file for r in g["rules"]]
        if rules and all(r["health"] != "unknown" for r in rules) or time.monotonic() > deadline:
            return {r["name"]: r["health"] + (" (%s)" % r["lastError"] if r.get("lastError") else "") for r in rules}
        time.sleep(0.2)


def docs_blocks(docs):
    with open(docs, encoding="utf-8") as f:
        return re.findall(r"^```yaml\n(.*?)^```$", f.read(), re.M | re.S)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("url", "status", "prometheus", "target", "drives", "rules", "config", "docs"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--tally")
    args = parser.parse_args()
    checks = Checks(args.tally)
    try:
        run(args, checks)
    except (OSError, ValueError, KeyError, RuntimeError) as error:
        # Counted, so that the stage fails: a refused connection, an answer
        # that is not Prometheus', no scrape in time.
        checks.check("Prometheus and nginx answer", "%s: %s" % (type(error).__name__, error), "answers")
    return 1 if checks.failed else 0


def run(args, checks):
    want = send_mix(args.url, args.drives, checks)
    have = requests_total(args.prometheus, args.target)
    print("[%s] zorvan_requests_total as Prometheus returned it: %s" % (
        SERVER, ", ".join("%s %d" % (k, v) for k, v in sorted(have.items()))), flush=True)
    checks.check("zorvan_requests_total by action and outcome is the mix",
                 {k: v for k, v in have.items() if v}, want)
    checks.check("up", [v for _, v in query(args.prometheus, 'up{job="zorvan",instance="%s"}' % args.target)],
                 [1.0])
    # The page itself, fetched once more: status requests are not counted.
    status, page = fetch(args.status)
    on_page = {"%s/%s" % (m[1], m[2]): int(m[3]) for m in re.finditer(
        r'^zorvan_requests_total\{action="(\w+)",outcome="(\w+)"\} (\d+)$', page.decode(), re.M)}
    checks.check("the status page says what Prometheus stored", (status, on_page), (200, have))

    names = alert_names(args.rules)
    health = rules_health(args.prometheus, args.rules)
    checks.check("the alert rules load and are healthy", health, {name: "ok" for name in names})

    with open(args.config, encoding="utf-8") as f:
        config = f.read()
    blocks = docs_blocks(args.docs)
    checks.check("the operations page has its two YAML recipes", sorted(b.split("\n")[0] for b in blocks),
                 ["rule_files:", "scrape_configs:"])
    for block in blocks:
        ours = block.replace(DOCS_TARGET, args.target).replace(DOCS_RULES, args.rules)
        checks.check("the recipe as written: " + block.splitlines()[0], ours in config, True)


if __name__ == "__main__":
    sys.exit(main())
