#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace quorvane::runtime {
namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  asio::thread_pool blocking{4};

  Runtime() {
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < workers; ++i)
      std::thread([this] { io.run(); }).detach();
  }
};

// Made on first use and never destroyed: tasks still running when the process ends simply stop.
Runtime& instance() {
  static Runtime* runtime = new Runtime;
  return *runtime;
}

}  // namespace

asio::io_context& io() {
  return instance().io;
}
asio::thread_pool& blocking_pool() {
  return instance().blocking;
}

}  // namespace quorvane::runtime
