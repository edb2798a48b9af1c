#include "quic/runtime.h"

#include <algorithm>
#include <system_error>

namespace tarnwick_quic {

namespace {
constexpr int kWorkerThreads = 2;
}  // namespace

Runtime::Runtime() : shared_(std::make_shared<Shared>()) {}

Result<std::shared_ptr<Runtime>> Runtime::start() {
  std::shared_ptr<Runtime> runtime(new Runtime());
  try {
    for (int i = 0; i < kWorkerThreads; ++i) {
      // Each worker keeps the context alive, so a run time dropped from one
      // of its own workers is destroyed by the last worker to leave.
      runtime->workers_.emplace_back([shared = runtime->shared_] { shared->io.run(); });
    }
  } catch (const std::system_error& e) {
    // The workers already started are stopped and joined with the run time.
    return fail(e.code().message());
  }
  return runtime;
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
