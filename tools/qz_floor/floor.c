/* qz-floor PORT: holds one TCP connection to the Redis server on 127.0.0.1:PORT, sends it
 * "INFO default commandstats" once a second (on the second of the monotonic clock, as a ticker
 * would) and reads the whole reply, and does nothing else. It is the floor the agent's cost is
 * compared with: what any watcher must spend to read INFO once a second. It exits 1 when the
 * server cannot be reached or the connection breaks, and 0 on SIGTERM or SIGINT. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kRequest[] =
    "*3\r\n$4\r\nINFO\r\n$7\r\ndefault\r\n$12\r\ncommandstats\r\n";

static volatile sig_atomic_t stopping = 0;

static void stop(int sig) {
  (void)sig;
  stopping = 1;
}

/* Reads one bulk reply ("$N\r\n" then N bytes and "\r\n") into buf; 0 on success. */
static int readReply(int fd, char *buf, size_t cap) {
  size_t have = 0;
  long want = -1; /* bytes of the whole reply, once the header is in */
  for (;;) {
    if (want < 0) {
      char *eol = memchr(buf, '\n', have);
      if (eol != NULL) {
        if (buf[0] != '$') {
          return -1;
        }
        long n = strtol(buf + 1, NULL, 10);
        want = (long)(eol - buf + 1) + n + 2;
        if (n < 0 || (size_t)want > cap) {
          return -1;
        }
      }
    }
    if (want >= 0 && have >= (size_t)want) {
      return 0;
    }
    ssize_t got = read(fd, buf + have, cap - have);
    if (got <= 0) {
      if (got < 0 && errno == EINTR && !stopping) {
        continue;
      }
      return -1;
    }
    have += (size_t)got;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qz-floor PORT\n");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = stop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("qz-floor: connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  static char reply[1 << 20];
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!stopping) {
    if (write(fd, kRequest, sizeof kRequest - 1) != (ssize_t)(sizeof kRequest - 1) ||
        readReply(fd, reply, sizeof reply) != 0) {
      if (stopping) {
        break;
      }
      fprintf(stderr, "qz-floor: the connection broke\n");
      return 1;
    }
    next.tv_sec += 1;
    while (!stopping && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
    }
  }
  close(fd);
  return 0;
}
