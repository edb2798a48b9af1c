#ifndef TARNWICK_QUIC_RUNTIME_H_
#define TARNWICK_QUIC_RUNTIME_H_

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_quic {

// A failure of the transport, carried as its description ("timeout",
// "early eof", "closed stream", "tls alert 42: ..."), or of what the peer
// sent over it.
struct Error {
  std::string text;
  // The peer sent bytes that are no frame or no message: a failure of the
  // peer, not of the transport.
  bool malformed = false;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected(Error{std::move(text)});
}

// The private run time of one peer endpoint: an I/O context driven by two
// worker threads. Every task spawned on it runs on a strand of its own, which
// the transport's awaitable operations rely on (they must be awaited from a
// strand or a single-threaded context).
//
// Stopping it (stop, or dropping the last handle) stops the workers and the
// blocking pool without waiting for the tasks, and joins their threads: a
// step in progress on the pool ends, but no task runs afterwards; the tasks
// not yet ended are destroyed with the run time. A thread cannot join
// itself, so a run time must never be stopped or dropped on one of its own
// threads: its owners, never its tasks, hold the last handle. Breaking that
// rule aborts the process.
class Runtime {
 public:
  // A run time with its workers running; fails with the system's
  // description when a worker thread cannot be started.
  static Result<std::shared_ptr<Runtime>> start();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }

  // True when called from one of this run time's worker threads.
  bool in_worker() const;
  // True when called from a worker or a thread of the blocking pool.
  bool on_own_thread();

  // Stops the run time as described above and returns once its threads
  // have ended; exchanges that callers still wait for never complete. For
  // an owner that must end the run time's activity while others may still
  // hold handles. Not to be called by two threads at once.
  void stop();

  // Starts `task` on a new strand; nobody waits for it.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(io_), std::move(task), asio::detached);
  }

 private:
  Runtime() = default;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> workers_;
  // Kept apart from the threads, which stop() changes while other threads
  // may ask in_worker().
  std::vector<std::thread::id> worker_ids_;
};

// The run time's pool for steps that may block (waiting for a lock, disk
// work, heavy computation): the workers must stay free to read packets and
// fire timers for every other task. One pool per I/O context, made on first
// use; it is joined before the context goes, so no step outlives it.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  asio::thread_pool& pool() { return pool_; }
  // Lets the steps in progress end and joins the threads; the steps not
  // yet started never run.
  void join() {
    pool_.stop();
    pool_.join();
  }

 private:
  void shutdown() override { join(); }

  static constexpr int kThreads = 2;
  asio::thread_pool pool_{kThreads};
};

// Runs `work` on the blocking pool of the calling task's run time and
// resumes the task, on its own executor, with what `work` returns. The
// task waits for `work` to end even when it is cancelled meanwhile.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
  using T = std::invoke_result_t<Work&>;
  const auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  auto& pool = asio::use_service<BlockingPool>(context).pool();
  // Carried in an optional: the spawn needs a result it can make empty.
  auto result = co_await asio::co_spawn(
      pool, [&work]() -> asio::awaitable<std::optional<T>> { co_return work(); },
      asio::use_awaitable);
  co_return std::move(*result);
}

// Runs `task` to completion on the run time and blocks the calling thread
// until it ends. Must not be called from one of the run time's own workers
// (that would deadlock): such a call fails at once.
template <class T>
Result<T> peer_block_on(Runtime& runtime, asio::awaitable<Result<T>> task) {
  if (runtime.in_worker())
    return fail("blocking call from a worker thread");
  auto future =
      asio::co_spawn(asio::make_strand(runtime.context()), std::move(task), asio::use_future);
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(std::string("run time stopped: ") + e.what());
  }
}

// Runs `task` with a time limit; when the limit passes first the task is
// cancelled and the result is the error "timeout".
template <class T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<Result<T>> task,
                                        std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1)
    co_return fail("timeout");
  co_return std::move(std::get<0>(first));
}

}  // namespace tarnwick_quic

#endif  // TARNWICK_QUIC_RUNTIME_H_
