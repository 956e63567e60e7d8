#include "shell/gtk/channel_hub.hpp"

#include <utility>

#include "shell/gtk/gtk_app.hpp"

namespace quorvane::shell::gtk {
namespace {

// What one delivery owes the backlogs of its messages, paid once every page has run it.
class Receipt {
 public:
  void add(const std::shared_ptr<Backlog>& backlog, std::size_t bytes) {
    if (owed_.empty() || owed_.back().first != backlog) owed_.emplace_back(backlog, 0);
    owed_.back().second += bytes;
  }
  void pay() {
    for (auto& [backlog, bytes] : owed_)
      backlog->take(bytes);
    owed_.clear();
  }

 private:
  std::vector<std::pair<std::shared_ptr<Backlog>, std::size_t>> owed_;
};

}  // namespace

void ChannelHub::push(std::uint32_t id, std::string json_text, std::shared_ptr<Backlog> backlog) {
  backlog->add(json_text.size());
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(Message{id, std::move(json_text), std::move(backlog)});
    idle = !busy_;
    busy_ = true;
  }
  if (idle) post_flush();
}

void ChannelHub::post_flush() {
  // Behind the commands' calls and replies: a flood must not keep the page's calls waiting.
  post_to_main(
      [weak = weak_from_this()] {
        if (auto hub = weak.lock()) hub->flush();
      },
      G_PRIORITY_DEFAULT_IDLE);
}

void ChannelHub::flush() {
  // One slice at a time, and the next only once the pages have run this one: a page's own
  // calls are answered between slices instead of behind everything a flood has queued.
  std::vector<Message> slice;
  {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    while (!pending_.empty() &&
           (slice.empty() || (batching_ && bytes < kSliceBytes && slice.size() < kSliceMessages))) {
      bytes += pending_.front().json.size();
      slice.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    if (slice.empty()) {
      busy_ = false;
      return;
    }
  }
  // Consecutive messages of one channel share a group; the order sent is kept.
  std::vector<Group> groups;
  auto receipt = std::make_shared<Receipt>();
  for (auto& message : slice) {
    if (groups.empty() || groups.back().channel != message.channel)
      groups.push_back(Group{message.channel, "["});
    else
      groups.back().messages += ',';
    groups.back().messages += message.json;
    receipt->add(message.backlog, message.json.size());
  }
  for (auto& group : groups)
    group.messages += ']';
  deliver_(std::move(groups), [receipt, weak = weak_from_this()] {
    receipt->pay();
    if (auto hub = weak.lock()) hub->post_flush();
  });
}

}  // namespace quorvane::shell::gtk
