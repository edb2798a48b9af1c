#include "quic/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tarnwick_quic {

namespace {
constexpr int kWorkerThreads = 2;
}  // namespace

Result<std::shared_ptr<Runtime>> Runtime::start() {
  std::shared_ptr<Runtime> runtime(new Runtime());
  try {
    for (int i = 0; i < kWorkerThreads; ++i) {
      runtime->workers_.emplace_back([&io = runtime->io_] { io.run(); });
      runtime->worker_ids_.push_back(runtime->workers_.back().get_id());
    }
  } catch (const std::system_error& e) {
    // The workers already started are stopped and joined with the run time.
    return fail(e.code().message());
  }
  return runtime;
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  if (on_own_thread()) {
    std::fputs("tarnwick: a peer run time was stopped from one of its own threads\n", stderr);
    std::abort();
  }
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable())
      worker.join();
  }
  if (asio::has_service<BlockingPool>(io_))
    asio::use_service<BlockingPool>(io_).join();
}

bool Runtime::in_worker() const {
  return std::find(worker_ids_.begin(), worker_ids_.end(), std::this_thread::get_id()) !=
         worker_ids_.end();
}

bool Runtime::on_own_thread() {
  // A run time whose tasks never needed the pool has none, and none is
  // made here.
  return in_worker() ||
         (asio::has_service<BlockingPool>(io_) &&
          asio::use_service<BlockingPool>(io_).pool().get_executor().running_in_this_thread());
}

}  // namespace tarnwick_quic
