#pragma once
// A wake-all notification for tasks. A wait is set up first (prepare_wait) and awaited later:
// a notification given in between still ends it, one given before it was set up does not, and
// a notification that finds nobody waiting is not kept. Any thread may notify; the wait's
// completion always runs on the waiting task's executor.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/async_waker.hpp"

namespace quorvane {

namespace asio = boost::asio;

class Notify {
  using Waker = AsyncWaker<void(boost::system::error_code)>;
  struct WaitState {
    bool notified = false;
    std::optional<Waker> handler;
  };
  struct Core {
    std::mutex mutex;
    std::vector<std::shared_ptr<WaitState>> waiting;
  };

 public:
  // One set-up wait. Dropping it withdraws the wait.
  class Waiter {
   public:
    Waiter(Waiter&& other) noexcept = default;
    Waiter& operator=(Waiter&&) = delete;
    ~Waiter() { withdraw(); }

    // True once a notification reached this wait.
    bool notified() const {
      std::lock_guard guard(core_->mutex);
      return state_->notified;
    }

    // Completes with success once notified (at once when that already happened). Supports
    // cancellation through the handler's cancellation slot: it then completes with
    // operation_aborted, and a later notification is still recorded. A handler without an
    // executor of its own (an operation of a group, say) completes on the waiter's executor,
    // never on whichever thread notified.
    template <class Token>
    auto async_wait(Token&& token) {
      return asio::async_initiate<Token, void(boost::system::error_code)>(
          [core = core_, state = state_, executor = executor_](auto handler) {
            std::unique_lock guard(core->mutex);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waker = make_waker<void(boost::system::error_code)>(std::move(handler), executor);
            if (state->notified) {
              guard.unlock();
              waker(boost::system::error_code{});
              return;
            }
            if (slot.is_connected()) slot.template emplace<Cancel>(core, state);
            state->handler.emplace(std::move(waker));
          },
          token);
    }

   private:
    friend class Notify;
    Waiter(std::shared_ptr<Core> core, std::shared_ptr<WaitState> state,
           asio::any_io_executor executor)
        : core_(std::move(core)), state_(std::move(state)), executor_(std::move(executor)) {}

    void withdraw() {
      if (!core_) return;  // moved from
      std::optional<Waker> pending;
      {
        std::lock_guard guard(core_->mutex);
        std::erase(core_->waiting, state_);
        pending.swap(state_->handler);
      }
      // A wait still pending when its waiter goes ends as cancelled.
      if (pending) (*pending)(boost::system::error_code(asio::error::operation_aborted));
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<WaitState> state_;
    asio::any_io_executor executor_;
  };

  Notify() : core_(std::make_shared<Core>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Sets up a wait for the task running on `executor`: every notification from now on ends it.
  Waiter prepare_wait(asio::any_io_executor executor) {
    auto state = std::make_shared<WaitState>();
    std::lock_guard guard(core_->mutex);
    core_->waiting.push_back(state);
    return Waiter(core_, std::move(state), std::move(executor));
  }

  // Ends every wait set up so far; keeps nothing for later waits.
  void notify_all() {
    std::vector<Waker> wake;
    {
      std::lock_guard guard(core_->mutex);
      for (auto& state : core_->waiting) {
        state->notified = true;
        if (state->handler) {
          wake.push_back(std::move(*state->handler));
          state->handler.reset();
        }
      }
      core_->waiting.clear();
    }
    for (auto& waker : wake)
      waker(boost::system::error_code{});
  }

 private:
  // The cancellation slot's handler of a pending wait.
  struct Cancel {
    std::shared_ptr<Core> core;
    std::shared_ptr<WaitState> state;
    Cancel(std::shared_ptr<Core> c, std::shared_ptr<WaitState> s)
        : core(std::move(c)), state(std::move(s)) {}

    void operator()(asio::cancellation_type_t type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      std::optional<Waker> pending;
      {
        std::lock_guard guard(core->mutex);
        pending.swap(state->handler);
      }
      if (pending) (*pending)(boost::system::error_code(asio::error::operation_aborted));
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace quorvane
