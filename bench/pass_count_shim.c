// Loaded into the program under test with LD_PRELOAD by pass_folder.mjs:
// notes the time and URI of every answer the program gives a custom-scheme
// request, one line each, in the file named by PASS_COUNT_LOG. The page's
// commands are the requests on the ipc:// scheme, so this counts them
// without touching the program or the page.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef void (*finish_fn)(void*, void*);
typedef const char* (*uri_fn)(void*);

static int log_fd = -2;

void webkit_uri_scheme_request_finish_with_response(void* request, void* response) {
  static finish_fn real_finish;
  static uri_fn get_uri;
  if (!real_finish) {
    real_finish = (finish_fn)dlsym(RTLD_NEXT, "webkit_uri_scheme_request_finish_with_response");
    get_uri = (uri_fn)dlsym(RTLD_NEXT, "webkit_uri_scheme_request_get_uri");
  }
  if (log_fd == -2) {
    const char* path = getenv("PASS_COUNT_LOG");
    log_fd = path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  }
  if (log_fd >= 0 && get_uri) {
    // Read before finishing: the request may be released by it.
    const char* uri = get_uri(request);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char line[2048];
    int n = snprintf(line, sizeof line, "%lld.%06ld %s\n", (long long)ts.tv_sec, ts.tv_nsec / 1000, uri ? uri : "");
    if (n >= (int)sizeof line) {
      n = sizeof line - 1;
      line[n - 1] = '\n';
    }
    if (n > 0 && write(log_fd, line, (size_t)n) < 0) log_fd = -1;
  }
  real_finish(request, response);
}
