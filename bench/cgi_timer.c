/* Times CGI runs side by side: each job file names a program, its argument
 * list, its exact environment and a file for standard input; standard output
 * goes to /dev/null. The jobs run in turn, round after round (the order
 * rotating), so that every job sees the same machine. For each job it prints
 * its wall time from spawn to exit, its CPU time and its peak resident memory.
 *
 * Usage: cgi_timer WARMUP_ROUNDS ROUNDS JOB_FILE...
 *        cgi_timer --count JOB_FILE...
 * Job file lines: "name TEXT", "stdin PATH", "env NAME=VALUE", "arg TEXT"
 * (the first arg is the program's path), and "stdout pipe": standard output
 * a pipe that the timer reads to its end as fast as it can (a web server's
 * side of a CGI answer) rather than /dev/null. A job with a line
 * "fastcgi SOCKET_PATH" instead of args is a request to a FastCGI program
 * already listening on that Unix socket: its environment goes as PARAMS,
 * the stdin file as STDIN, and the run is timed from connect to END_REQUEST
 * (its CPU time and memory are the program's, which it does not see: 0).
 * Output, one line per job, tab-separated: name, runs, wall time in us
 * (median, mean, min), CPU time (user + system) in us (median), peak RSS in
 * KiB (the largest of the runs; never below the timer's own, which the
 * spawned process starts from). Exits 1 when a run does not exit with code 0.
 *
 * --count runs each job once under ptrace and prints, tab-separated: name,
 * system calls (the execve that starts it included, as strace counts them),
 * minor page faults and peak resident memory (VmHWM) of the program itself,
 * both read at its exit, so neither includes the timer's own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fcgi_client.h"

enum { kMaxItems = 64 };

struct job {
  char *name;
  char *stdin_path;
  int stdout_pipe;
  char *fastcgi_socket;
  struct fcgi_out request; /* a FastCGI job's request, built once */
  char *env[kMaxItems + 1];
  int env_count;
  char *argv[kMaxItems + 1];
  int argc;
  double *samples;
  double *cpu_samples;
  int count;
  long peak_rss_kib;
};

static void die(const char *what, const char *detail) {
  fprintf(stderr, "cgi_timer: %s: %s\n", what, detail);
  exit(2);
}

