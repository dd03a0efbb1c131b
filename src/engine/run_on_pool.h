// How both paths hand their work to the pool.
#pragma once

#include "pool/worker_pool.h"

namespace morvanel {

/// Runs `run` over `whole` on the pool: cut into pieces when it holds enough
/// for two, else handed whole to a worker (too little to cut, but more than
/// the calling thread should do while the pool waits).
template <class Piece, class Run>
void run_on_pool(pool::WorkerPool& pool, const Piece& whole, const Run& run) {
  if (whole.can_split()) {
    pool::split_and_run(pool, whole, run);
  } else {
    pool::run_in_pool(pool, [&] { run(whole); });
  }
}

}  // namespace morvanel
