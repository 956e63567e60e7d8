// A fake agent writes one million short JSON lines. The output task forwards them into a channel
// that discards them; a plain blocking reader of the same kind of pipe, reading as much at a
// time as the output task does, sets the pace to beat.
//
//   bench_agent [lines]          the comparison (default 1,000,000 lines, best of three rounds)
//   bench_agent --write <lines>  the fake agent itself

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "agent/pump_output.hpp"
#include "agent/runs.hpp"
#include "shell/headless/headless_app.hpp"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

int write_lines(long count) {
  std::string buffer;
  buffer.reserve(1 << 16);
  char line[96];
  for (long i = 0; i < count; ++i) {
    const int n = std::snprintf(line, sizeof line,
                                "{\"type\":\"stream_event\",\"index\":%ld,\"delta\":\"ok\"}\n", i);
    buffer.append(line, static_cast<std::size_t>(n));
    if (buffer.size() > (1 << 16) - 128) {
      if (std::fwrite(buffer.data(), 1, buffer.size(), stdout) != buffer.size()) return 1;
      buffer.clear();
    }
  }
  std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Counts the line events and lets go of everything else; the exit event ends the wait.
class DiscardingChannel final : public shell::Channel {
 public:
  Result<void> send(std::string json_text) override {
    if (json_text.starts_with(R"({"type":"exit")")) {
      done.set_value(lines);
    } else {
      ++lines;
    }
    return {};
  }
  std::size_t backlog() const override { return 0; }  // taken as soon as it comes
  void when_taken(std::function<void()> taken) override { taken(); }
  long lines = 0;  // touched only by the run's own task
  std::promise<long> done;
};

process::Child start_writer(const char* self, long count) {
  process::Command command;
  command.program = self;
  command.args = {"--write", std::to_string(count)};
  command.out = command.err = process::Stdio::piped;
  auto child = process::Child::spawn(command);
  if (!child) {
    std::fprintf(stderr, "cannot start the fake agent: %s\n", child.error().c_str());
    std::exit(1);
  }
  return std::move(*child);
}

// Lines per second of a blocking read() loop with a buffer of `buffer_size` that only finds the
// line ends.
double plain_reader(const char* self, long count, std::size_t buffer_size) {
  const auto start = Clock::now();
  process::Child child = start_writer(self, count);
  auto out = child.take_stdout();
  std::vector<char> buffer(buffer_size);
  long lines = 0;
  for (;;) {
    const ssize_t n = ::read(out->native_handle(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (const char* p = buffer.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', buffer.data() + n - p))); ++p)
      ++lines;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)runtime::block_on(
      [](process::Child& c) -> Task<bool> { co_return (co_await c.wait()).ok(); }(child));
  if (lines != count) std::fprintf(stderr, "plain reader saw %ld lines\n", lines);
  return static_cast<double>(lines) / seconds;
}

// Lines per second through the output task.
double through_pump_output(const char* self, long count) {
  auto app = std::make_shared<shell::HeadlessApp>(std::make_unique<shell::NoCredentialStore>());
  app->states().manage<agent::Runs>();
  auto channel = std::make_shared<DiscardingChannel>();
  auto lines = channel->done.get_future();
  const auto start = Clock::now();
  process::Child child = start_writer(self, count);
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  auto [sender, receiver] = oneshot::make_signal();
  app->state<agent::Runs>().stop_senders.insert(1, std::move(sender));
  runtime::spawn_detached(agent::pump_output(agent::RunHandover{
      app, 1, std::move(child), std::move(*out), std::move(*err), channel, std::move(receiver)}));
  const long seen = lines.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (seen != count) std::fprintf(stderr, "the output task sent %ld lines\n", seen);
  return static_cast<double>(seen) / seconds;
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0)
    return quorvane::write_lines(std::atol(argv[2]));
  signal(SIGPIPE, SIG_IGN);
  const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
  // The machine is shared: each reader's best of several interleaved rounds.
  constexpr int kRounds = 5;
  double plain = 0, plain_large = 0, pumped = 0;
  for (int round = 0; round < kRounds; ++round) {
    plain = std::max(plain, quorvane::plain_reader(argv[0], count, 8192));
    plain_large = std::max(plain_large, quorvane::plain_reader(argv[0], count, 1 << 16));
    pumped = std::max(pumped, quorvane::through_pump_output(argv[0], count));
  }
  std::printf("lines: %ld (best of %d rounds)\n", count, kRounds);
  std::printf("plain reader, 8 KiB reads:   %12.0f lines/s\n", plain);
  std::printf("plain reader, 64 KiB reads:  %12.0f lines/s\n", plain_large);
  std::printf("pump_output (8 KiB reads):   %12.0f lines/s\n", pumped);
  std::printf("ratio to 8 KiB reader:       %12.2f (goal: at least 0.50)\n", pumped / plain);
  std::printf("ratio to 64 KiB reader:      %12.2f\n", pumped / plain_large);
  return 0;
}