static void read_job(const char *path, struct job *job) {
  FILE *f = fopen(path, "r");
  if (f == NULL) die(path, strerror(errno));
  char *line = NULL;
  size_t size = 0;
  ssize_t n;
  while ((n = getline(&line, &size, f)) > 0) {
    if (line[n - 1] == '\n') line[--n] = '\0';
    char *space = strchr(line, ' ');
    if (space == NULL) continue;
    *space = '\0';
    char *value = strdup(space + 1);
    if (strcmp(line, "name") == 0) {
      job->name = value;
    } else if (strcmp(line, "stdin") == 0) {
      job->stdin_path = value;
    } else if (strcmp(line, "stdout") == 0 && strcmp(value, "pipe") == 0) {
      job->stdout_pipe = 1;
    } else if (strcmp(line, "env") == 0 && job->env_count < kMaxItems) {
      job->env[job->env_count++] = value;
    } else if (strcmp(line, "fastcgi") == 0) {
      job->fastcgi_socket = value;
    } else if (strcmp(line, "arg") == 0 && job->argc < kMaxItems) {
      job->argv[job->argc++] = value;
    } else {
      die(path, line);
    }
  }
  free(line);
  fclose(f);
  if (job->name == NULL || (job->argc == 0) == (job->fastcgi_socket == NULL))
    die(path, "needs a name and either an arg or a fastcgi socket");
  if (job->stdin_path == NULL) job->stdin_path = "/dev/null";
  if (job->fastcgi_socket != NULL) {
    struct fcgi_out body = {0};
    int fd = open(job->stdin_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(job->stdin_path, strerror(errno));
    char piece[65536];
    ssize_t got;
    while ((got = read(fd, piece, sizeof piece)) > 0) fcgi_put(&body, piece, (size_t)got);
    close(fd);
    fcgi_request(&job->request, job->env, body.data, body.size);
    free(body.data);
  }
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* One FastCGI request, connect to END_REQUEST, the answer read and dropped. */
static double fetch_once(struct job *job, double *cpu) {
  double start = now_us();
  struct fcgi_answer answer = {.fd = fcgi_connect(job->fastcgi_socket)};
  fcgi_send(answer.fd, &job->request);
  while (!answer.ended && !answer.closed) fcgi_read_some(&answer, 65536);
  close(answer.fd);
  double wall = now_us() - start;
  if (!answer.ended) die(job->name, "the connection ended before END_REQUEST");
  *cpu = 0;
  return wall;
}

/* One run, spawn to exit. Returns its wall time in microseconds. */
static double run_once(struct job *job, double *cpu) {
  if (job->fastcgi_socket != NULL) return fetch_once(job, cpu);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, job->stdin_path, O_RDONLY, 0);
  int out[2] = {-1, -1};
  if (job->stdout_pipe) {
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe2", strerror(errno));
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  double start = now_us();
  pid_t pid;
  int error = posix_spawn(&pid, job->argv[0], &actions, NULL, job->argv, job->env);
  if (error != 0) die(job->argv[0], strerror(error));
  if (job->stdout_pipe) {
    static char sink[1 << 20];
    close(out[1]);
    for (;;) {
      ssize_t n = read(out[0], sink, sizeof sink);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    close(out[0]);
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4", strerror(errno));
  double wall = now_us() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(job->name, "the run did not exit with code 0");
  if (usage.ru_maxrss > job->peak_rss_kib) job->peak_rss_kib = usage.ru_maxrss;
  *cpu = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return wall;
}

/* A field of /proc/PID/status ("VmHWM:") in KiB, or of /proc/PID/stat (by
 * its number, counted from 1) when KEY is NULL. */
static long proc_figure(pid_t pid, const char *key, int field) {
  char path[64], text[4096];
  snprintf(path, sizeof path, key ? "/proc/%d/status" : "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(path, strerror(errno));
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) die(path, "unreadable");
  text[n] = '\0';
  if (key != NULL) {
    char *at = strstr(text, key);
    if (at == NULL) die(path, key);
    return strtol(at + strlen(key), NULL, 10);
  }
  /* The command name (field 2) may hold spaces: count from its ')'. */
  char *p = strrchr(text, ')');
  for (int i = 2; p != NULL && i < field; ++i) p = strchr(p + 1, ' ');
  if (p == NULL) die(path, "short");
  return strtol(p + 1, NULL, 10);
}

/* One run under ptrace: system calls, minor faults and peak RSS. */
static void count_once(struct job *job) {
  if (job->fastcgi_socket != NULL) die(job->name, "--count takes CGI jobs only");
  pid_t pid = fork();
  if (pid < 0) die("fork", strerror(errno));
  if (pid == 0) {
    int in = open(job->stdin_path, O_RDONLY), out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    raise(SIGSTOP);
    execve(job->argv[0], job->argv, job->env);
    _exit(127);
  }
  int status;
  /* Stopped just before its execve: what the kernel does to start the
   * program counts, what the timer's child did before does not. */
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) die(job->name, "did not start");
  ptrace(PTRACE_SETOPTIONS, pid, NULL,
         (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  long faults_before = proc_figure(pid, NULL, 10), faults = 0, peak_kib = 0, calls = 0;
  int in_call = 0, deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, NULL, (void *)(long)deliver) != 0) die("ptrace", strerror(errno));
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid) die("waitpid", strerror(errno));
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      calls += !in_call;
      in_call = !in_call;
    } else if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXEC << 8)) {
      /* the new image: nothing to do */
    } else if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) {
      faults = proc_figure(pid, NULL, 10) - faults_before;
      peak_kib = proc_figure(pid, "VmHWM:", 0);
    } else {
      deliver = WSTOPSIG(status);
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(job->name, "the run did not exit with code 0");
  printf("%s\t%ld\t%ld\t%ld\n", job->name, calls, faults, peak_kib);
}

static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median_of(double *values, int count) {
  qsort(values, (size_t)count, sizeof(double), compare);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "--count") == 0) {
    for (int j = 2; j < argc; ++j) {
      struct job job = {0};
      read_job(argv[j], &job);
      count_once(&job);
    }
    return 0;
  }
  if (argc < 4) {
    fprintf(stderr, "usage: cgi_timer WARMUP_ROUNDS ROUNDS JOB_FILE... | cgi_timer --count JOB_FILE...\n");
    return 2;
  }
  int warmup = atoi(argv[1]);
  int rounds = atoi(argv[2]);
  int jobs_count = argc - 3;
  struct job *jobs = calloc((size_t)jobs_count, sizeof *jobs);
  for (int j = 0; j < jobs_count; ++j) {
    read_job(argv[3 + j], &jobs[j]);
    jobs[j].samples = calloc((size_t)rounds, sizeof(double));
    jobs[j].cpu_samples = calloc((size_t)rounds, sizeof(double));
  }
  for (int r = 0; r < warmup + rounds; ++r) {
    for (int k = 0; k < jobs_count; ++k) {
      struct job *job = &jobs[(r + k) % jobs_count];
      double cpu;
      double wall = run_once(job, &cpu);
      if (r >= warmup) {
        job->cpu_samples[job->count] = cpu;
        job->samples[job->count++] = wall;
      }
    }
  }
  for (int j = 0; j < jobs_count; ++j) {
    struct job *job = &jobs[j];
    double sum = 0;
    for (int i = 0; i < job->count; ++i) sum += job->samples[i];
    double median = median_of(job->samples, job->count);
    double cpu = median_of(job->cpu_samples, job->count);
    printf("%s\t%d\t%.1f\t%.1f\t%.1f\t%.1f\t%ld\n", job->name, job->count, median, sum / job->count, job->samples[0],
           cpu, job->peak_rss_kib);
  }
  return 0;
}
