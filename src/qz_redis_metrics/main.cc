// Entry of the qz-redis-metrics agent.
#include <malloc.h>

#include "core/signals/signals.h"
#include "qz_redis_metrics/entry.h"

int main() {
  // One malloc arena for the whole process. The agent's threads other than the loop's come and
  // go (the pool's threads for blocking calls, start-up work), and glibc gives every thread
  // that allocates while another holds the main arena an arena of its own (64 MB reserved, its
  // touched pages kept once the thread is gone): at rest they held about a fifth of the
  // agent's anonymous memory. The few allocations of those threads do not need to run in
  // parallel with the loop's.
  mallopt(M_ARENA_MAX, 1);
  // Before any other thread exists, so that every task inherits the blocked termination
  // signals and only the termination handler receives them.
  qz::signals::BlockStandardSignals();
  qz::redis_metrics::Run();
}
