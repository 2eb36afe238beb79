// Preloaded into the agent by the clock step test: shifts the wall clock (CLOCK_REALTIME and
// its coarse form, gettimeofday, time) of the process by a whole number of seconds read from
// the file named by QZ_REALTIME_SHIFT_FILE, so that the test steps the agent's wall clock by
// rewriting the file. The monotonic clocks, and the waits timed on them, stay as they are, as
// they do when an operator or a time daemon steps a real clock. The file is read again at most
// every 50 ms of monotonic time; without it (or with text that is no number) the shift is 0.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn realClockGettime(void) {
  static _Atomic(clock_gettime_fn) fn = NULL;
  clock_gettime_fn f = atomic_load(&fn);
  if (f == NULL) {
    f = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    atomic_store(&fn, f);
  }
  return f;
}

static _Atomic long long shiftSeconds = 0;
static _Atomic long long readAtNanos = -1;  // monotonic time of the last read; -1: never

static long long currentShift(void) {
  struct timespec mono;
  if (realClockGettime()(CLOCK_MONOTONIC, &mono) != 0) {
    return atomic_load(&shiftSeconds);
  }
  const long long now = (long long)mono.tv_sec * 1000000000LL + mono.tv_nsec;
  const long long last = atomic_load(&readAtNanos);
  if (last >= 0 && now - last < 50000000LL) {
    return atomic_load(&shiftSeconds);
  }
  atomic_store(&readAtNanos, now);
  const char* path = getenv("QZ_REALTIME_SHIFT_FILE");
  long long shift = 0;
  if (path != NULL) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[32];
      const ssize_t n = read(fd, text, sizeof text - 1);
      close(fd);
      if (n > 0) {
        text[n] = '\0';
        shift = strtoll(text, NULL, 10);
      }
    }
  }
  atomic_store(&shiftSeconds, shift);
  return shift;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  const int r = realClockGettime()(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec += (time_t)currentShift();
  }
  return r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  (void)tz;
  struct timespec ts;
  const int r = clock_gettime(CLOCK_REALTIME, &ts);
  if (r == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
  }
  return r;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    return (time_t)-1;
  }
  if (out != NULL) {
    *out = ts.tv_sec;
  }
  return ts.tv_sec;
}
