#!/usr/bin/python3
"""The case table carried through a real web server.

    carrier.py run --rows ROWS --server NAME --url URL --drives DIR
                   [--account USER] [--log FILE]... [--setting NAME=VALUE]...
                   [--keep-dir WINDOWS_NAME]... [--program FILE]
                   [--tally FILE] [--only-tagged]
    carrier.py note --tally FILE --server NAME CHECK ok|fail [DETAIL]
    carrier.py total --tally FILE

"run" carries every row of ROWS (written by "blackbox_tests --export-rows",
see tests/blackbox/export.cpp) that this server can carry, then the rows of
tests/servers/server_rows.py tagged for it. For each row it lays down the
row's files under DIR, the directory that holds the drives of the server's
program (drive C: is DIR/c), sends the request with its exact bytes to URL
(the program's URL, to which the row's path info is appended), and compares
the status line, the program's header lines as the server passes them on
(tests/servers/profiles.py says how), the body byte for byte, the files
after, and that the row's failure-log line reached one of the --log files.
As root, with --account, the files are laid down for that account (the
server's program runs as it) and every file the row leaves must be that
account's. --setting names the program's ZORVAN_ settings: a row is carried
only when its settings are those. A --keep-dir directory is emptied between
rows, never removed (a program confined to it keeps its handle on it).
--program names the file the server runs as its CGI program: a tagged row
that cuts a request short waits until no process runs it.

With the profile's transport "cgi-fcgi", URL is HOST:PORT of the program on
a listener, and each row goes to it through libfcgi's cgi-fcgi as CGI
variables and standard input; the whole answer is compared.

It prints "ok   [server] row" or "FAIL [server] row: ..." with bytes made
visible, one line per row, then a summary; "note" records a check a harness
made itself in the same form; the tally file gathers the counts of every
server, and "total" prints them and fails when any check failed.
"""

import argparse
import fcntl
import json
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import profiles  # noqa: E402
import server_rows  # noqa: E402

TIMEOUT = 120  # seconds a request may take
LOG_WAIT = 3.0  # seconds a failure-log line may take to reach the server's log
PROGRAM_LINE = b"ZorvanWebServerMemo: "


# ---------------------------------------------------------------- bytes


