"""Clients that save and read a few memos over HTTP and record every
operation: one JSON object a line, with the client, the memo, what was done,
when it began and ended (seconds on the machine's monotonic clock, the same
in every process) and how it ended.

    workload.py run URL HISTORY --run NAME --keys K1,K2 --clients N --seconds S
    workload.py init URL HISTORY --run NAME --keys K1,K2
    workload.py final URL HISTORY --run NAME --keys K1,K2 [--client NAME]

"run" saves and reads at random until the time is up; "init" saves a first
text of every memo (tried until it succeeds); "final" reads every memo once.

Outcomes: "ok" (a save answered with the saved message, or a read that
returned a whole memo some save wrote: "value" names it), "refused" (the
open or create message of the sharing rule), "failed" (an open or create
message with another reason, or the message of a save whose writing failed),
"timeout" (no answer in time, or the balancer answered that the web host
did not), "bad" (anything else: a wrong answer) and, for reads, "torn" (a
memo's first line followed by other bytes).
"""

import argparse
import http.client
import json
import random
import re
import socket
import sys
import threading
import time
import urllib.parse

SAVED = "Informa\u00e7\u00f5es salvas com sucesso".encode("latin-1")
BUSY_REASON = "Resource temporarily unavailable"
# A save's answer when writing the new text fails (a short write).
WRITE_ERROR = b"Stream write error"

ID = re.compile(r"^[A-Za-z0-9-]+\.[A-Za-z0-9-]+\.\d+\.[sm]$")
TIMEOUT_STATUSES = (504,)


def filler(size):
    """The lines after a memo's first line: a line for "s", about 8 KB for
    "m"; the same in every process."""
    rng = random.Random(size)
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._"
    count = 1 if size == "s" else 100
    return ["".join(rng.choice(alphabet) for _ in range(76)) for _ in range(count)]


FILLERS = {size: filler(size) for size in "sm"}


def memo_text(value):
    """The text a save of VALUE sends: its name, then the filler of its size."""
    return "\n".join([value] + FILLERS[value[-1]]) + "\n"


def stored(value):
    """The bytes a memo saved as VALUE reads back as."""
    return memo_text(value).replace("\n", "\r\n").encode("ascii")


def message(verb, key, reason):
    return ('Cannot %s file "C:\\Memos\\%s.rtf". %s' % (verb, key, reason)).encode("latin-1")


def documented(key, body):
    """Whether BODY is an open or create message about memo KEY."""
    for verb in ("open", "create"):
        head = message(verb, key, "")
        if body.startswith(head) and len(body) > len(head) and b"\n" not in body:
            return True
    return False


def save_outcome(key, status, body):
    if status in TIMEOUT_STATUSES:
        return "timeout"
    if status == 200 and body == SAVED:
        return "ok"
    if status == 200 and body == message("create", key, BUSY_REASON):
        return "refused"
    if status == 200 and (documented(key, body) or body == WRITE_ERROR):
        return "failed"
    return "bad"


def read_outcome(key, status, body):
    """(outcome, value) of a read answered with STATUS and BODY."""
    if status in TIMEOUT_STATUSES:
        return "timeout", None
    if status != 200:
        return "bad", None
    first = body.split(b"\n", 1)[0].rstrip(b"\r").decode("latin-1")
    if ID.match(first):
        return ("ok", first) if body == stored(first) else ("torn", first)
    if body == message("open", key, BUSY_REASON):
        return "refused", None
    if documented(key, body):
        return "failed", None
    return "bad", None


class Client:
    def __init__(self, url, timeout):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port, self.path = parts.hostname, parts.port or 80, parts.path
        self.timeout = timeout

    def post(self, action, fields):
        """(status, body), or (None, None) when no answer came in time."""
        body = "&".join("%s=%s" % (name, urllib.parse.quote(value, safe="")) for name, value in fields)
        connection = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            connection.request("POST", "%s/%s" % (self.path, action), body=body.encode("ascii"),
                               headers={"Content-Type": "application/x-www-form-urlencoded"})
            answer = connection.getresponse()
            return answer.status, answer.read()
        except (socket.timeout, TimeoutError):
            return None, None
        except (ConnectionError, http.client.HTTPException, OSError) as error:
            return -1, str(error).encode()
        finally:
            connection.close()

    def save(self, key, value):
        status, body = self.post("setmemo", [("path", "C:\\Memos"), ("cnpj", key), ("memo", memo_text(value))])
        if status is None:
            return {"outcome": "timeout"}
        record = {"outcome": save_outcome(key, status, body)}
        if record["outcome"] in ("failed", "bad"):
            record["answer"] = "%d %s" % (status, body[:200].decode("latin-1"))
        return record

    def read(self, key):
        status, body = self.post("getmemo", [("path", "C:\\Memos"), ("cnpj", key)])
        if status is None:
            return {"outcome": "timeout"}
        outcome, value = read_outcome(key, status, body)
        record = {"outcome": outcome}
        if value is not None:
            record["value"] = value
        if outcome in ("failed", "bad", "torn"):
            record["answer"] = "%d %s" % (status, body[:200].decode("latin-1"))
        if outcome == "torn":
            want = stored(value)
            same = next((i for i, (a, b) in enumerate(zip(body, want)) if a != b), min(len(body), len(want)))
            record["answer"] += " [%d bytes of %d; the same for the first %d]" % (len(body), len(want), same)
        return record



class History:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")
        self.lock = threading.Lock()

    def record(self, client, key, kind, value, perform):
        start = time.monotonic()
        result = perform()
        end = time.monotonic()
        entry = {"client": client, "key": key, "f": kind, "start": start, "end": end}
        if value is not None:
            entry["value"] = value
        entry.update(result)
        with self.lock:
            self.file.write(json.dumps(entry) + "\n")
            self.file.flush()
        return entry


def run_client(client, history, args, name, stop_at, seed):
    rng = random.Random(seed)
    n = 0
    while time.monotonic() < stop_at:
        n += 1
        key = rng.choice(args.keys)
        if rng.random() < 0.5:
            value = "%s.%s.%d.%s" % (args.run, name, n, "s" if rng.random() < 0.7 else "m")
            history.record(name, key, "write", value, lambda: client.save(key, value))
        else:
            history.record(name, key, "read", None, lambda: client.read(key))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("run", "init", "final"))
    parser.add_argument("url")
    parser.add_argument("history")
    parser.add_argument("--run", required=True)
    parser.add_argument("--keys", required=True, type=lambda text: text.split(","))
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--client", default="final")
    args = parser.parse_args()
    history = History(args.history)
    client = Client(args.url, args.timeout)
    if args.mode == "init":
        for key in args.keys:
            value = "%s.init.0.s" % args.run
            for _ in range(20):
                if history.record("init", key, "write", value, lambda: client.save(key, value))["outcome"] == "ok":
                    break
                time.sleep(0.5)
            else:
                sys.exit("workload: cannot save the first text of memo %s" % key)
        return
    if args.mode == "final":
        for key in args.keys:
            history.record(args.client, key, "read", None, lambda: client.read(key))
        return
    stop_at = time.monotonic() + args.seconds
    threads = [threading.Thread(target=run_client,
                                args=(Client(args.url, args.timeout), history, args, "c%d" % i, stop_at, i))
               for i in range(1, args.clients + 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    main()
