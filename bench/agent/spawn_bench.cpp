// The cost of starting an agent program: Child::spawn of /bin/true up to its exec, with the
// guardian told, and the handle dropped (its group killed and reaped on the runtime) after each
// start. The argument is the host's resident memory in MiB beyond its own, touched before the
// timing: a start must not cost more for a larger host.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "base/child_process.hpp"
#include "base/guardian.hpp"

namespace {

void BM_Start(benchmark::State& state) {
  std::vector<char> resident(static_cast<std::size_t>(state.range(0)) << 20, 1);
  benchmark::DoNotOptimize(resident.data());
  quorvane::process::Command command;
  command.program = "/bin/true";
  for (auto _ : state) {
    auto child = quorvane::process::Child::spawn(command);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
  }
  state.counters["starts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Start)->Arg(0)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As in the program: the guardian first, while there is one thread.
  quorvane::process::start_guardian();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