def visible(data: bytes, limit: int = 600) -> str:
    """Bytes as one line, as tests/visible.h shows them: <CR>, <LF>, <NUL>
    and <HH> for every other control or non-ASCII byte."""
    if len(data) > limit:
        head, tail = data[: limit * 2 // 3], data[-limit // 4 :]
        return "%s ...(%d bytes in all)... %s" % (visible(head), len(data), visible(tail))
    out = []
    for b in data:
        if b == 13:
            out.append("<CR>")
        elif b == 10:
            out.append("<LF>")
        elif b == 0:
            out.append("<NUL>")
        elif b < 0x20 or b >= 0x7F:
            out.append("<%02X>" % b)
        else:
            out.append(chr(b))
    return '"' + "".join(out) + '"'


def first_difference(have: bytes, want: bytes) -> str:
    i = 0
    n = min(len(have), len(want))
    while i < n and have[i] == want[i]:
        i += 1
    start = max(0, i - 40)
    return "first difference at byte %d: have ...%s, want ...%s" % (
        i,
        visible(have[start : i + 80], 200),
        visible(want[start : i + 80], 200),
    )


def latin1(text: str) -> bytes:
    return text.encode("latin-1")


# ---------------------------------------------------------------- rows


def read_rows(path):
    """The exported rows one at a time: the table is hundreds of megabytes,
    most of it a few large bodies."""
    with open(path, encoding="ascii") as f:
        for line in f:
            yield json.loads(line)


def parse_output(output: bytes):
    """The program's answer on standard output: (status line, headers, body),
    or None for an answer of nothing."""
    if not output:
        return None
    head, _, body = output.partition(b"\r\n\r\n")
    headers = []
    status = None
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name == b"Status":
            status = b"HTTP/1.1 " + value.strip()
        else:
            headers.append((name.decode("latin-1"), value.strip()))
    return status, headers, body


# ---------------------------------------------------------------- files


def top_level(name: str) -> str:
    parts = [p for p in name[2:].split("\\") if p]
    return name[:2] + "\\" + (parts[0] if parts else "")


class Drives:
    """The drive root shared with the server's program."""

    def __init__(self, root, account, keep_dirs):
        self.root = os.path.abspath(root)
        self.account = account
        self.keep = set(keep_dirs)
        self.uid = self.gid = -1
        if account and os.geteuid() == 0:
            pw = pwd.getpwnam(account)
            self.uid, self.gid = pw.pw_uid, pw.pw_gid

    def host_path(self, name: str) -> str:
        path = os.path.join(self.root, name[0].lower())
        for part in name[2:].split("\\"):
            if part:
                path = os.path.join(path, part)
        return path

    def trees(self, row):
        names = {"C:\\Memos", "C:\\Zorvan"}
        for e in row["before"] + row["after"]:
            names.add(top_level(e["name"]))
        for t in row["trees"]:
            names.add(top_level(t))
        return sorted(names)

    def clear(self, trees):
        """Removes the trees, but for the kept directories, which are
        emptied, and the directories above them."""
        kept = {self.host_path(k) for k in self.keep}
        for t in trees:
            self._clear(self.host_path(t), kept)

    def _clear(self, path, kept):
        if not os.path.lexists(path):
            return
        if os.path.isdir(path) and not os.path.islink(path):
            os.chmod(path, 0o755)
            if path in kept or any(k.startswith(path + "/") for k in kept):
                for entry in os.listdir(path):
                    self._clear(os.path.join(path, entry), kept)
                return
            for dirpath, dirnames, _ in os.walk(path):
                for d in dirnames:
                    os.chmod(os.path.join(dirpath, d), 0o755, follow_symlinks=False)
            shutil.rmtree(path)
        else:
            os.unlink(path)

    def make_parents(self, path):
        """Makes the directories above `path` below the drive's directory,
        for the account."""
        parent = os.path.dirname(path)
        missing = []
        while not os.path.lexists(parent):
            missing.append(parent)
            parent = os.path.dirname(parent)
        for d in reversed(missing):
            os.mkdir(d)
            self.give(d)

    def give(self, path, owner=-1):
        if owner >= 0:
            os.lchown(path, owner, -1)
        elif self.uid >= 0:
            os.lchown(path, self.uid, self.gid)

    def lay_down(self, entries):
        by_name = {}
        for e in entries:
            path = self.host_path(e["name"])
            by_name[e["name"]] = path
            self.make_parents(path)
            kind = e["kind"]
            if kind == "file":
                with open(path, "wb") as f:
                    f.write(latin1(e.get("bytes", "")))
            elif kind == "dir":
                os.makedirs(path, exist_ok=True)
            elif kind == "fifo":
                os.mkfifo(path, 0o644)
            elif kind == "link":
                os.symlink(e["bytes"], path)
            elif kind == "hard_link":
                os.link(by_name.get(e["bytes"], self.host_path(e["bytes"])), path)
            if "mtime" in e:
                os.utime(path, (e["mtime"], e["mtime"]), follow_symlinks=False)
            self.give(path, e.get("owner", -1))
            if "mode" in e:
                os.chmod(path, e["mode"])

    def undo_modes(self, entries):
        for e in entries:
            if "mode" in e:
                path = self.host_path(e["name"])
                if os.path.lexists(path) and not os.path.islink(path):
                    os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)

    def leaves(self, trees):
        """Every file, FIFO, link and empty directory in `trees`:
        Windows name -> (kind, bytes, owner uid)."""
        found = {}
        for t in trees:
            path = self.host_path(t)
            if not os.path.lexists(path):
                continue
            self._record(found, path, t)
            if os.path.isdir(path) and not os.path.islink(path):
                for dirpath, dirnames, filenames in os.walk(path):
                    rel = os.path.relpath(dirpath, path)
                    base = t if rel == "." else t + "\\" + rel.replace("/", "\\")
                    for n in dirnames + filenames:
                        self._record(found, os.path.join(dirpath, n), base + "\\" + n)
        # A directory counts only when nothing lies below it.
        for name in [n for n, v in found.items() if v[0] == "dir"]:
            if any(other.startswith(name + "\\") for other in found):
                del found[name]
        for name in list(found):
            if found[name][0] == "dir" and any(k == name or k.startswith(name + "\\") for k in self.keep):
                del found[name]
        return found

    @staticmethod
    def _record(found, path, name):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            found[name] = ("link", os.fsencode(os.readlink(path)), st.st_uid)
        elif stat.S_ISDIR(st.st_mode):
            found[name] = ("dir", b"", st.st_uid)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                found[name] = ("file", f.read(), st.st_uid)
        elif stat.S_ISFIFO(st.st_mode):
            found[name] = ("fifo", b"", st.st_uid)
        else:
            found[name] = ("other", b"", st.st_uid)


