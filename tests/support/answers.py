"""The bytes of the program's answers for the Python tests: the same bytes
tests/blackbox/answers.h states for the C++ tests, written here from what
callers receive, never taken from the program's own code.
"""

# setmemo's success message and the answer to an empty or missing "path",
# in Windows-1252 bytes.
SAVED = b"Informa\xe7\xf5es salvas com sucesso"
NO_DIRECTORY = b"Diret\xf3rio de memos n\xe3o informado"
# A body that ended before its length; a disk that filled up while saving.
READ_ERROR = b"Stream read error"
WRITE_ERROR = b"Stream write error"
# What begins each line of the failure log.
LOG_PREFIX = b"ZorvanWebServerMemo: "


def header(status, length):
    """The header block before `length` bytes of content; `status` is the
    status line's code and text (b"200 OK"); no Content-Length for none."""
    block = b"Status: " + status + b"\r\nContent-Type: text/html\r\n"
    if length:
        block += b"Content-Length: %d\r\n" % length
    return block + b"Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"


def ok(content):
    """A whole answer with status 200."""
    return header(b"200 OK", len(content)) + content


def logged(action, message):
    """One line of the failure log."""
    return LOG_PREFIX + action + b": " + message + b"\n"
