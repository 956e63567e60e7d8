#pragma once
// The agent runner's managed state: one stop sender per live run, and the run id counter.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/oneshot.hpp"

namespace quorvane::agent {

// Run id -> the sending end of that run's stop signal.
using RunTable = std::unordered_map<std::uint64_t, oneshot::Sender>;

struct Runs {
  // A plain lock over the table, held for one insertion or removal and never across a wait.
  struct StopSenders {
    std::mutex mutex;
    RunTable table;

    void insert(std::uint64_t run, oneshot::Sender sender) {
      std::lock_guard lock(mutex);
      table.insert_or_assign(run, std::move(sender));
    }
    // The run's sender, taken out of the table; nothing when the run has no entry.
    std::optional<oneshot::Sender> remove(std::uint64_t run) {
      std::lock_guard lock(mutex);
      auto node = table.extract(run);
      if (node.empty()) return std::nullopt;
      return std::move(node.mapped());
    }
  };

  StopSenders stop_senders;
  // The last run id handed out; the first start after start-up takes 1.
  std::atomic<std::uint64_t> last_run_id{0};
};

}  // namespace quorvane::agent
