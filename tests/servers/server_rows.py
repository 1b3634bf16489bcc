"""What only a real server shows: rows tagged for the servers they apply to.

Each names rows of the case table for its bytes (the request, the files,
the answer) and adds what the server does around them: HEAD, a client that
waits for "100 Continue", a header named like a CGI variable, an empty
answer followed by a served one, a slow client beside a fast one. The
carrier (tests/servers/carrier.py) runs the rows tagged for its server after
the table; what a harness sees only from outside (a signal's exit code, a
restart) it records itself with "carrier.py note".
"""

import socket
import threading
import time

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


SERVER_ROWS = [
    Head("head_of_a_balance_sheet", HTTP + PACKAGE, [SHEET]),
    InTurn("unknown_path_then_served", HTTP, [UNKNOWN_PATH, SHEET, UNKNOWN_PATH, SHEET_MISSING]),
    Continue("chunked_body_after_100_continue", ["lighttpd-cgi", "apache-cgi", "apache-cgid"], [CHUNKED]),
    # lighttpd passes "Content_Length" on as HTTP_CONTENT_LENGTH, the others
    # drop it: either way the length the server measured counts.
    ExtraHeader("content_length_header_is_no_length", ["lighttpd-cgi", "apache-cgi", "apache-cgid"], [SAVE],
                ("Content_Length", "10")),
    BesideSlowReader("a_slow_client_holds_only_its_own_answer", ["apache-proxy-fcgi"], [READ]),
]
