// Entry of the qz-redis-metrics agent.
#include "core/signals/signals.h"
#include "qz_redis_metrics/entry.h"

int main() {
  // Before any other thread exists, so that every task inherits the blocked termination
  // signals and only the termination handler receives them.
  qz::signals::BlockStandardSignals();
  qz::redis_metrics::Run();
}
