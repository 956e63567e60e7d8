#include "host/host_end.hpp"

#include <signal.h>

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
  static auto* signals = new asio::signal_set(runtime::io());
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal the host's starter set to be ignored (nohup, say) would not end the host, and
    // stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    signals->add(signal);
  }
  signals->async_wait([](const boost::system::error_code& error, int signal) {
    if (error) return;
    end_agents();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });
}

}  // namespace quorvane::host
