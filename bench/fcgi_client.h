// A FastCGI client's side of one request, for the benchmark helpers
// (cgi_timer): a Unix-socket connection, a request built as a
// web server sends it (BEGIN_REQUEST, PARAMS, STDIN, no kept connection),
// and the answer's records taken apart as their bytes arrive in pieces of
// any size. Every failure prints why and exits with code 2.
#ifndef ZORVAN_BENCH_FCGI_CLIENT_H
#define ZORVAN_BENCH_FCGI_CLIENT_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { FCGI_BEGIN_REQUEST = 1, FCGI_END_REQUEST = 3, FCGI_PARAMS = 4, FCGI_STDIN = 5, FCGI_STDOUT = 6 };

static void fcgi_fail(const char* what) {
  perror(what);
  exit(2);
}

// A request being built: records appended to one growing buffer.
struct fcgi_out {
  unsigned char* data;
  size_t size, capacity;
};

static void fcgi_put(struct fcgi_out* o, const void* bytes, size_t n) {
  if (o->size + n > o->capacity) {
    size_t capacity = o->capacity ? o->capacity : 4096;
    while (capacity < o->size + n) capacity *= 2;
    o->data = realloc(o->data, capacity);
    if (o->data == NULL) fcgi_fail("realloc");
    o->capacity = capacity;
  }
  if (n > 0) memcpy(o->data + o->size, bytes, n);
  o->size += n;
}

// One record of TYPE for request 1; content of more than 65535 bytes goes in
// several records.
static void fcgi_record(struct fcgi_out* o, int type, const void* content, size_t n) {
  const unsigned char* p = content;
  do {
    size_t k = n > 65535 ? 65535 : n;
    unsigned char h[8] = {1, (unsigned char)type, 0, 1, (unsigned char)(k >> 8), (unsigned char)k, 0, 0};
    fcgi_put(o, h, sizeof h);
    fcgi_put(o, p, k);
    p += k, n -= k;
  } while (n > 0);
}

static void fcgi_length(struct fcgi_out* o, size_t n) {
  if (n < 128) {
    unsigned char b = (unsigned char)n;
    fcgi_put(o, &b, 1);
  } else {
    unsigned char b[4] = {(unsigned char)(n >> 24 | 0x80), (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                          (unsigned char)n};
    fcgi_put(o, b, 4);
  }
}

// A PARAMS name-value pair from an environment entry "NAME=VALUE".
static void fcgi_pair(struct fcgi_out* params, const char* entry) {
  const char* eq = strchr(entry, '=');
  size_t name = eq ? (size_t)(eq - entry) : strlen(entry);
  const char* value = eq ? eq + 1 : "";
  fcgi_length(params, name);
  fcgi_length(params, strlen(value));
  fcgi_put(params, entry, name);
  fcgi_put(params, value, strlen(value));
}

static int fcgi_connect(const char* socket_path) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(socket_path) >= sizeof address.sun_path) {
    fprintf(stderr, "fcgi client: socket path too long: %s\n", socket_path);
    exit(2);
  }
  strcpy(address.sun_path, socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fcgi_fail("socket");
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) fcgi_fail(socket_path);
  return fd;
}

// The whole request: its PARAMS the entries of ENV (a list ending with
// NULL), its STDIN the BODY.
static void fcgi_request(struct fcgi_out* o, char* const* env, const void* body, size_t body_size) {
  o->size = 0;
  unsigned char begin[8] = {0, 1 /* responder */, 0 /* no kept connection */};
  fcgi_record(o, FCGI_BEGIN_REQUEST, begin, sizeof begin);
  struct fcgi_out params = {0};
  for (char* const* e = env; *e != NULL; ++e) fcgi_pair(&params, *e);
  if (params.size > 0) fcgi_record(o, FCGI_PARAMS, params.data, params.size);
  free(params.data);
  fcgi_record(o, FCGI_PARAMS, "", 0);
  if (body_size > 0) fcgi_record(o, FCGI_STDIN, body, body_size);
  fcgi_record(o, FCGI_STDIN, "", 0);
}

static void fcgi_send(int fd, const struct fcgi_out* o) {
  for (size_t sent = 0; sent < o->size;) {
    ssize_t w = write(fd, o->data + sent, o->size - sent);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fcgi_fail("write");
    sent += (size_t)w;
  }
}

// The answer's records, taken apart as the bytes arrive. STDOUT content
// goes to `out` when it is not NULL.
struct fcgi_answer {
  int fd;
  FILE* out;
  unsigned char header[8];
  size_t header_have;
  size_t content_left, padding_left;
  int type;
  int ended;   // END_REQUEST arrived
  int closed;  // the connection ended
  long long stdout_bytes;
};

static void fcgi_take(struct fcgi_answer* a, const unsigned char* p, size_t n) {
  while (n > 0 && !a->ended) {
    if (a->header_have < 8) {
      size_t k = 8 - a->header_have < n ? 8 - a->header_have : n;
      memcpy(a->header + a->header_have, p, k);
      a->header_have += k, p += k, n -= k;
      if (a->header_have == 8) {
        a->type = a->header[1];
        a->content_left = (size_t)a->header[4] << 8 | a->header[5];
        a->padding_left = a->header[6];
        if (a->type == FCGI_END_REQUEST) a->ended = 1;
      }
      continue;
    }
    if (a->content_left > 0) {
      size_t k = a->content_left < n ? a->content_left : n;
      if (a->type == FCGI_STDOUT) {
        if (a->out != NULL && fwrite(p, 1, k, a->out) != k) fcgi_fail("fwrite");
        a->stdout_bytes += (long long)k;
      }
      a->content_left -= k, p += k, n -= k;
      continue;
    }
    size_t k = a->padding_left < n ? a->padding_left : n;
    a->padding_left -= k, p += k, n -= k;
    if (a->padding_left == 0) a->header_have = 0;
  }
}

// Reads at most LIMIT bytes once; returns what read returned.
static ssize_t fcgi_read_some(struct fcgi_answer* a, size_t limit) {
  unsigned char buffer[64 * 1024];
  if (limit > sizeof buffer) limit = sizeof buffer;
  ssize_t r;
  do r = read(a->fd, buffer, limit);
  while (r < 0 && errno == EINTR);
  if (r <= 0) {
    a->closed = 1;
    return r;
  }
  fcgi_take(a, buffer, (size_t)r);
  return r;
}

#endif