def not_a_file(entry):
    """Whether the entry is a FIFO, a link, or a directory below a top-level
    one: something where a memo or a balance sheet may go."""
    below_top = len([p for p in entry["name"][2:].split("\\") if p]) > 1
    return entry["kind"] in ("fifo", "link", "hard_link") or (entry["kind"] == "dir" and below_top)


def expected_leaves(entries, keep):
    want = {}
    files = {e["name"]: e for e in entries}
    for e in entries:
        if e["kind"] == "hard_link":
            want[e["name"]] = ("file", latin1(files.get(e["bytes"], {}).get("bytes", "")))
        elif e["kind"] == "link":
            want[e["name"]] = ("link", latin1(e["bytes"]))
        else:
            want[e["name"]] = (e["kind"], latin1(e.get("bytes", "")))
    for name in [n for n, v in want.items() if v[0] == "dir"]:
        if any(other.startswith(name + "\\") for other in want) or any(
                k == name or k.startswith(name + "\\") for k in keep):
            del want[name]
    return want


def describe(leaf):
    kind, data = leaf[0], leaf[1]
    if kind == "file":
        return "(%d bytes) %s" % (len(data), visible(data, 300))
    if kind == "link":
        return "(link to %s)" % data.decode("latin-1")
    return "(%s)" % kind


def compare_files(have, want):
    problems = []
    for name in sorted(set(have) | set(want)):
        h, w = have.get(name), want.get(name)
        if h is None:
            problems.append("missing:    %s %s" % (name, describe(w)))
        elif w is None:
            problems.append("unexpected: %s %s" % (name, describe(h)))
        elif h[:2] != w:
            problems.append("different:  %s\n      have %s\n      want %s" % (name, describe(h), describe(w)))
    return problems


# ---------------------------------------------------------------- HTTP


