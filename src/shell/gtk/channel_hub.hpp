#pragma once
// The output channels' messages on their way to the pages.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/backlog.hpp"

namespace quorvane::shell::gtk {

// Messages for the pages' channels, gathered from any thread and handed to the pages from the
// main thread in the order sent, a slice at a time; each page gets only its own channels' part.
// Each message stays in its sender's backlog until the pages have run the script that carries it.
class ChannelHub : public std::enable_shared_from_this<ChannelHub> {
 public:
  // Consecutive messages of one channel, as the text of a JSON array.
  struct Group {
    std::uint32_t channel;
    std::string messages;
  };
  // Hands the groups to the pages and calls `done` once they all have (at once when none shows).
  using Deliver = std::function<void(std::vector<Group> groups, std::function<void()> done)>;
  // One script carries about this many bytes, or this many messages, whichever comes first:
  // the engine reads a script's literal slower per message the larger it is.
  static constexpr std::size_t kSliceBytes = std::size_t{64} * 1024;
  static constexpr std::size_t kSliceMessages = 1000;

  explicit ChannelHub(Deliver deliver) : deliver_(std::move(deliver)) {}
  void set_batching(bool on) { batching_ = on; }
  void push(std::uint32_t id, std::string json_text, std::shared_ptr<Backlog> backlog);

 private:
  struct Message {
    std::uint32_t channel;
    std::string json;
    std::shared_ptr<Backlog> backlog;
  };
  void post_flush();
  void flush();

  Deliver deliver_;
  bool batching_ = true;
  std::mutex mutex_;
  std::deque<Message> pending_;
  bool busy_ = false;  // a slice is on its way, or about to be
};

}  // namespace quorvane::shell::gtk
