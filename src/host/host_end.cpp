#include "host/host_end.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "base/child_process.hpp"
#include "base/runtime.hpp"

namespace quorvane::host {

void end_agents() {
  process::kill_every_group();
}

void end_agents_on_signals() {
  // Lives as long as the process: a signal may come at any moment until its end.
  static auto* signals = new asio::signal_set(runtime::io(), SIGTERM, SIGINT, SIGHUP);
  signals->async_wait([](const boost::system::error_code& error, int signal) {
    if (error) return;
    end_agents();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });
}

}  // namespace quorvane::host
