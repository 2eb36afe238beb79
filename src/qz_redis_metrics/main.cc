// Entry of the qz-redis-metrics agent.
#include <unistd.h>

#include <csignal>

#include "qz_redis_metrics/entry.h"

int main() {
  // A write to a peer that went away must return an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  qz::redis_metrics::configInit();
  // The entry never returns; the process ends through the termination handling.
  for (;;) {
    ::pause();
  }
}
