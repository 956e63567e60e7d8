// Parsing and serialising: every input of the shared conformance data (urltestdata.json), and the
// addresses the host itself meets. The counter per_url is the time for one address.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"

namespace {

using quorvane::url::Url;

struct Entry {
  std::string input;
  std::optional<Url> base;
};

std::vector<Entry> load_entries() {
  const char* shared = std::getenv("QUORVANE_SHARED_DIR");
  const std::string path =
      std::string(shared && *shared ? shared : QUORVANE_SOURCE_DIR "/../shared") +
      "/testdata/url/urltestdata.json";
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<Entry> entries;
  const auto data = quorvane::Json::parse(text.str(), nullptr, false);
  if (!data.is_array()) return entries;
  for (const auto& item : data) {
    if (!item.is_object()) continue;
    Entry entry{item.at("input").get<std::string>(), std::nullopt};
    if (item.at("base").is_string())
      entry.base = quorvane::url::parse(item.at("base").get<std::string>());
    entries.push_back(std::move(entry));
  }
  return entries;
}

void per_url(benchmark::State& state, std::size_t urls) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls));
  state.counters["per_url"] =
      benchmark::Counter(static_cast<double>(urls), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_UrlTestData(benchmark::State& state) {
  const std::vector<Entry> entries = load_entries();
  if (entries.empty()) {
    state.SkipWithError("urltestdata.json not found (set QUORVANE_SHARED_DIR)");
    return;
  }
  for (auto _ : state) {
    for (const Entry& entry : entries) {
      auto url = quorvane::url::parse(entry.input, entry.base ? &*entry.base : nullptr);
      if (url) benchmark::DoNotOptimize(url->href());
      benchmark::DoNotOptimize(url);
    }
  }
  per_url(state, entries.size());
}
BENCHMARK(BM_UrlTestData);

void BM_ServerAddress(benchmark::State& state) {
  for (auto _ : state) {
    auto url = quorvane::url::parse("https://Agents.Example.com:443/api/v1/../v2?region=eu");
    benchmark::DoNotOptimize(url->href());
  }
  per_url(state, 1);
}
BENCHMARK(BM_ServerAddress);

void BM_RedirectQueryValue(benchmark::State& state) {
  for (auto _ : state) {
    auto url = quorvane::url::parse(
        "http://127.0.0.1/callback?code=4%2F0AX4XfWh&scope=openid+email&state=3f2a9c");
    benchmark::DoNotOptimize(quorvane::url::query_value(*url, "state"));
  }
  per_url(state, 1);
}
BENCHMARK(BM_RedirectQueryValue);

}  // namespace