class Response:
    def __init__(self, raw: bytes, head_request: bool):
        self.raw = raw
        self.status = b""
        self.headers = []
        self.body = b""
        self.problem = None
        rest = raw
        while True:
            head, sep, rest = rest.partition(b"\r\n\r\n")
            if not sep:
                self.problem = "no complete header block in %s" % visible(raw, 300)
                return
            lines = head.split(b"\r\n")
            self.status = lines[0]
            if not re.match(rb"HTTP/1\.[01] 1\d\d ", self.status):
                break
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            self.headers.append((name.decode("latin-1").lower(), value.strip(b" \t")))
        if head_request:
            self.body = rest
            return
        if b"chunked" in (self.header("transfer-encoding") or b"").lower():
            self.body, self.problem = dechunk(rest)
            return
        length = self.header("content-length")
        if length is not None and length.isdigit() and len(rest) != int(length):
            self.problem = "Content-Length %s, but %d bytes arrived" % (length.decode(), len(rest))
        self.body = rest

    def header(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None

    def has(self, name):
        return any(n == name for n, _ in self.headers)


def dechunk(data: bytes):
    body = bytearray()
    at = 0
    while True:
        end = data.find(b"\r\n", at)
        if end < 0:
            return bytes(body), "a chunked body cut short"
        size = int(data[at:end].split(b";")[0], 16)
        at = end + 2
        if size == 0:
            return bytes(body), None
        body += data[at : at + size]
        at += size + 2


def request_bytes(target, host, method, headers, body, chunked, expect_continue=False):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: %s" % host]
    for name, value in headers:
        lines.append("%s: %s" % (name, value))
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    elif body or method not in ("GET", "HEAD", "DELETE", "OPTIONS"):
        lines.append("Content-Length: %d" % len(body))
    if expect_continue:
        lines.append("Expect: 100-continue")
    lines.append("Connection: close")
    head = latin1("\r\n".join(lines) + "\r\n\r\n")
    if chunked:
        pieces = [b"%x\r\n%s\r\n" % (len(body[i : i + 65536]), body[i : i + 65536]) for i in range(0, len(body), 65536)]
        body = b"".join(pieces) + b"0\r\n\r\n"
    return head, body


def exchange(address, head, body, expect_continue=False, timeout=TIMEOUT):
    """Sends head and body on a new connection while reading the answer;
    returns every byte the server sent until it closed."""
    sock = socket.create_connection(address, timeout=timeout)
    received = bytearray()

    def send():
        try:
            sock.sendall(head)
            if expect_continue:
                deadline = time.monotonic() + 2
                while b"\r\n\r\n" not in received and time.monotonic() < deadline:
                    time.sleep(0.01)
            sock.sendall(body)
        except OSError:
            pass  # a server that answers before it read the whole body closes; its answer counts

    sender = threading.Thread(target=send)
    sender.start()
    try:
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            received += chunk
    finally:
        sender.join()
        sock.close()
    return bytes(received)


# ---------------------------------------------------------------- the carrier


class Carrier:
    def __init__(self, args, profile):
        self.args = args
        self.profile = profile
        self.tagged = [t for t in server_rows.SERVER_ROWS if profile.name in t.servers]
        self.rows_by_name = {}  # the rows the tagged rows take their bytes from
        self.drives = Drives(args.drives, args.account, args.keep_dir)
        self.settings = dict(s.split("=", 1) for s in args.setting)
        self.logs = args.log
        self.passed = self.failed = 0
        self.not_carried = {}
        self.times = []  # (seconds, row) of each row carried
        if profile.transport == "http":
            url = urllib.parse.urlsplit(args.url)
            self.address = (url.hostname, url.port or 80)
            self.host = url.netloc
            self.prefix = url.path.rstrip("/")
        else:
            host, _, port = args.url.rpartition(":")
            self.address = (host, int(port))

    # ------------------------------------------------ which rows

    def placed(self, text: str) -> str:
        return text.replace("{drives}", self.drives.root)

    def why_not(self, row):
        p = self.profile
        if {k: self.placed(v) for k, v in row["settings"].items()} != self.settings:
            return "settings other than this program's"
        if row["method"] not in p.methods:
            return "a method %s does not hand to the program" % p.name
        if row["method"] == "GET" and row["body"] and not p.body_with_get:
            return "a GET with a body, which %s refuses" % p.name
        if not p.host and any(n == "Host" for n, _ in row["headers"]):
            return "a Host, which %s replaces with its own" % p.name
        if row["chunked"] and not p.chunked:
            return "a chunked body, which %s does not send" % p.name
        runs_as_root = (self.drives.account or pwd.getpwuid(os.geteuid()).pw_name) == "root"
        if row["needs_root"] and os.geteuid() != 0:
            return "files given to another user, which needs root"
        if row["needs_non_root"] and runs_as_root:
            return "file permissions, which do not stop a program that runs as root"
        if p.transport == "http":
            line = len(self.prefix) + len(row["path"]) + len(row["query"]) + 20
            if line > p.max_request_line:
                return "a request line longer than %s takes" % p.name
        if p.max_body and len(row["body"]) > p.max_body:
            return "a body over %d MB, carried through other servers" % (p.max_body >> 20)
        return None

    # ------------------------------------------------ one row

    def carry(self, row, label=None, method=None, extra_headers=(), expect_continue=False, timeout=TIMEOUT):
        """Lays down the row's files, sends its request and checks the
        answer, the files and the log; returns the problems found and the
        response."""
        drives = self.drives
        trees = drives.trees(row)
        drives.clear(trees)
        drives.lay_down(row["before"])
        lock = None
        if row["lock"]:
            lock = os.open(drives.host_path(row["lock"]["name"]), os.O_RDONLY | os.O_NONBLOCK)
            fcntl.flock(lock, (fcntl.LOCK_EX if row["lock"]["exclusive"] else fcntl.LOCK_SH) | fcntl.LOCK_NB)
        offsets = self.log_offsets()
        problems = []
        try:
            if self.profile.transport == "http":
                response = self.send_http(row, method, extra_headers, expect_continue, timeout)
                problems += self.check_http(row, response, method == "HEAD")
            else:
                response = None
                problems += self.check_cgi_fcgi(row)
        except OSError as e:
            problems.append("the request failed: %s" % e)
            response = None
        finally:
            if lock is not None:
                os.close(lock)
        drives.undo_modes(row["before"])
        problems += self.check_files(row, trees)
        problems += self.check_log(row, offsets)
        return problems, response

    def request(self, row, method=None, extra_headers=(), expect_continue=False, chunked=None, body=None):
        """The row's request as the bytes of its head and of its body as
        sent (chunked when the row is, or `chunked` says so); `body` in
        place of the row's."""
        target = self.prefix + row["path"] + ("?" + row["query"] if row["query"] else "")
        headers = [(n, v) for n, v in row["headers"] if n != "Host"] + list(extra_headers)
        host = next((v for n, v in row["headers"] if n == "Host"), self.host)
        body = latin1(self.placed(row["body"])) if body is None else body
        return request_bytes(target, host, method or row["method"], headers, body,
                             row["chunked"] if chunked is None else chunked, expect_continue)

    def send_http(self, row, method, extra_headers, expect_continue, timeout):
        head, body = self.request(row, method, extra_headers, expect_continue)
        raw = exchange(self.address, head, body, expect_continue, timeout)
        return Response(raw, method == "HEAD")

    def check_http(self, row, response, head_request):
        p = self.profile
        if response.problem:
            return [response.problem]
        problems = []
        want = parse_output(latin1(row["output"]))
        if want is None:
            status = latin1(p.status_for_nothing(row["path"]))
            if response.status != status:
                problems.append("status line (the program writes nothing)\n    have %s\n    want %s"
                                % (visible(response.status), visible(status)))
            if response.has("content-security-policy"):
                problems.append("the answer carries the program's headers, though the program writes nothing")
            return problems
        status, headers, body = want
        if response.status != status:
            problems.append("status line\n    have %s\n    want %s" % (visible(response.status), visible(status)))
        for name, value in headers:
            key = name.lower()
            have = response.header(key)
            if key == "content":
                if p.bare_content and have != b"":
                    problems.append("the bare Content: line: have %s" % ("none" if have is None else visible(have)))
                if not p.bare_content and have is not None:
                    problems.append("a Content: line %s" % visible(have))
            elif key == "content-length":
                if have is None and p.content_length == "kept":
                    problems.append("no Content-Length, the program sent %s" % visible(value))
            elif have != value:
                problems.append("%s\n    have %s\n    want %s"
                                % (name, "none" if have is None else visible(have), visible(value)))
        length = response.header("content-length")
        if length is not None and length != str(len(body)).encode():
            problems.append("Content-Length %s against the program's body of %d bytes" % (visible(length), len(body)))
        if head_request:
            if response.body:
                problems.append("%d body bytes after the header of an answer to HEAD" % len(response.body))
        elif response.body != body:
            problems.append("body (%d bytes, want %d)\n    have %s\n    want %s\n    %s"
                            % (len(response.body), len(body), visible(response.body), visible(body),
                               first_difference(response.body, body)))
        return problems

    def check_cgi_fcgi(self, row):
        env = {"REQUEST_METHOD": row["method"], "SERVER_PROTOCOL": "HTTP/1.1", "PATH_INFO": row["path"],
               "QUERY_STRING": row["query"], "GATEWAY_INTERFACE": "CGI/1.1"}
        body = latin1(self.placed(row["body"]))
        if body:
            env["CONTENT_LENGTH"] = str(len(body))
        for name, value in row["headers"]:
            key = name.upper().replace("-", "_")
            env[key if key == "CONTENT_TYPE" else "HTTP_" + key] = value
        host, port = self.address
        run = subprocess.run(["cgi-fcgi", "-bind", "-connect", "%s:%d" % (host, port)], input=body,
                             env={k: latin1(v) for k, v in env.items()}, capture_output=True, timeout=TIMEOUT)
        want = latin1(row["output"])
        if run.stdout != want:
            return ["the whole answer (%d bytes, want %d)\n    have %s\n    want %s\n    %s"
                    % (len(run.stdout), len(want), visible(run.stdout), visible(want),
                       first_difference(run.stdout, want))]
        return []

    def check_files(self, row, trees, entries=None):
        """The files in `trees` against the row's files after (or `entries`)."""
        entries = row["after"] if entries is None else entries
        have = self.drives.leaves(trees)
        problems = compare_files(have, expected_leaves(entries, self.drives.keep))
        if problems:
            return ["files after differ:\n    " + "\n    ".join(problems)]
        owners = {e["name"] for e in entries if "owner" in e}
        if self.drives.uid >= 0:
            strangers = [n for n, v in have.items() if v[0] == "file" and v[2] != self.drives.uid and n not in owners]
            if strangers:
                return ["files not the account %s's: %s" % (self.drives.account, ", ".join(strangers))]
        return []

    def log_offsets(self):
        return {log: size_of(log) for log in self.logs}

    def program_lines(self, offsets):
        """The lines of the program's failure log that reached the server's
        logs since `offsets`, as the server wrote them."""
        new = b"".join(read_from(log, offsets[log]) for log in self.logs)
        return [line for line in new.split(b"\n") if PROGRAM_LINE in line]

    def in_log(self, line: bytes) -> bytes:
        """A line of the program's failure log as this server writes it."""
        return in_log(line, self.profile.log)

    def program_running(self):
        """Whether any process runs the server's CGI program (--program)."""
        program = os.path.realpath(self.args.program)
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % pid) == program:
                        return True
                except OSError:
                    pass
        return False

    def check_log(self, row, offsets):
        form = self.profile.log
        if not row["log"] or form is None or not self.logs:
            return []
        wanted = [in_log(latin1(line), form) for line in row["log"]]
        deadline = time.monotonic() + LOG_WAIT
        while True:
            new = b"".join(read_from(log, offsets[log]) for log in self.logs)
            missing = [w for w in wanted if w not in new]
            if not missing or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if missing:
            lines = [line for line in new.split(b"\n") if PROGRAM_LINE in line]
            have = "; ".join(visible(x, 300) for x in lines) or "no line of the program"
            return ["the failure log's line is not in %s\n    want %s\n    have %s"
                    % (" or ".join(self.logs), visible(missing[0]), have)]
        return []

    # ------------------------------------------------ the accounting

    def report(self, name, problems):
        if problems:
            self.failed += 1
            print("FAIL [%s] %s: %s" % (self.profile.name, name, "\n  ".join(problems)), flush=True)
        else:
            self.passed += 1
            print("ok   [%s] %s" % (self.profile.name, name), flush=True)

    def run_table(self, rows, carry=True):
        wanted = {name for t in self.tagged for name in t.rows}
        for row in rows:
            if row["name"] in wanted:
                self.rows_by_name[row["name"]] = row
            if not carry:
                continue
            why = self.why_not(row)
            if why:
                self.not_carried[why] = self.not_carried.get(why, 0) + 1
                continue
            started = time.monotonic()
            problems, _ = self.carry(row)
            self.times.append((time.monotonic() - started, row["name"]))
            self.report(row["name"], problems)
            if self.profile.settle and any(not_a_file(e) for e in row["before"] + row["after"]):
                time.sleep(self.profile.settle)

    def run_tagged(self):
        for tagged in self.tagged:
            try:
                problems = tagged.check(self)
            except (OSError, KeyError, subprocess.SubprocessError) as e:
                problems = ["could not be carried: %r" % e]
            self.report("server/" + tagged.name, problems)


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def read_from(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read()
    except OSError:
        return b""


def in_log(line: bytes, form: str) -> bytes:
    """A failure-log line as the server writes it into its error log."""
    if form in ("apache", "hex"):
        out = bytearray()
        for b in line:
            if b == 0x5C and form == "apache":
                out += b"\\\\"
            elif b < 0x20 or b >= 0x7F:
                out += b"\\x%02x" % b
            else:
                out.append(b)
        return bytes(out)
    if form == "nginx":
        return line[:1800]
    return line


# ---------------------------------------------------------------- the tally


def tally(path, server, passed, failed, not_carried):
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"server": server, "ok": passed, "failed": failed, "not_carried": not_carried}) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--rows", required=True)
    run.add_argument("--server", required=True, choices=sorted(profiles.PROFILES))
    run.add_argument("--url", required=True)
    run.add_argument("--drives", required=True)
    run.add_argument("--account")
    run.add_argument("--log", action="append", default=[])
    run.add_argument("--setting", action="append", default=[])
    run.add_argument("--keep-dir", action="append", default=[])
    run.add_argument("--program")
    run.add_argument("--tally")
    run.add_argument("--only-tagged", action="store_true")
    note = sub.add_parser("note")
    note.add_argument("--tally")
    note.add_argument("--server", required=True)
    note.add_argument("check")
    note.add_argument("outcome", choices=["ok", "fail"])
    note.add_argument("detail", nargs="?", default="")
    total = sub.add_parser("total")
    total.add_argument("--tally", required=True)
    args = parser.parse_args()

    if args.command == "note":
        if args.outcome == "ok":
            print("ok   [%s] %s" % (args.server, args.check), flush=True)
        else:
            print("FAIL [%s] %s: %s" % (args.server, args.check, args.detail), flush=True)
        tally(args.tally, args.server, int(args.outcome == "ok"), int(args.outcome == "fail"), {})
        return 0

    if args.command == "total":
        counts = {}
        try:
            with open(args.tally, encoding="utf-8") as f:
                entries = [json.loads(line) for line in f]
        except OSError:
            entries = []
        for e in entries:
            c = counts.setdefault(e["server"], [0, 0])
            c[0] += e["ok"]
            c[1] += e["failed"]
        for server, (passed, failed) in counts.items():
            print("  %-28s %5d ok %5d failed" % (server, passed, failed))
        passed = sum(c[0] for c in counts.values())
        failed = sum(c[1] for c in counts.values())
        print("%d checks: %d ok, %d failed" % (passed + failed, passed, failed))
        return 1 if failed or not passed else 0

    profile = profiles.PROFILES[args.server]
    carrier = Carrier(args, profile)
    started = time.monotonic()
    carrier.run_table(read_rows(args.rows), carry=not args.only_tagged)
    carrier.run_tagged()
    slowest = ", ".join("%s %.1f s" % (name, t) for t, name in sorted(carrier.times, reverse=True)[:3])
    print("[%s] %d rows ok, %d failed in %.0f s (slowest: %s); not carried: %s" % (
        profile.name, carrier.passed, carrier.failed, time.monotonic() - started, slowest or "none",
        "; ".join("%d %s" % (n, why) for why, n in sorted(carrier.not_carried.items())) or "none"), flush=True)
    tally(args.tally, profile.name, carrier.passed, carrier.failed, carrier.not_carried)
    return 1 if carrier.failed else 0


if __name__ == "__main__":
    sys.exit(main())
