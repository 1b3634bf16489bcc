/* The floor: the least a CGI program can do. It writes a fixed answer of
 * the program's shape (status, headers, a 30-byte body) in one write and
 * exits. Built static, as the program is. Built with -DREAD_BODY it first
 * reads its standard input to the end, as a program that takes a request
 * body must: behind a web server that means waiting for the server to
 * write the body. */
#include <unistd.h>

static const char answer[] =
    "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 30\r\n"
    "Content-Security-Policy: default-src 'none'\r\nContent:\r\n\r\n"
    "Informacoes salvas com sucesso";

int main(void) {
#ifdef READ_BODY
  char body[4096];
  while (read(0, body, sizeof body) > 0) {
  }
#endif
  return write(1, answer, sizeof answer - 1) == (ssize_t)(sizeof answer - 1) ? 0 : 1;
}
