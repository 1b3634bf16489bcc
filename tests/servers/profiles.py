"""What each web server does to the program's answers.

A profile is what tells one server's carrier apart from another's: which of
the program's header lines arrive, what the client gets when the program
writes nothing, which request bodies and methods the server passes on, and
in what form the program's failure log reaches the server's error log. The
answers' bytes themselves come from the case table, never from here.
"""

from dataclasses import dataclass, replace

SERVER_ERROR = "HTTP/1.1 500 Internal Server Error"
OK_200 = "HTTP/1.1 200 OK"
MOVED = "HTTP/1.1 301 Moved Permanently"
BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway"
NOT_FOUND = "HTTP/1.1 404 Not Found"

# The methods the rows use; a server may refuse some of them.
METHODS = frozenset({"GET", "POST", "PUT", "DELETE", "OPTIONS", "BREW"})


@dataclass(frozen=True)
class Profile:
    name: str
    # "http": an HTTP server at a URL; "cgi-fcgi": libfcgi's cgi-fcgi,
    # which hands a CGI request (variables and standard input) to the
    # program on a listener and writes its whole answer out.
    transport: str = "http"
    # The program's Content-Length: "kept" (it arrives whenever the program
    # sent one), "maybe" (the server may send the body chunked instead).
    # Whenever a Content-Length arrives it must be the body's.
    content_length: str = "kept"
    # Whether the bare "Content:" line that ends the program's header block
    # reaches the client (as "Content: ").
    bare_content: bool = False
    # The status line when the program writes nothing (a path that names no
    # action), and when the URL has no path after the program's name.
    nothing_status: str = SERVER_ERROR
    bare_status: str = ""
    # Whether a body sent chunked reaches the program (with or without a
    # length), the methods the server hands to the program, and whether it
    # takes a body with GET.
    chunked: bool = True
    methods: frozenset = METHODS
    body_with_get: bool = True
    # Whether the program sees the client's Host header as it was sent (a
    # balancer asks its web hosts in the name of its upstream).
    host: bool = True
    # Longest request line the server takes with its default limits.
    max_request_line: int = 8000
    # How a line of the failure log appears in the server's error log: "raw"
    # (as written), "hex" (bytes outside printable ASCII as \xhh), "apache"
    # (that, and backslashes doubled), "nginx" (cut after its first 1800
    # bytes); None: the line goes nowhere the carrier can read.
    log: str | None = "raw"
    # Seconds to wait after a row that put something other than a file
    # below a top-level directory (a directory, FIFO or link where memos
    # go): the next row may put a file there, and another web host's mount
    # of a shared volume keeps the old entry for a second (GlusterFS's FUSE
    # entry and attribute timeouts), answering "Is a directory" or
    # "Invalid argument" meanwhile.
    settle: float = 0.0
    # Request bodies above this many bytes are not sent through this server:
    # the stage's time is bounded, and another carrier of the same kind
    # takes them. 0: no limit.
    max_body: int = 0

    def status_for_nothing(self, path: str) -> str:
        return self.bare_status if path == "" and self.bare_status else self.nothing_status


_LIGHTTPD = Profile("lighttpd", body_with_get=False, methods=METHODS - {"BREW"})
_APACHE = Profile("apache", content_length="maybe", bare_content=True, log="apache")
_NGINX = Profile("nginx", bare_content=True, nothing_status=BAD_GATEWAY, bare_status=MOVED, log="nginx")

# The rows with bodies of 50 MB go through one server running the program
# as a CGI program (lighttpd), one starting it in its FastCGI mode (Apache's
# mod_fcgid) and one talking to it as the package's service (nginx); each of
# them takes a few seconds a server.
BIG = 16 << 20

PROFILES = {
    p.name: p
    for p in [
        # lighttpd drops the bare "Content:" line and keeps the program's
        # Content-Length; it answers an empty answer with a 500 of its own,
        # a GET with a body with a 400 and a method it does not know with a
        # 501. It writes a CGI program's standard error as it comes, a
        # FastCGI program's with bytes escaped.
        replace(_LIGHTTPD, name="lighttpd-cgi"),
        replace(_LIGHTTPD, name="lighttpd-fastcgi", log="hex", max_body=BIG),
        # Apache keeps "Content:" (as "Content: ") and sends the program's
        # Content-Length only when the whole body arrived before it sent the
        # header, chunked otherwise; mod_fcgid always sends it. Its error log
        # escapes a line, but for mod_cgid, whose programs write into it
        # themselves. mod_proxy_fcgi passes an empty answer on as an empty
        # 200; the program's URL with no path after it matches no ProxyPass.
        replace(_APACHE, name="apache-cgi", max_body=BIG),
        replace(_APACHE, name="apache-cgid", log="raw", max_body=BIG),
        replace(_APACHE, name="apache-fcgid", content_length="kept"),
        replace(_APACHE, name="apache-proxy-fcgi", nothing_status=OK_200, bare_status=NOT_FOUND, max_body=BIG),
        replace(_APACHE, name="apache-proxy-fcgi-memo-dirs", nothing_status=OK_200, bare_status=NOT_FOUND),
        # nginx passes "Content:" on; a FastCGI answer of nothing is its
        # 502; the program's URL with no path after it is redirected to the
        # location's "/". fcgiwrap writes the program's standard error as
        # its own.
        replace(_NGINX, name="nginx-fastcgi"),
        replace(_NGINX, name="nginx-fcgiwrap", log="raw", max_body=BIG),
        # The Debian package as installed: Apache with its default MPM
        # (event, so "a2enmod cgi" gives mod_cgid), lighttpd's CGI writing
        # the program's standard error into its error log, the FastCGI
        # service behind nginx. Request bodies over 1 MB are left to
        # tests/servers/run, which sends them through the servers it starts.
        replace(_APACHE, name="package-apache-cgi", log="raw", max_body=1 << 20),
        # With the snippet's FastCGI lines, the program's URL with no path
        # after it is still the CGI lines' (an empty CGI answer: a 500).
        replace(_APACHE, name="package-apache-proxy-fcgi", nothing_status=OK_200, bare_status=SERVER_ERROR,
                max_body=1 << 20),
        replace(_LIGHTTPD, name="package-lighttpd-cgi", max_body=1 << 20),
        replace(_LIGHTTPD, name="package-lighttpd-fastcgi", log="hex", max_body=1 << 20),
        replace(_NGINX, name="package-nginx-fastcgi", max_body=1 << 20),
        # The cluster's balancer: nginx passing requests to the lighttpd of
        # either web host (mod_cgi), whose answers it passes on as they are,
        # onto the GlusterFS volume.
        replace(_LIGHTTPD, name="cluster-balancer", host=False, settle=1.5, max_body=1 << 20),
        # cgi-fcgi writes the program's answer as it came: compared whole.
        Profile("cgi-fcgi", transport="cgi-fcgi", chunked=False, log=None, max_body=BIG),
        Profile("cgi-fcgi-memo-dirs", transport="cgi-fcgi", chunked=False, log=None),
    ]
}
