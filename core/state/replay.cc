#include "core/state/replay.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log/authorization.h"
#include "core/log/event_signature.h"
#include "core/log/event_store.h"

namespace tarnwick_core {
namespace {

// Small enough that checking starts soon after reading does, large enough
// that handing batches over costs little.
constexpr size_t kRowsPerBatch = 256;

// A stored event read and checked on its own, before it is applied in order.
struct CheckedRow {
  CoreResult<SignedEvent> event = fail(CoreError::storage(""));
  std::string id;
  CoreResult<void> signature;
};

struct Batch {
  std::vector<crypto::Bytes> rows;
  std::vector<CheckedRow> checked;
  bool ready = false;  // checked, under the queue's lock
};

CheckedRow check_row(const crypto::Bytes& json) {
  CheckedRow row;
  row.event = read_stored_event(json);
  if (row.event) {
    const auto message = event_signing_message(row.event->body);
    row.id = event_id_of(message);
    row.signature = verify_event_signature(row.event->body.author, row.event->sig, message);
  }
  return row;
}

// The batches on their way from the reader through the checkers to the
// applier. A deque keeps each batch in place while others are added.
class BatchQueue {
 public:
  void add(std::vector<crypto::Bytes> rows) {
    {
      std::lock_guard lock(mutex_);
      batches_.emplace_back().rows = std::move(rows);
    }
    changed_.notify_all();
  }

  void finish_reading() {
    {
      std::lock_guard lock(mutex_);
      reading_done_ = true;
    }
    changed_.notify_all();
  }

  // Checks batches until none is left to check and no more will come.
  void check_batches() {
    while (Batch* batch = next_to_check()) {
      batch->checked.reserve(batch->rows.size());
      for (const crypto::Bytes& json : batch->rows)
        batch->checked.push_back(check_row(json));
      {
        std::lock_guard lock(mutex_);
        batch->ready = true;
      }
      changed_.notify_all();
    }
  }

  // The batch at `index` once it is checked; null when there is none.
  Batch* wait_checked(size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return (index < batches_.size() && batches_[index].ready) ||
             (reading_done_ && index >= batches_.size());
    });
    return index < batches_.size() ? &batches_[index] : nullptr;
  }

 private:
  Batch* next_to_check() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return next_to_check_ < batches_.size() || reading_done_; });
    if (next_to_check_ == batches_.size())
      return nullptr;
    return &batches_[next_to_check_++];
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> batches_;
  size_t next_to_check_ = 0;
  bool reading_done_ = false;
};

// Applies checked rows in table order. After the first refusal nothing more
// is applied, but the rows are still looked at, since a row that cannot be
// read anywhere in the table outranks a refusal.
class Applier {
 public:
  explicit Applier(std::optional<std::string> genesis_author) {
    log_.genesis_author = std::move(genesis_author);
  }

  void apply_all(BatchQueue& queue) {
    for (size_t index = 0; Batch* batch = queue.wait_checked(index); ++index) {
      for (CheckedRow& row : batch->checked)
        apply(row);
      batch->rows = {};
      batch->checked = {};
    }
  }

  CoreResult<EventLog> result() && {
    if (unreadable_)
      return fail(*unreadable_);
    if (refused_)
      return fail(*refused_);
    return std::move(log_);
  }

 private:
  void apply(CheckedRow& row) {
    if (unreadable_)
      return;
    if (!row.event) {
      unreadable_ = row.event.error();
      return;
    }
    if (refused_ || log_.accepted.contains(row.id))
      return;
    if (!row.signature) {
      refused_ = row.signature.error();
      return;
    }
    auto applied = apply_verified_event(log_, std::move(*row.event), std::move(row.id));
    if (!applied)
      refused_ = applied.error();
  }

  EventLog log_;
  std::optional<CoreError> unreadable_;
  std::optional<CoreError> refused_;
};

}  // namespace

CoreResult<EventLog> replay_stored_events(Store& store, std::optional<std::string> genesis_author) {
  auto rows = store.stored_event_json();
  if (!rows)
    return fail(rows.error());

  BatchQueue queue;
  Applier applier(std::move(genesis_author));
  std::optional<CoreError> query_failed;
  {
    // The reading thread turns checker once the table is read.
    const size_t checkers = std::max(1u, std::thread::hardware_concurrency()) - 1;
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { applier.apply_all(queue); });
    for (size_t i = 0; i < checkers; ++i)
      threads.emplace_back([&] { queue.check_batches(); });

    std::vector<crypto::Bytes> batch;
    while (true) {
      auto row = rows->next();
      if (!row) {
        query_failed = row.error();
        break;
      }
      if (!*row)
        break;
      batch.push_back(std::move(**row));
      if (batch.size() == kRowsPerBatch)
        queue.add(std::exchange(batch, {}));
    }
    if (!batch.empty())
      queue.add(std::move(batch));
    queue.finish_reading();
    queue.check_batches();
  }
  if (query_failed)
    return fail(*query_failed);
  return std::move(applier).result();
}

}  // namespace tarnwick_core
