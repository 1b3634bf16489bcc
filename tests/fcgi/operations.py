#!/usr/bin/python3
"""What operators see of the FastCGI mode, against the built program:

- the status page, parsed by the Prometheus client's own text parser, after
  a known mix of requests served by two workers (each frozen in turn, so
  that both serve part of the mix): the pool's figures match the mix;
- the ping path, and neither path answered where it is not set or where
  only PATH_INFO names it;
- the service manager's socket: READY=1, WATCHDOG=1 while serving,
  STOPPING=1 on SIGTERM, in that order; a worker frozen with SIGSTOP is
  replaced, and its counts stay on the page;
- the slow-request line in the failure log, only for a request slower than
  ZORVAN_SLOW_REQUEST;
- a worker busy with pipelined batches under a short watchdog is never taken
  for a frozen one, and the figures of answers and bytes held return to 0
  on a connection the server keeps.

Usage: tests/fcgi/operations.py PROGRAM   (Debian's python3 with
python3-prometheus-client)
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import answers  # noqa: E402  (tests/support)
import fastcgi  # noqa: E402

PROGRAM = None
STATUS = "/zorvan/status"
PING = "/zorvan/ping"
SCRIPT = "/cgi-bin/ZorvanWebServerMemo"


def cgi(script, info, form=None, method="POST"):
    body = urllib.parse.urlencode(form or {}, encoding="cp1252").encode()
    params = {"REQUEST_METHOD": method, "SCRIPT_NAME": script, "PATH_INFO": info,
              "CONTENT_LENGTH": str(len(body)), "CONTENT_TYPE": "application/x-www-form-urlencoded",
              "SERVER_PROTOCOL": "HTTP/1.1"}
    return params, body


class Served:
    """The program on its own listening socket, with its own notify socket."""

    def __init__(self, work, settings):
        self.socket_path = os.path.join(work, "fcgi.sock")
        self.notify_path = os.path.join(work, "notify.sock")
        for p in (self.socket_path, self.notify_path):
            if os.path.exists(p):
                os.unlink(p)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.socket_path)
        listener.listen(64)
        env = {"PATH": "/usr/bin:/bin", "ZORVAN_DRIVES": os.path.join(work, "drives"),
               "NOTIFY_SOCKET": self.notify_path}
        env.update({k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_", "LSAN_"))})
        env.update(settings)
        self.log = open(os.path.join(work, "program.log"), "wb")
        self.process = subprocess.Popen([PROGRAM], stdin=listener.fileno(), stdout=self.log,
                                        stderr=subprocess.STDOUT, env=env)
        listener.close()
        self.messages = []

    def request(self, params, body=b""):
        return fastcgi.exchange(self.socket_path, params, body)

    def received(self, until=None, seconds=10):
        """The notifications so far; with `until`, waits for that one."""
        deadline = time.monotonic() + seconds
        while True:
            self.notify.settimeout(max(0.01, deadline - time.monotonic()) if until else 0.01)
            try:
                self.messages.append(self.notify.recv(4096).decode())
            except (socket.timeout, BlockingIOError):
                if until is None:
                    return self.messages
            if (until is not None and until in self.messages) or time.monotonic() >= deadline:
                return self.messages

    def workers(self):
        pid = self.process.pid
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=30)
        self.received()
        self.notify.close()
        self.log.close()
        return code


def figures(page):
    """{(sample name, sorted labels): value} from the page, as a Prometheus
    server reads it, and the families' types."""
    samples, types = {}, {}
    for family in text_string_to_metric_families(page):
        types[family.name] = family.type
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples, types


def requests_total(samples):
    return {dict(labels)["action"] + "/" + dict(labels)["outcome"]: value
            for (name, labels), value in samples.items() if name == "zorvan_requests_total" and value}


