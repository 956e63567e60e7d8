// Parsing and serialising web addresses.
//
// First the comparisons: every address of each list of one kind (web addresses in real-world.txt,
// file: addresses, other schemes, addresses with every component) parsed and serialised by our
// parser and by GLib's g_uri_parse + g_uri_to_string, in interleaved rounds (the machine is
// shared: each side's best round counts); hosts outside ASCII against the same addresses with
// ASCII hosts; and the time per input over the conformance data's inputs (urltestdata.json, with
// their bases). Then the addresses the host
// itself meets, through Google Benchmark (the counter per_url is the time for one address).

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/glib_owned.hpp"
#include "url/url.hpp"

namespace {

using quorvane::shell::Owned;
using quorvane::shell::OwnedText;
using quorvane::url::Url;
using Clock = std::chrono::steady_clock;

std::string data_file(const char* name) {
  const std::string path = std::string(QUORVANE_SOURCE_DIR "/tests/url/data/") + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "missing %s\n", path.c_str());
    std::exit(1);
  }
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The non-empty lines of a list.
std::vector<std::string> load_lines(const char* name) {
  std::vector<std::string> lines;
  std::istringstream text(data_file(name));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

struct Entry {
  std::string input;
  std::optional<Url> base;
};

std::vector<Entry> load_test_data() {
  std::vector<Entry> entries;
  for (const auto& item : quorvane::Json::parse(data_file("urltestdata.json"))) {
    if (!item.is_object()) continue;  // a comment
    Entry entry{item.at("input").get<std::string>(), std::nullopt};
    if (item.at("base").is_string())
      entry.base = quorvane::url::parse(item.at("base").get<std::string>());
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Nanoseconds per item of one pass of f over the items.
template <class Items, class F>
double ns_per_item(const Items& items, F&& f) {
  const auto start = Clock::now();
  for (const auto& item : items)
    f(item);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(items.size());
}

void ours(const std::string& input) {
  const auto url = quorvane::url::parse(input);
  if (url) benchmark::DoNotOptimize(url->href().data());
  benchmark::DoNotOptimize(url);
}

void glib(const std::string& input) {
  const Owned<GUri, g_uri_unref> uri(g_uri_parse(input.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return;
  const OwnedText text(g_uri_to_string(uri.get()));
  benchmark::DoNotOptimize(text.get());
}

void test_data_entry(const Entry& entry) {
  const auto url = quorvane::url::parse(entry.input, entry.base ? &*entry.base : nullptr);
  if (url) benchmark::DoNotOptimize(url->href().data());
  benchmark::DoNotOptimize(url);
}

// A list of addresses of one kind, measured against GLib.
struct List {
  const char* file;
  double goal;  // the most of GLib's time we may take
};

constexpr List kLists[] = {
    {"real-world.txt", 0.30},     // web addresses
    {"file.txt", 0.40},           // file: addresses of files under /usr
    {"other-schemes.txt", 0.40},  // node:, git+ssh://, mailto:, data: and others
    {"components.txt", 0.40},     // userinfo, ports, IPv4, IPv6, escapes, queries, fragments
};

constexpr int kRounds = 15;

// How many of the addresses parse.
template <class Parses>
std::size_t count_valid(const std::vector<std::string>& addresses, Parses&& parses) {
  std::size_t valid = 0;
  for (const std::string& address : addresses)
    valid += parses(address) ? 1 : 0;
  return valid;
}

bool glib_parses(const std::string& input) {
  const Owned<GUri, g_uri_unref> uri(g_uri_parse(input.c_str(), G_URI_FLAGS_NONE, nullptr));
  return uri != nullptr;
}

void compare_with_glib(const List& list) {
  const std::vector<std::string> addresses = load_lines(list.file);
  double best_ours = 1e300, best_glib = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    best_ours = std::min(best_ours, ns_per_item(addresses, ours));
    best_glib = std::min(best_glib, ns_per_item(addresses, glib));
  }
  const std::size_t parsed = count_valid(
      addresses, [](const std::string& a) { return quorvane::url::parse(a).has_value(); });
  std::printf("%s: %zu addresses (%zu valid for us, %zu for GLib), best of %d rounds\n", list.file,
              addresses.size(), parsed, count_valid(addresses, glib_parses), kRounds);
  std::printf("  parse + href:                        %8.1f ns per address\n", best_ours);
  std::printf("  g_uri_parse + g_uri_to_string:       %8.1f ns per address\n", best_glib);
  std::printf("  ratio to GLib:                       %8.2f (goal: at most %.2f)\n",
              best_ours / best_glib, list.goal);
}

// Hosts outside ASCII against the same addresses with ASCII hosts of the same shape.
void compare_hosts_outside_ascii() {
  const std::vector<std::string> idn = load_lines("idn-hosts.txt");
  const std::vector<std::string> ascii = load_lines("idn-hosts-ascii.txt");
  double best_idn = 1e300, best_ascii = 1e300, best_glib_idn = 1e300, best_glib_ascii = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    best_idn = std::min(best_idn, ns_per_item(idn, ours));
    best_ascii = std::min(best_ascii, ns_per_item(ascii, ours));
    best_glib_idn = std::min(best_glib_idn, ns_per_item(idn, glib));
    best_glib_ascii = std::min(best_glib_ascii, ns_per_item(ascii, glib));
  }
  std::printf("idn-hosts.txt: %zu addresses with hosts outside ASCII, best of %d rounds\n",
              idn.size(), kRounds);
  std::printf("  parse + href:                        %8.1f ns per address (GLib %.1f)\n", best_idn,
              best_glib_idn);
  std::printf("  the same with ASCII hosts:           %8.1f ns per address (GLib %.1f)\n",
              best_ascii, best_glib_ascii);
  std::printf("  ratio outside ASCII to ASCII:        %8.2f (goal: at most 2.00)\n",
              best_idn / best_ascii);
  std::printf("  ratio to GLib outside ASCII:         %8.2f\n", best_idn / best_glib_idn);
}

// The host of a list's address: from "//" to the port, path, query or fragment.
std::string host_of(const std::string& address) {
  const std::size_t start = address.find("//") + 2;
  return address.substr(start, address.find_first_of(":/?#", start) - start);
}

// Domain to ASCII alone, on the hosts of the same two lists.
void compare_domains_outside_ascii() {
  std::vector<std::string> idn, ascii;
  for (const std::string& address : load_lines("idn-hosts.txt"))
    idn.push_back(host_of(address));
  for (const std::string& address : load_lines("idn-hosts-ascii.txt"))
    ascii.push_back(host_of(address));
  auto to_ascii = [](const std::string& domain) {
    benchmark::DoNotOptimize(quorvane::url::domain_to_ascii(domain));
  };
  double best_idn = 1e300, best_ascii = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    best_idn = std::min(best_idn, ns_per_item(idn, to_ascii));
    best_ascii = std::min(best_ascii, ns_per_item(ascii, to_ascii));
  }
  std::printf("  domain to ASCII, outside ASCII:      %8.1f ns per host\n", best_idn);
  std::printf("  domain to ASCII, ASCII:              %8.1f ns per host\n", best_ascii);
}

// A long host of many labels that the short way to ASCII declines ("Ä" needs mapping), at two
// lengths: the time per label stays the same when the cost is linear in the host's length.
void compare_long_hosts() {
  constexpr int kLongRounds = 3;
  constexpr std::size_t kLabels[] = {20'000, 80'000};
  double per_label[2] = {1e300, 1e300};
  for (int round = 0; round < kLongRounds; ++round) {
    for (std::size_t i = 0; i < 2; ++i) {
      std::string address = "http://";
      for (std::size_t label = 0; label < kLabels[i]; ++label)
        address += "\xC3\x84.";
      address += "x/";
      const std::vector<std::string> one{address};
      per_label[i] =
          std::min(per_label[i], ns_per_item(one, ours) / static_cast<double>(kLabels[i]));
    }
  }
  std::printf("a long host, \"\xC3\x84.\" repeated, best of %d rounds\n", kLongRounds);
  std::printf("  %6zu labels, parse + href:          %8.1f ns per label\n", kLabels[0],
              per_label[0]);
  std::printf("  %6zu labels, parse + href:          %8.1f ns per label\n", kLabels[1],
              per_label[1]);
  std::printf("  ratio of the two:                    %8.2f (linear: about 1)\n",
              per_label[1] / per_label[0]);
}

void compare() {
  for (const List& list : kLists)
    compare_with_glib(list);
  compare_hosts_outside_ascii();
  compare_domains_outside_ascii();
  compare_long_hosts();
  const std::vector<Entry> entries = load_test_data();
  double best_test_data = 1e300;
  for (int round = 0; round < kRounds; ++round)
    best_test_data = std::min(best_test_data, ns_per_item(entries, test_data_entry));
  std::printf("urltestdata.json: %zu inputs\n", entries.size());
  std::printf("  parse + href:                        %8.1f ns per input\n\n", best_test_data);
}

void per_url(benchmark::State& state, std::size_t urls) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls));
  state.counters["per_url"] =
      benchmark::Counter(static_cast<double>(urls), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_ServerAddress(benchmark::State& state) {
  for (auto _ : state) {
    auto url = quorvane::url::parse("https://Agents.Example.com:443/api/v1/../v2?region=eu");
    benchmark::DoNotOptimize(url->href().data());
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

int main(int argc, char** argv) {
  compare();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
