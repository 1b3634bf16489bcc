"""What only a real server shows: rows tagged for the servers they apply to.

Each names rows of the case table for its bytes (the request, the files,
the answer) and adds what the server does around them: HEAD, a client that
waits for "100 Continue", a header named like a CGI variable, an empty
answer followed by a served one, a slow client beside a fast one, uploads
cut short. The carrier (tests/servers/carrier.py) runs the rows tagged for
its server after the table; what a harness sees only from outside (a
signal's exit code, a restart) it records itself with "carrier.py note".
"""

import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import answers  # noqa: E402  (tests/support)

CGI = ["lighttpd-cgi", "apache-cgi", "apache-cgid", "nginx-fcgiwrap"]
FASTCGI = ["lighttpd-fastcgi", "apache-fcgid", "apache-proxy-fcgi", "nginx-fastcgi"]
HTTP = CGI + FASTCGI
# The package's FastCGI service carries only the rows of its memo directory.
PACKAGE = ["package-apache-cgi", "package-apache-proxy-fcgi", "package-lighttpd-cgi", "package-lighttpd-fastcgi"]

# The rows the tagged rows take their bytes from.
SHEET = "Balancete/file_with_crlf_breaks"
SHEET_MISSING = "Balancete/file_absent"
UNKNOWN_PATH = "Request/path_info_unknown"
CHUNKED = "Request/chunked_without_length_reads_to_the_end"
SAVE = "Memo/setmemo_replaces_stored_memo"
READ = "Memo/getmemo_worked_example"
LARGE_CHUNKED = "Memo/setmemo_ten_megabyte_memo_sent_chunked"


class Tagged:
    def __init__(self, name, servers, rows):
        self.name = name
        self.servers = servers
        self.rows = rows

    def check(self, carrier):
        problems = []
        for name in self.rows:
            if name not in carrier.rows_by_name:
                return ["no row %s in the table" % name]
            why = carrier.why_not(carrier.rows_by_name[name])
            if why:
                return ["the row %s is not carried here: %s" % (name, why)]
        for name in self.rows:
            problems += ["%s: %s" % (name, p) for p in self.carry(carrier, carrier.rows_by_name[name])]
        return problems

    def carry(self, carrier, row):
        return carrier.carry(row)[0]


class Head(Tagged):
    """HEAD runs the action as GET does; the server sends the header block
    and no body (read over a raw connection, so that stray bytes show)."""

    def carry(self, carrier, row):
        return carrier.carry(row, method="HEAD")[0]


class InTurn(Tagged):
    """The rows one after the other on the same server: an answer of nothing
    leaves the server (and a FastCGI program's connection) able to serve
    the next request."""


class Continue(Tagged):
    """The client sends "Expect: 100-continue" and waits (up to 2 s, as curl
    does) for the interim answer before the body."""

    def carry(self, carrier, row):
        return carrier.carry(row, expect_continue=True)[0]


class ExtraHeader(Tagged):
    """The row's request with one more client header, which must change
    nothing: a header named like a CGI variable is no such variable."""

    def __init__(self, name, servers, rows, header):
        super().__init__(name, servers, rows)
        self.header = header

    def carry(self, carrier, row):
        return carrier.carry(row, extra_headers=[self.header])[0]


