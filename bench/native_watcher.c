// The native watcher that idle_watch.mjs sets beside the program: the same
// pass work, done the plainest way. Each pass tests that the folder exists,
// reads the ledger's whole text, lists the folder and stats every
// ".replay" file in it by its joined path; a pass starts every `interval`
// ms, `passes` of them. Once the last pass is over it prints, as one JSON
// line, the CPU time and the context switches it spent from the first
// pass's start, so its own start-up is not counted.
//
//   native_watcher <folder> <ledger> <passes> <interval ms>
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char* buffer;
static size_t capacity;

static long read_whole(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t length = 0;
  for (;;) {
    if (length == capacity) {
      capacity = capacity ? capacity * 2 : 1 << 16;
      buffer = realloc(buffer, capacity);
      if (!buffer) abort();
    }
    ssize_t got = read(fd, buffer + length, capacity - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += (size_t)got;
  }
  close(fd);
  return (long)length;
}

static int is_replay(const char* name) {
  size_t n = strlen(name);
  return n >= 7 && strcasecmp(name + n - 7, ".replay") == 0;
}

// Gives the number of replays stat'ed, or -1 when the folder is missing.
static long pass(const char* folder, const char* ledger) {
  struct stat info;
  if (stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) return -1;
  if (read_whole(ledger) < 0) return -1;
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  char path[4096];
  long count = 0;
  for (struct dirent* entry; (entry = readdir(dir));) {
    if (entry->d_type != DT_REG || !is_replay(entry->d_name)) continue;
    snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
    if (stat(path, &info) == 0) count += 1;
  }
  closedir(dir);
  return count;
}

static double cpu_us(const struct rusage* u) {
  return u->ru_utime.tv_sec * 1e6 + u->ru_utime.tv_usec + u->ru_stime.tv_sec * 1e6 + u->ru_stime.tv_usec;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <folder> <ledger> <passes> <interval ms>\n", argv[0]);
    return 2;
  }
  const char* folder = argv[1];
  const char* ledger = argv[2];
  int passes = atoi(argv[3]);
  long long interval_ns = atoll(argv[4]) * 1000000LL;
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long files = 0;
  for (int i = 0; i < passes; i++) {
    long long due_ns = start.tv_nsec + i * interval_ns;
    struct timespec due = {start.tv_sec + (time_t)(due_ns / 1000000000LL), (long)(due_ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
    }
    files = pass(folder, ledger);
    if (files < 0) {
      fprintf(stderr, "native_watcher: the folder or the ledger cannot be read\n");
      return 1;
    }
  }
  getrusage(RUSAGE_SELF, &after);
  printf("{\"files\":%ld,\"cpuMs\":%.3f,\"voluntary\":%ld,\"involuntary\":%ld}\n", files,
         (cpu_us(&after) - cpu_us(&before)) / 1e3, after.ru_nvcsw - before.ru_nvcsw,
         after.ru_nivcsw - before.ru_nivcsw);
  return 0;
}
