// How both paths hand their work to the pool.
#pragma once

#include "pool/worker_pool.h"

namespace morvanel {

/// Runs `run` over `whole` on the pool when it holds enough for two pieces,
/// else right here: work too small to cut costs less than handing it to a
/// worker and waiting for it (a 64 x 64 input, three times less per call).
template <class Piece, class Run>
void run_on_pool(pool::WorkerPool& pool, const Piece& whole, const Run& run) {
  if (whole.can_split()) {
    pool::split_and_run(pool, whole, run);
  } else {
    run(whole);
  }
}

}  // namespace morvanel