class Operations(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorvan-ops-")
        os.makedirs(os.path.join(self.work, "drives", "c", "Memos"))
        self.served = None

    def tearDown(self):
        # A test that failed part-way leaves nothing running: the workers
        # (frozen ones too) go with their parent.
        if self.served and self.served.process.poll() is None:
            for pid in self.served.workers():
                os.kill(pid, signal.SIGKILL)
            self.served.process.kill()
            self.served.process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def serve(self, **settings):
        self.served = Served(self.work, settings)
        self.assertIn("READY=1", self.served.received(until="READY=1"))
        return self.served

    def status_page(self):
        out, _ = self.served.request(*cgi(STATUS, "", method="GET"))
        head, _, page = out.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Type: text/plain; version=0.0.4", head)
        return page.decode()

    def test_the_status_page_counts_what_both_workers_served(self):
        self.serve(ZORVAN_WORKERS="2", ZORVAN_STATUS_PATH=STATUS, ZORVAN_PING_PATH=PING)
        memo = {"path": "C:\\Memos", "cnpj": "12.345.678/0001-95", "memo": "Pago"}
        mix = [
            (cgi(SCRIPT, "/setmemo", memo), "setmemo/ok"),
            (cgi(SCRIPT, "/getmemo", memo), "getmemo/ok"),
            (cgi(SCRIPT, "/GetMemo", memo), "getmemo/ok"),
            # A memo directory that does not exist: the failure log has a line.
            (cgi(SCRIPT, "/setmemo", dict(memo, path="C:\\Nada")), "setmemo/failed"),
            (cgi(SCRIPT, "/balancete?", {}, method="GET"), "none/ok"),
            (cgi(SCRIPT, "/nada"), "none/ok"),
        ]
        workers = self.served.workers()
        self.assertEqual(len(workers), 2)
        # Each worker in turn serves while the other is frozen.
        for frozen, serving in ((workers[0], workers[1]), (workers[1], workers[0])):
            os.kill(frozen, signal.SIGSTOP)
            for (params, body), _ in mix:
                self.served.request(params, body)
            os.kill(frozen, signal.SIGCONT)
        want = {}
        for _, label in mix:
            want[label] = want.get(label, 0) + 2

        samples, types = figures(self.status_page())
        self.assertEqual(requests_total(samples), want)
        n = 2 * len(mix)
        self.assertEqual(samples[("zorvan_request_duration_seconds_count", ())], n)
        self.assertEqual(samples[("zorvan_request_duration_seconds_bucket", (("le", "+Inf"),))], n)
        self.assertGreater(samples[("zorvan_request_duration_seconds_sum", ())], 0)
        self.assertEqual(samples[("zorvan_workers", ())], 2)
        self.assertEqual(samples[("zorvan_worker_restarts_total", ())], 0)
        # Every request came on its own connection; the status request's is
        # open while the page is made.
        self.assertEqual(samples[("zorvan_connections_accepted_total", ())], n + 1)
        self.assertGreaterEqual(samples[("zorvan_answers_in_flight", ())], 1)
        self.assertEqual(types["zorvan_requests"], "counter")
        self.assertEqual(types["zorvan_request_duration_seconds"], "histogram")
        self.assertEqual(types["zorvan_connections_open"], "gauge")

        # Ping; and the paths reached any other way are requests as before.
        self.assertEqual(self.served.request(*cgi(PING, "", method="GET"))[0].partition(b"\r\n\r\n")[2], b"pong")
        for script, info in ((SCRIPT, STATUS), ("", STATUS + "/"), (STATUS.upper(), "")):
            self.assertEqual(self.served.request(*cgi(script, info, method="GET")), (b"", b""), script + info)
        self.assertEqual(self.served.stop(), 0)

    def test_neither_path_is_answered_when_not_set(self):
        self.serve()
        for path in (STATUS, PING):
            self.assertEqual(self.served.request(*cgi(path, "", method="GET")), (b"", b""))
        self.assertEqual(self.served.stop(), 0)

    def test_answers_in_flight_and_body_bytes_held_follow_the_connections(self):
        self.serve(ZORVAN_STATUS_PATH=STATUS)
        with open(os.path.join(self.work, "drives", "c", "Memos", "7.rtf"), "wb") as f:
            f.write(b"line of a large memo\r\n" * 400000)

        def begun(params, body, ended):
            s = socket.socket(socket.AF_UNIX)
            s.connect(self.served.socket_path)
            s.sendall(fastcgi.begin_request() + fastcgi.stream(fastcgi.PARAMS, fastcgi.pairs(params))
                      + fastcgi.stream(fastcgi.STDIN, body, end=ended))
            return s

        def until(want):
            deadline = time.monotonic() + 10
            while True:
                samples, _ = figures(self.status_page())
                seen = (samples[("zorvan_answers_in_flight", ())], samples[("zorvan_body_bytes_held", ())])
                if want(*seen) or time.monotonic() > deadline:
                    return seen

        # A 9 MB answer its peer does not read, and a body of which 300 000
        # bytes of 1 000 000 have come; the status request is itself in flight.
        params, body = cgi(SCRIPT, "/getmemo", {"path": "C:\\Memos", "cnpj": "7"})
        reader = begun(params, body, True)
        params, _ = cgi(SCRIPT, "/setmemo")
        params["CONTENT_LENGTH"] = "1000000"
        sender = begun(params, b"x" * 300000, False)
        in_flight, held = until(lambda a, b: a >= 2 and b >= 300000)
        self.assertEqual(in_flight, 2)
        self.assertGreaterEqual(held, 300000)
        reader.close()
        sender.close()
        self.assertEqual(until(lambda a, b: a == 1 and b == 0), (1, 0))
        self.assertEqual(self.served.stop(), 0)

    def test_figures_return_to_rest_on_a_kept_connection(self):
        self.serve(ZORVAN_STATUS_PATH=STATUS)
        memo = {"path": "C:\\Memos", "cnpj": "1", "memo": "Pago\r\nem dia"}
        mix = [cgi(SCRIPT, "/setmemo", memo), cgi(SCRIPT, "/getmemo", memo),
               cgi(SCRIPT, "/setmemo", dict(memo, path="C:\\Nada")), cgi(SCRIPT, "/nada"),
               cgi(SCRIPT, "/getmemo", {"path": "C:\\Memos", "cnpj": "2"})]
        with socket.socket(socket.AF_UNIX) as kept:
            kept.settimeout(30)
            kept.connect(self.served.socket_path)
            for params, body in mix:
                kept.sendall(fastcgi.request(params, body, flags=fastcgi.KEEP_CONN))
                fastcgi.read_answer(kept)
            # The kept connection is open with nothing on it; the status
            # request's own answer is the one in flight.
            samples, _ = figures(self.status_page())
            self.assertEqual(samples[("zorvan_connections_open", ())], 2)
            self.assertEqual(samples[("zorvan_answers_in_flight", ())], 1)
            self.assertEqual(samples[("zorvan_body_bytes_held", ())], 0)
        self.assertEqual(self.served.stop(), 0)

    def test_a_worker_busy_with_pipelined_batches_is_not_taken_for_a_frozen_one(self):
        self.serve(ZORVAN_WORKERS="1", ZORVAN_STATUS_PATH=STATUS, WATCHDOG_USEC="500000")
        with open(os.path.join(self.work, "drives", "c", "Memos", "5.rtf"), "wb") as f:
            f.write(b"".join(b"memo line %d\n" % i for i in range(2500)))
        params, body = cgi(SCRIPT, "/getmemo", {"path": "C:\\Memos", "cnpj": "5"})
        want, _ = self.served.request(params, body)
        self.assertIn(b"memo line 2499", want)
        worker = self.served.workers()
        # Eight peers, each sending 600 getmemos without waiting for the
        # answers (more than the program reads at once), reading them as
        # they come: the worker handles request after request for a while.
        count = 600
        batch = b"".join(fastcgi.request(params, body, request_id=1 + i % 3, flags=fastcgi.KEEP_CONN)
                         for i in range(count))
        faults = []

        def send_quietly(s):
            try:
                s.sendall(batch)
            except OSError:
                pass  # the reader records what went wrong

        def pipeline():
            try:
                answer_all()
            except OSError as e:  # a worker killed resets its connections
                faults.append(repr(e))

        def answer_all():
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(60)
                s.connect(self.served.socket_path)
                sender = threading.Thread(target=send_quietly, args=(s,))
                sender.start()
                data, at, answered, out = bytearray(), 0, 0, bytearray()
                while answered < count:
                    if len(data) - at < 8 or len(data) - at < 8 + int.from_bytes(data[at + 4:at + 6], "big") + data[at + 6]:
                        chunk = s.recv(1 << 20)
                        if not chunk:
                            faults.append(f"closed after {answered} answers")
                            break
                        del data[:at]
                        at = 0
                        data += chunk
                        continue
                    kind, rid = data[at + 1], int.from_bytes(data[at + 2:at + 4], "big")
                    length, padding = int.from_bytes(data[at + 4:at + 6], "big"), data[at + 6]
                    if rid != 1 + answered % 3:
                        faults.append(f"a record of request {rid} in answer {answered}")
                        break
                    if kind == fastcgi.STDOUT:
                        out += data[at + 8:at + 8 + length]
                    elif kind == fastcgi.END_REQUEST:
                        if out != want:
                            faults.append(f"answer {answered} is not the memo")
                            break
                        out = bytearray()
                        answered += 1
                    at += 8 + length + padding
                if answered < count:
                    s.shutdown(socket.SHUT_RDWR)  # the sender stops too
                sender.join()

        peers = [threading.Thread(target=pipeline) for _ in range(8)]
        for p in peers:
            p.start()
        for p in peers:
            p.join()
        self.assertEqual(faults, [])
        self.assertEqual(self.served.workers(), worker)
        samples, _ = figures(self.status_page())
        self.assertEqual(samples[("zorvan_worker_restarts_total", ())], 0)
        self.assertEqual(requests_total(samples), {"getmemo/ok": 1 + 8 * count})
        self.assertEqual(self.served.stop(), 0)

    def test_notifications_in_order_and_a_frozen_worker_replaced(self):
        self.serve(ZORVAN_WORKERS="2", ZORVAN_STATUS_PATH=STATUS, WATCHDOG_USEC="1000000")
        self.served.request(*cgi(SCRIPT, "/nada"))
        self.served.request(*cgi(SCRIPT, "/nada"))
        before = self.served.workers()
        os.kill(before[0], signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            now = self.served.workers()
            if before[0] not in now and len(now) == 2:
                break
            time.sleep(0.1)
        after = self.served.workers()
        self.assertNotIn(before[0], after)
        self.assertEqual(len(after), 2)
        samples, _ = figures(self.status_page())
        self.assertEqual(samples[("zorvan_worker_restarts_total", ())], 1)
        self.assertEqual(requests_total(samples), {"none/ok": 2})
        self.assertEqual(self.served.stop(), 0)
        messages = self.served.messages
        self.assertEqual(messages[0], "READY=1")
        self.assertEqual(messages[-1], "STOPPING=1")
        self.assertGreaterEqual(messages.count("WATCHDOG=1"), 2)
        self.assertEqual(set(messages[1:-1]), {"WATCHDOG=1"})

    def test_a_process_serving_alone_tells_the_manager_from_its_loop(self):
        self.serve(WATCHDOG_USEC="400000")
        time.sleep(1)
        self.served.request(*cgi(SCRIPT, "/nada"))
        self.assertEqual(self.served.stop(), 0)
        messages = self.served.messages
        self.assertEqual(messages[0], "READY=1")
        self.assertEqual(messages[-1], "STOPPING=1")
        self.assertGreaterEqual(messages.count("WATCHDOG=1"), 3)

    def test_only_a_request_slower_than_the_limit_is_logged(self):
        memo = {"path": "C:\\Memos", "cnpj": "1", "memo": "x" * (4 << 20)}
        for limit, logged in (("0.001", True), ("30", False), (None, False)):
            settings = {"ZORVAN_SLOW_REQUEST": limit} if limit else {}
            self.serve(**settings)
            out, err = self.served.request(*cgi(SCRIPT, "/setmemo", memo))
            self.assertEqual(out, answers.ok(answers.SAVED))
            if logged:
                self.assertRegex(err, b"^" + re.escape(answers.LOG_PREFIX) + rb"setmemo: slow request: handled in \d+\.\d{3} s\n$")
            else:
                self.assertEqual(err, b"", limit)
            self.assertEqual(self.served.stop(), 0)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
