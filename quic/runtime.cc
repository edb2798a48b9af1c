#include "quic/runtime.h"

#include <algorithm>

namespace tarnwick_quic {

namespace {
constexpr int kWorkerThreads = 2;
}  // namespace

Runtime::Runtime() : shared_(std::make_shared<Shared>()) {
  for (int i = 0; i < kWorkerThreads; ++i) {
    // Each worker keeps the context alive, so a run time dropped from one of
    // its own workers is destroyed by the last worker to leave.
    workers_.emplace_back([shared = shared_] { shared->io.run(); });
  }
}

Runtime::~Runtime() {
  shared_->work.reset();
  shared_->io.stop();
  bool own_worker = in_worker();
  for (auto& worker : workers_) {
    if (own_worker) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

bool Runtime::in_worker() const {
  auto self = std::this_thread::get_id();
  return std::any_of(workers_.begin(), workers_.end(),
                     [self](const std::thread& t) { return t.get_id() == self; });
}

}  // namespace tarnwick_quic
