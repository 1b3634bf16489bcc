// A slow reader and a second client on one FastCGI process, for
// bench/fastcgi: how long a small getmemo waits while another peer takes a
// large answer slowly.
//
//   slow_reader SOCKET BIG_BODY SMALL_BODY STAY BIG_OUT SMALL_OUT
//
// Connects to the Unix socket SOCKET and sends a getmemo POST whose body is
// BIG_BODY (a large memo). Once the answer has begun and the program has had
// half a second to fill the socket's buffers, a second connection sends a
// getmemo POST with SMALL_BODY, and the time until its END_REQUEST is taken.
// Meanwhile the first connection is read 16 KiB every 0.1 s (160 KiB/s),
// as a client on a slow line reads through a server that does not buffer
// answers. The slow reader leaves (closes its connection) STAY seconds after
// it began, or as soon as the second answer is complete; the second answer is
// waited for up to STAY + 30 seconds in all. The STDOUT streams received go to
// BIG_OUT and SMALL_OUT.
//
// Prints one line: the second answer's latency in milliseconds (or
// "none"), whether the slow reader had left by then ("left" or "reading"),
// and the bytes of the large answer received. Exits 0 when the second answer
// was complete, 1 otherwise, 2 on a usage or connection error.

#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6 };
enum { SLOW_PIECE = 16 * 1024, SLOW_PERIOD_MS = 100 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void fail(const char* what) {
  perror(what);
  exit(2);
}

// A request being sent: records are appended to one buffer.
struct out {
  unsigned char data[8192];
  size_t size;
};

static void put(struct out* o, const void* bytes, size_t n) {
  if (o->size + n > sizeof o->data) {
    fprintf(stderr, "slow_reader: request too large\n");
    exit(2);
  }
  memcpy(o->data + o->size, bytes, n);
  o->size += n;
}

static void record(struct out* o, int type, const void* content, size_t n) {
  unsigned char h[8] = {1, (unsigned char)type, 0, 1, (unsigned char)(n >> 8), (unsigned char)n, 0, 0};
  put(o, h, sizeof h);
  put(o, content, n);
}

static void pair(unsigned char* params, size_t* size, const char* name, const char* value) {
  size_t nl = strlen(name), vl = strlen(value);
  if (nl > 127 || vl > 127 || *size + 2 + nl + vl > 1024) {
    fprintf(stderr, "slow_reader: parameter too long\n");
    exit(2);
  }
  params[(*size)++] = (unsigned char)nl;
  params[(*size)++] = (unsigned char)vl;
  memcpy(params + *size, name, nl);
  *size += nl;
  memcpy(params + *size, value, vl);
  *size += vl;
}

// Connects and sends a whole getmemo POST with BODY, closing the connection
// after the answer (no kept connection).
static int send_getmemo(const char* socket_path, const char* body) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(socket_path) >= sizeof address.sun_path) {
    fprintf(stderr, "slow_reader: socket path too long\n");
    exit(2);
  }
  strcpy(address.sun_path, socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) fail("connect");

  static struct out o;
  o.size = 0;
  unsigned char begin[8] = {0, 1 /* responder */, 0 /* no kept connection */};
  record(&o, BEGIN_REQUEST, begin, sizeof begin);
  unsigned char params[1024];
  size_t n = 0;
  char length[32];
  snprintf(length, sizeof length, "%zu", strlen(body));
  pair(params, &n, "GATEWAY_INTERFACE", "CGI/1.1");
  pair(params, &n, "SERVER_PROTOCOL", "HTTP/1.1");
  pair(params, &n, "REQUEST_METHOD", "POST");
  pair(params, &n, "SCRIPT_NAME", "/cgi-bin/ZorvanWebServerMemo");
  pair(params, &n, "PATH_INFO", "/getmemo");
  pair(params, &n, "REQUEST_URI", "/cgi-bin/ZorvanWebServerMemo/getmemo");
  pair(params, &n, "CONTENT_TYPE", "application/x-www-form-urlencoded");
  pair(params, &n, "CONTENT_LENGTH", length);
  pair(params, &n, "SERVER_NAME", "127.0.0.1");
  pair(params, &n, "REMOTE_ADDR", "127.0.0.1");
  record(&o, PARAMS, params, n);
  record(&o, PARAMS, "", 0);
  if (strlen(body) > 0) record(&o, STDIN, body, strlen(body));
  record(&o, STDIN, "", 0);
  for (size_t sent = 0; sent < o.size;) {
    ssize_t w = write(fd, o.data + sent, o.size - sent);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail("write");
    sent += (size_t)w;
  }
  return fd;
}

