#pragma once
// A one-shot signal without a value: the sending end fires it once, by sending or by being
// dropped; the receiving end waits for it inside a task. Either end may live on any thread.

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace quorvane::oneshot {
namespace detail {
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      fire();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Dropping the sending end fires the signal too: a run whose entry is gone must not linger.
  ~Sender() { fire(); }

  // Fires the signal; false when the receiving end no longer listens.
  bool send() { return fire(); }

 private:
  bool fire() {
    auto channel = std::exchange(channel_, nullptr);
    return channel && channel->try_send(boost::system::error_code{});
  }

  std::shared_ptr<detail::Channel> channel_;
};

class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Channel> channel)
      : channel_(std::move(channel)), taken_(std::make_shared<std::atomic<bool>>(false)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
      taken_ = std::move(other.taken_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // True when the signal has fired.
  bool ready() const { return channel_ && (*taken_ || channel_->ready()); }

  // Waits until the signal fires (true) or the wait is cancelled (false). A signal that fired
  // before the wait began is taken at once; once taken it stays fired, so a wait that lost a
  // race (its signal taken just as another branch won and cancelled it) loses nothing: every
  // later wait gives true at once.
  Task<bool> wait() {
    // Kept alive while the wait is pending, even across close() or a move of this end.
    auto channel = channel_;
    auto taken = taken_;
    if (!channel) co_return false;
    if (*taken) co_return true;
    auto [error] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!error) *taken = true;
    co_return !error;
  }

  // Stops listening: a later send reports that nobody listens, and a pending wait ends with false.
  void close() {
    if (auto channel = std::exchange(channel_, nullptr)) channel->close();
  }

 private:
  std::shared_ptr<detail::Channel> channel_;
  // Set by the wait that took the signal; shared with a pending wait, which may outlive a move.
  std::shared_ptr<std::atomic<bool>> taken_;
};

// A new signal's two ends.
inline std::pair<Sender, Receiver> make_signal() {
  auto channel = std::make_shared<detail::Channel>(runtime::io().get_executor(), 1);
  return {Sender(channel), Receiver(channel)};
}

}  // namespace quorvane::oneshot
