// A libfcgi responder that answers every request with fixed bytes, for
// bench/fastcgi: the least a FastCGI program built on libfcgi can do.
//
//   fixed_answer SOCKET ANSWER_FILE PROCESSES
//
// Reads ANSWER_FILE (a whole CGI answer: header lines, an empty line, the
// body) once, listens on the Unix socket SOCKET, and serves from PROCESSES
// processes that share the listener, each taking one connection at a time
// (a kept connection would hold its process until the peer closes it).
// It reads nothing of a request; it writes the answer and ends the request.
// The first process forks them and waits; SIGTERM to it stops them all.

#include <fcgiapp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static char* read_file(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (*size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
    perror(path);
    exit(1);
  }
  char* bytes = malloc((size_t)*size + 1);
  if (bytes == NULL || fread(bytes, 1, (size_t)*size, f) != (size_t)*size) {
    perror(path);
    exit(1);
  }
  fclose(f);
  return bytes;
}

static pid_t* children;
static int count;

// The first process only watches; on SIGTERM it ends the others and exits.
static void stop(int signal_number) {
  (void)signal_number;
  for (int i = 0; i < count; ++i) kill(children[i], SIGTERM);
  for (int i = 0; i < count; ++i) waitpid(children[i], NULL, 0);
  _exit(0);
}

static void serve(int listener, const char* answer, int size) {
  FCGX_Request request;
  FCGX_InitRequest(&request, listener, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    FCGX_PutStr(answer, size, request.out);
    FCGX_Finish_r(&request);
  }
}

int main(int argc, char** argv) {
  if (argc != 4 || atoi(argv[3]) < 1) {
    fprintf(stderr, "usage: fixed_answer SOCKET ANSWER_FILE PROCESSES\n");
    return 2;
  }
  long size;
  char* answer = read_file(argv[2], &size);
  int processes = atoi(argv[3]);
  if (FCGX_Init() != 0) {
    fprintf(stderr, "fixed_answer: FCGX_Init failed\n");
    return 1;
  }
  umask(0);  // the web server's account connects to the socket
  int listener = FCGX_OpenSocket(argv[1], 64);
  if (listener < 0) {
    fprintf(stderr, "fixed_answer: cannot listen on %s\n", argv[1]);
    return 1;
  }
  children = calloc((size_t)processes, sizeof *children);
  if (children == NULL) return 1;
  for (int i = 0; i < processes; ++i) {
    pid_t child = fork();
    if (child < 0) {
      perror("fork");
      stop(SIGTERM);
    }
    if (child == 0) {
      signal(SIGTERM, SIG_DFL);
      serve(listener, answer, (int)size);
      return 0;
    }
    children[count++] = child;
  }
  signal(SIGTERM, stop);
  for (;;) pause();
}