// The answer's records, taken apart as the bytes arrive in pieces of any size.
struct answer {
  int fd;
  FILE* out;
  unsigned char header[8];
  size_t header_have;
  size_t content_left, padding_left;
  int type;
  int ended;       // END_REQUEST arrived
  int closed;      // the connection ended
  long long stdout_bytes;
};

static void take(struct answer* a, const unsigned char* p, size_t n) {
  while (n > 0 && !a->ended) {
    if (a->header_have < 8) {
      size_t k = 8 - a->header_have < n ? 8 - a->header_have : n;
      memcpy(a->header + a->header_have, p, k);
      a->header_have += k, p += k, n -= k;
      if (a->header_have == 8) {
        a->type = a->header[1];
        a->content_left = (size_t)a->header[4] << 8 | a->header[5];
        a->padding_left = a->header[6];
        if (a->type == END_REQUEST) a->ended = 1;
      }
      continue;
    }
    if (a->content_left > 0) {
      size_t k = a->content_left < n ? a->content_left : n;
      if (a->type == STDOUT) {
        if (fwrite(p, 1, k, a->out) != k) fail("fwrite");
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
static ssize_t read_some(struct answer* a, size_t limit) {
  unsigned char buffer[64 * 1024];
  if (limit > sizeof buffer) limit = sizeof buffer;
  ssize_t r;
  do r = read(a->fd, buffer, limit);
  while (r < 0 && errno == EINTR);
  if (r <= 0) {
    a->closed = 1;
    return r;
  }
  take(a, buffer, (size_t)r);
  return r;
}

static void open_out(struct answer* a, const char* path) {
  a->out = fopen(path, "wb");
  if (a->out == NULL) fail(path);
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: slow_reader SOCKET BIG_BODY SMALL_BODY STAY BIG_OUT SMALL_OUT\n");
    return 2;
  }
  const char* socket_path = argv[1];
  double stay_ms = atof(argv[4]) * 1e3;
  if (!(stay_ms > 0)) {
    fprintf(stderr, "slow_reader: STAY must be a number of seconds above 0\n");
    return 2;
  }
  struct answer slow = {0}, quick = {0};
  open_out(&slow, argv[5]);
  open_out(&quick, argv[6]);

  double start = now_ms();
  slow.fd = send_getmemo(socket_path, argv[2]);
  // The answer has begun: its first piece is here.
  struct pollfd first = {slow.fd, POLLIN, 0};
  if (poll(&first, 1, 10000) != 1) {
    fprintf(stderr, "slow_reader: no answer to the large getmemo within 10 s\n");
    return 2;
  }
  read_some(&slow, SLOW_PIECE);
  double next_slow_read = now_ms() + SLOW_PERIOD_MS;
  // Half a second, read slowly, for the program to fill the socket's buffers.
  for (double began = now_ms(); next_slow_read < began + 500; next_slow_read += SLOW_PERIOD_MS) {
    usleep(SLOW_PERIOD_MS * 1000);
    if (!slow.closed) read_some(&slow, SLOW_PIECE);
  }

  double sent = now_ms();
  quick.fd = send_getmemo(socket_path, argv[3]);
  double latency = -1, give_up = start + stay_ms + 30000;
  int slow_open = 1, left_first = 0;
  while (latency < 0 && !quick.closed) {
    double t = now_ms();
    if (slow_open && (t >= start + stay_ms || slow.closed)) {
      close(slow.fd);
      slow_open = 0;
      left_first = 1;
    }
    if (t >= give_up) break;
    double wake = give_up;
    if (slow_open) wake = next_slow_read < start + stay_ms ? next_slow_read : start + stay_ms;
    int timeout = wake > t ? (int)(wake - t) + 1 : 0;
    struct pollfd p = {quick.fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready > 0) {
      read_some(&quick, 64 * 1024);
      if (quick.ended) latency = now_ms() - sent;
    }
    if (slow_open && now_ms() >= next_slow_read) {
      read_some(&slow, SLOW_PIECE);
      next_slow_read += SLOW_PERIOD_MS;
    }
  }
  if (slow_open) close(slow.fd);
  fclose(slow.out);
  fclose(quick.out);
  if (latency < 0) {
    printf("none %s %lld\n", left_first ? "left" : "reading", slow.stdout_bytes);
    return 1;
  }
  printf("%.1f %s %lld\n", latency, left_first ? "left" : "reading", slow.stdout_bytes);
  return 0;
}
