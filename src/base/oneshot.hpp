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
// What both ends share: the channel the signal travels on, and whether a wait has taken it.
struct Signal {
  explicit Signal(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::atomic<bool> taken{false};
};
}  // namespace detail

class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Signal> signal) : signal_(std::move(signal)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      fire();
      signal_ = std::move(other.signal_);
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
    auto signal = std::exchange(signal_, nullptr);
    return signal && signal->channel.try_send(boost::system::error_code{});
  }

  std::shared_ptr<detail::Signal> signal_;
};

class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Signal> signal) : signal_(std::move(signal)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // True when the signal has fired.
  bool ready() const { return signal_ && (signal_->taken || signal_->channel.ready()); }

  // Waits until the signal fires (true) or the wait is cancelled (false). A signal that fired
  // before the wait began is taken at once; once taken it stays fired, so a wait that lost a
  // race (its signal taken just as another branch won and cancelled it) loses nothing: every
  // later wait gives true at once.
  Task<bool> wait() {
    auto signal = signal_;  // kept alive while the wait is pending, even across close() or a move
    if (!signal) co_return false;
    if (signal->taken) co_return true;
    auto [error] = co_await signal->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!error) signal->taken = true;
    co_return !error;
  }

  // Stops listening: a later send reports that nobody listens, and a pending wait ends with false.
  void close() {
    if (auto signal = std::exchange(signal_, nullptr)) signal->channel.close();
  }

 private:
  std::shared_ptr<detail::Signal> signal_;
};

// A new signal's two ends.
inline std::pair<Sender, Receiver> make_signal() {
  auto signal = std::make_shared<detail::Signal>(runtime::io().get_executor());
  return {Sender(signal), Receiver(signal)};
}

}  // namespace quorvane::oneshot
