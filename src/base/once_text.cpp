#include "base/once_text.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvane {

// Leaves the queue when the caller's task ends, however it ends.
class OnceText::Turn {
 public:
  Turn(OnceText& cell, Waiter& waiter) : cell_(cell), waiter_(waiter) {}
  ~Turn() { cell_.leave(waiter_); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  OnceText& cell_;
  Waiter& waiter_;
};

Task<Result<std::string, boost::system::error_code>> OnceText::get(Compute compute) {
  if (const auto* value = peek()) co_return *value;
  Waiter me(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (const auto* value = peek()) co_return *value;
    if (!permit_taken_) {
      permit_taken_ = true;
      me.granted = true;
    } else {
      queue_.push_back(&me);
    }
  }
  Turn turn(*this, me);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (me.granted) break;
    }
    boost::system::error_code error;
    co_await me.wakeup.async_receive(asio::redirect_error(asio::use_awaitable, error));
    if (const auto* value = peek()) co_return *value;
    // This caller was abandoned while it waited.
    if (error) co_return boost::system::error_code(asio::error::operation_aborted);
  }
  if (const auto* value = peek()) co_return *value;
  std::string text = co_await compute();
  // What an abandoned computation found is not kept: its work was cut short, not finished.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return boost::system::error_code(asio::error::operation_aborted);
  store(text);
  co_return text;
}

void OnceText::store(std::string text) {
  std::lock_guard lock(mutex_);
  storage_ = std::make_unique<const std::string>(std::move(text));
  value_.store(storage_.get(), std::memory_order_release);
  // The gate stays closed for good; everyone waiting returns the value.
  for (Waiter* waiter : queue_)
    waiter->wakeup.try_send(boost::system::error_code{});
  queue_.clear();
}

void OnceText::pass_permit() {
  if (queue_.empty()) {
    permit_taken_ = false;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->wakeup.try_send(boost::system::error_code{});
}

void OnceText::leave(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  queue_.remove(&waiter);
  if (waiter.granted && !peek()) pass_permit();
}

}  // namespace quorvane
