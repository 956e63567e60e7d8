
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/status.hpp"
#include "agent/support/real_programs.hpp"
#include "support/tasks.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::install_programs;

TEST(RealAgentPrograms, StatusReportsBothInstalledAndNotSignedIn) {
  const fs::path prefix = fs::path(QUORVANE_BINARY_DIR) / "agent-peer";
  auto installed = install_programs(prefix);
  if (auto* why = std::get_if<std::string>(&installed)) GTEST_SKIP() << *why;
  const fs::path bin = std::get<fs::path>(installed);

  // Codex keeps its state under CODEX_HOME and warns when that lies in the temporary folder.
  const fs::path codex_home = testing_support::scratch_outside_tmp("codex-home");
  ASSERT_FALSE(codex_home.empty());
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  const fs::path home = prefix / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  // The programs are node scripts: node comes from the host's own PATH.
  const char* own = std::getenv("PATH");
  const std::string search_path = bin.string() + ":" + (own ? own : "/usr/bin:/bin");
  const auto statuses = testing_support::run_to_end(agent_status(search_path, 60s), 90s);
  EXPECT_EQ(compact(to_json(statuses)),
            R"({"claude":{"installed":true,"signedIn":false,"plan":null,"detail":"none"},)"
            R"("codex":{"installed":true,"signedIn":false,"plan":null,"detail":"Not logged in"}})");
  fs::remove_all(codex_home);
}

}  // namespace
}  // namespace quorvane::agent