class BesideSlowReader(Tagged):
    """A client that reads a 64 MB memo at 100 kB/s holds only its own
    answer: meanwhile the row is answered within a second. The memo is
    larger than every socket buffer on the way, so that the program itself
    waits on the slow client."""

    MEMO = "C:\\Memos\\99999999000199.rtf"

    def carry(self, carrier, row):
        text = "".join("line %d of a large memo\r\n" % i for i in range(2400000))
        carrier.drives.clear(["C:\\Memos"])
        carrier.drives.lay_down([{"name": self.MEMO, "kind": "file", "bytes": text}])
        body = b"path=C:\\Memos&cnpj=99999999000199"
        slow = socket.create_connection(carrier.address, timeout=30)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        head = ("POST %s/getmemo HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                % (carrier.prefix, carrier.host, len(body))).encode()
        slow.sendall(head + body)
        stop = threading.Event()

        def read_slowly():
            try:
                while not stop.is_set() and slow.recv(10240):
                    time.sleep(0.1)
            except OSError:
                pass

        reader = threading.Thread(target=read_slowly)
        reader.start()
        try:
            time.sleep(1)
            started = time.monotonic()
            problems = carrier.carry(row, timeout=30)[0]
            took = time.monotonic() - started
            if took >= 1.0:
                problems.append("answered in %.2f s beside the slow client" % took)
        finally:
            stop.set()
            slow.close()
            reader.join()
        return problems


class CutShort(Tagged):
    """Uploads cut short: the row's chunked setmemo, of which the client
    sends the header and the first part of the body (every field, and
    40 B to 40 kB of the memo, which comes last), cut inside a chunk,
    between chunks or just before the last chunk, after pauses of 0 to
    200 ms, then closes the connection (a third of the time with a reset).
    Apache httpd starts the program at once and streams the body to it;
    lighttpd and nginx keep the body until it is whole. Each upload is
    followed by a wait (up to 5 s) until no process runs the server's
    program; the files must then be the row's files before, the old memo
    whole and no new file beside it. Every line the program wrote into the
    server's logs meanwhile must be the one of a save called off. `counts`
    gives the uploads sent through each server."""

    SIZES = [40, 400, 4000, 40000]
    PAUSES = [0, 0, 0, 0.001, 0.01, 0.05, 0.2]
    WAIT = 5.0

    def __init__(self, name, counts, rows):
        super().__init__(name, counts, rows)
        self.counts = counts

    def carry(self, carrier, row):
        if not carrier.args.program:
            return ["no --program: the carrier cannot tell when the server's program has ended"]
        count = self.counts[carrier.profile.name]
        rng = random.Random(self.name + carrier.profile.name)
        body = carrier.placed(row["body"]).encode("latin-1")
        memo_at = body.find(b"memo=") + len(b"memo=")
        if memo_at < len(b"memo=") or b"&" in body[memo_at : memo_at + max(self.SIZES)]:
            return ["the row's body does not end with its memo"]
        trees = carrier.drives.trees(row)
        offsets = carrier.log_offsets()
        started = time.monotonic()
        replaced = []
        for i in range(count):
            carrier.drives.clear(trees)
            carrier.drives.lay_down(row["before"])
            part = body[: memo_at + rng.choice(self.SIZES)]
            # The first chunk holds every field and part of the memo, so that
            # every cut falls inside the memo: what arrives names this memo.
            sizes = [memo_at + rng.randint(1, 100)]
            while sum(sizes) < len(part):
                sizes.append(rng.randint(1, 9000))
            chunks, ends, at = [], [], 0
            for n in sizes:
                piece = part[at : at + n]
                chunks.append(b"%x\r\n%s\r\n" % (len(piece), piece))
                at += len(piece)
                ends.append(sum(map(len, chunks)))
            wire = b"".join(chunks)
            first_memo_byte = len(b"%x\r\n" % sizes[0]) + memo_at + 1
            cut = rng.choice([rng.randint(first_memo_byte, len(wire)), rng.choice(ends), len(wire)])
            pause = rng.choice(self.PAUSES)
            head = carrier.request(row, chunked=True, body=b"")[0]
            with socket.create_connection(carrier.address, timeout=30) as s:
                s.sendall(head)
                if rng.random() < 0.5:
                    time.sleep(pause)
                s.sendall(wire[:cut])
                time.sleep(pause)
                if rng.random() < 0.3:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            time.sleep(0.05)
            deadline = time.monotonic() + self.WAIT
            while carrier.program_running() and time.monotonic() < deadline:
                time.sleep(0.02)
            problems = carrier.check_files(row, trees, row["before"])
            if problems:
                replaced.append("upload %d, cut at byte %d of %d after %.3f s: %s"
                                % (i, cut, len(wire), pause, "; ".join(problems)))
        called_off = carrier.in_log(answers.logged(b"setmemo", answers.READ_ERROR).rstrip(b"\n"))
        lines = carrier.program_lines(offsets)
        others = [line for line in lines if called_off not in line]
        print("   [%s] %d uploads cut short, %d changed the files, %d saves called off in the server's log, in %.0f s"
              % (carrier.profile.name, count, len(replaced), len(lines) - len(others), time.monotonic() - started),
              flush=True)
        problems = ["%d of %d uploads cut short changed the files" % (len(replaced), count)] if replaced else []
        problems += replaced[:5]
        if others:
            problems.append("lines of the program other than a save called off: %s"
                            % b"; ".join(others[:3]).decode("latin-1"))
        return problems


SERVER_ROWS = [
    Head("head_of_a_balance_sheet", HTTP + PACKAGE, [SHEET]),
    InTurn("unknown_path_then_served", HTTP, [UNKNOWN_PATH, SHEET, UNKNOWN_PATH, SHEET_MISSING]),
    Continue("chunked_body_after_100_continue", ["lighttpd-cgi", "apache-cgi", "apache-cgid"], [CHUNKED]),
    # lighttpd passes "Content_Length" on as HTTP_CONTENT_LENGTH, the others
    # drop it: either way the length the server measured counts.
    ExtraHeader("content_length_header_is_no_length", ["lighttpd-cgi", "apache-cgi", "apache-cgid"], [SAVE],
                ("Content_Length", "10")),
    BesideSlowReader("a_slow_client_holds_only_its_own_answer", ["apache-proxy-fcgi"], [READ]),
    # Apache streams a chunked body to the program, so a cut upload reaches
    # it: many of them there, for a program that stored what arrived won
    # the race against the server's SIGTERM only now and then (mod_cgi 72
    # and mod_cgid 9 of 200 on a quiet machine, 1 and 9 of 140 on a busy
    # one); lighttpd and nginx never start the program for one. 20 s at
    # most a server.
    CutShort("uploads_cut_short_store_nothing",
             {"apache-cgi": 100, "apache-cgid": 100, "lighttpd-cgi": 10, "nginx-fcgiwrap": 10}, [LARGE_CHUNKED]),
]
