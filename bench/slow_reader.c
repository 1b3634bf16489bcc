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
#include <time.h>
#include <unistd.h>

#include "fcgi_client.h"

enum { SLOW_PIECE = 16 * 1024, SLOW_PERIOD_MS = 100 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Connects and sends a whole getmemo POST with BODY, closing the connection
// after the answer (no kept connection).
static int send_getmemo(const char* socket_path, const char* body) {
  int fd = fcgi_connect(socket_path);
  char length[48];
  snprintf(length, sizeof length, "CONTENT_LENGTH=%zu", strlen(body));
  char* env[] = {"GATEWAY_INTERFACE=CGI/1.1",
                 "SERVER_PROTOCOL=HTTP/1.1",
                 "REQUEST_METHOD=POST",
                 "SCRIPT_NAME=/cgi-bin/ZorvanWebServerMemo",
                 "PATH_INFO=/getmemo",
                 "REQUEST_URI=/cgi-bin/ZorvanWebServerMemo/getmemo",
                 "CONTENT_TYPE=application/x-www-form-urlencoded",
                 length,
                 "SERVER_NAME=127.0.0.1",
                 "REMOTE_ADDR=127.0.0.1",
                 NULL};
  static struct fcgi_out o;
  fcgi_request(&o, env, body, strlen(body));
  fcgi_send(fd, &o);
  return fd;
}

static void open_out(struct fcgi_answer* a, const char* path) {
  a->out = fopen(path, "wb");
  if (a->out == NULL) fcgi_fail(path);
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
  struct fcgi_answer slow = {0}, quick = {0};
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
  fcgi_read_some(&slow, SLOW_PIECE);
  double next_slow_read = now_ms() + SLOW_PERIOD_MS;
  // Half a second, read slowly, for the program to fill the socket's buffers.
  for (double began = now_ms(); next_slow_read < began + 500; next_slow_read += SLOW_PERIOD_MS) {
    usleep(SLOW_PERIOD_MS * 1000);
    if (!slow.closed) fcgi_read_some(&slow, SLOW_PIECE);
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
    if (ready < 0 && errno != EINTR) fcgi_fail("poll");
    if (ready > 0) {
      fcgi_read_some(&quick, 64 * 1024);
      if (quick.ended) latency = now_ms() - sent;
    }
    if (slow_open && now_ms() >= next_slow_read) {
      fcgi_read_some(&slow, SLOW_PIECE);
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
