// The page of the real window asks for the agents' status; the host finds the real programs
// along the search path that the login shell reports.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/support/real_programs.hpp"
#include "support/webdriver.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(AgentWindow, StatusFromThePageReportsTheRealPrograms) {
  if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
  const fs::path prefix = fs::path(QUORVANE_BINARY_DIR) / "agent-peer";
  auto installed = testing_support::install_programs(prefix);
  if (auto* why = std::get_if<std::string>(&installed)) GTEST_SKIP() << *why;
  const fs::path bin = std::get<fs::path>(installed);

  // The program inherits this environment from the driver: a login shell whose PATH holds the
  // installed programs, and Codex's state folder outside the temporary folder.
  const fs::path shell = prefix / "e2e-login-shell";
  std::ofstream(shell) << "#!/bin/sh\nPATH='" << bin.string() << ":/usr/bin:/bin'\neval \"$2\"\n";
  fs::permissions(shell, fs::perms(0755));
  const fs::path codex_home = testing_support::scratch_outside_tmp("codex-home");
  ASSERT_FALSE(codex_home.empty());
  ::setenv("SHELL", shell.c_str(), 1);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);

  auto session = WebDriverSession::start(QUORVANE_AUTOMATION_PROGRAM);
  const json status =
      session->await_script("return await window.__quorvane.invoke('agent_status', {});");
  EXPECT_EQ(status, json::parse(R"({
      "claude": {"installed": true, "signedIn": false, "plan": null, "detail": "none"},
      "codex": {"installed": true, "signedIn": false, "plan": null, "detail": "Not logged in"}})"));
}

}  // namespace
}  // namespace quorvane::testing
