/*
 * Tests a single update attempt of the update loop against the release server that ReleaseTest
 * provides. Each test publishes or serves a record and an archive, runs update_attempt to its end,
 * and then checks the outcome or its exact error text. It also checks which paths the server was
 * asked for and the version the installed program prints. The installed program prints 0.1.1, so
 * only a newer, correctly signed release changes it. Every failing case must leave that program as
 * it was, which expect_only_the_program checks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "base/runtime.hpp"
#include "release_fixture.hpp"
#include "shell/updater/tar_gz.hpp"
#include "shell/updater/updater.hpp"
#include "support/tasks.hpp"
#include "update_loop/update_loop.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using update_loop::AttemptOutcome;

class Attempt : public ReleaseTest {
 protected:
  // run_to_end aborts the whole test program if the attempt outlasts its 30 s default limit.
  Result<AttemptOutcome> attempt() {
    return testing_support::run_to_end(update_loop::update_attempt(*app_));
  }

  // Nothing new means exactly one fetch of the record and the installed program still printing
  // 0.1.1.
  void expect_nothing_new() {
    auto outcome = attempt();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, AttemptOutcome::nothing_new);
    EXPECT_EQ(server_->requests(kRecordPath).size(), 1u);
    EXPECT_EQ(run_installed(), "0.1.1\n");
    expect_only_the_program();
  }

  // The error is compared as a whole string, so any change to its wording fails these tests.
  void expect_failure(const std::string& error) {
    auto outcome = attempt();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), error);
    EXPECT_EQ(run_installed(), "0.1.1\n");
    expect_only_the_program();
  }

  // Counts requests for the archive path of `version`: "0.2.0" gives "/releases/0.2.0.tar.gz".
  std::size_t archive_requests(const std::string& version) {
    return server_->requests("/releases/" + version + ".tar.gz").size();
  }
};

TEST_F(Attempt, InstallsANewerCorrectlySignedRelease) {
  publish("0.2.0", signed_program("0.2.0", key_));
  auto outcome = attempt();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, AttemptOutcome::installed);
  EXPECT_EQ(run_installed(), "0.2.0\n");
  expect_only_the_program();

  auto record = server_->requests(kRecordPath);
  auto archive = server_->requests("/releases/0.2.0.tar.gz");
  ASSERT_EQ(record.size(), 1u);
  ASSERT_EQ(archive.size(), 1u);
  // The Accept headers show that the record is asked for as JSON and the archive as raw bytes.
  EXPECT_EQ(record[0].accept, "application/json");
  EXPECT_EQ(archive[0].accept, "application/octet-stream");
}

TEST_F(Attempt, InstallsALegacySignedRelease) {
  publish("0.1.2", signed_program("0.1.2", key_, /*legacy=*/true));
  auto outcome = attempt();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(run_installed(), "0.1.2\n");
}

TEST_F(Attempt, TakesTheArchiveFromThisPlatformsEntry) {
  auto release = signed_program("0.3.0-beta.1", key_);
  server_->serve("/linux.tar.gz", {200, release.archive, {}});
  // The record lists two platform entries. Only linux-x86_64 carries the real signature and a
  // served archive, and the missing request for /mac.tar.gz shows that the attempt chose by
  // platform.
  server_->serve(
      kRecordPath,
      {200,
       R"({"version":"0.3.0-beta.1","platforms":{"darwin-x86_64":{"url":")" +
           server_->url("/mac.tar.gz") + R"(","signature":"x"},"linux-x86_64":{"url":")" +
           server_->url("/linux.tar.gz") + R"(","signature":")" + release.signature + R"("}}})",
       {}});
  auto outcome = attempt();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, AttemptOutcome::installed);
  EXPECT_EQ(run_installed(), "0.3.0-beta.1\n");
  EXPECT_TRUE(server_->requests("/mac.tar.gz").empty());
}

// Each version on a fresh install, server and application of its own.
class AttemptOnAnOlderOrSameRelease : public Attempt,
                                      public ::testing::WithParamInterface<std::string> {};

TEST_P(AttemptOnAnOlderOrSameRelease, LeavesItAlone) {
  const std::string version = GetParam();
  publish(version, signed_program(version, key_));
  expect_nothing_new();
  // A version that is not newer is rejected from the record alone, so its archive is never
  // fetched.
  EXPECT_EQ(archive_requests(version), 0u);
}

// "0.1.1-rc.1" is a prerelease of the installed version, and the attempt treats it as older.
INSTANTIATE_TEST_SUITE_P(Versions, AttemptOnAnOlderOrSameRelease,
                         ::testing::Values("0.1.1", "0.1.0", "0.1.1-rc.1", "0.0.9"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "0.1.1-rc.1" becomes "0_1_1_rc_1".
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_F(Attempt, NoContentMeansNoUpdate) {
  server_->serve(kRecordPath, {204, "", {}});
  expect_nothing_new();
}

TEST_F(Attempt, InstallsNothingSignedByAnotherKey) {
  publish("0.2.0", signed_program("0.2.0", other_key_));
  auto outcome = attempt();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("the update was signed with key ")) << outcome.error();
  EXPECT_TRUE(outcome.error().ends_with(" that the updater trusts")) << outcome.error();
  EXPECT_EQ(run_installed(), "0.1.1\n");
  expect_only_the_program();
  // The wrong key shows only after the download, so the archive is fetched exactly once.
  EXPECT_EQ(archive_requests("0.2.0"), 1u);
}

TEST_F(Attempt, InstallsNothingFromAChangedArchive) {
  auto genuine = signed_program("0.2.0", key_);
  // The changed archive keeps the genuine signature, so only the signature check over the
  // archive's bytes can catch it.
  auto changed = genuine;
  changed.archive = make_tar_gz({{"quorvane", program_printing("6.6.6")}});
  publish("0.2.0", changed);
  expect_failure("the update's signature does not match its archive");
}

TEST_F(Attempt, ReportsFailureStatuses) {
  server_->serve(kRecordPath, {500, "broken", {}});
  expect_failure("Update check failed with status: 500");

  publish("0.2.0", signed_program("0.2.0", key_));
  server_->serve("/releases/0.2.0.tar.gz", {500, "broken", {}});
  expect_failure("Download request failed with status: 500");

  server_->serve("/releases/0.2.0.tar.gz", {404, "", {}});
  expect_failure("Download request failed with status: 404");
}

TEST_F(Attempt, ReportsAnEndpointThatDoesNotAnswer) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + kRecordPath;
  // The app is rebuilt with a record address on a port where nothing listens, so the request gets
  // no answer at all rather than a status.
  make_app({}, true, endpoint);
  auto outcome = attempt();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("no answer from " + endpoint + ": ")) << outcome.error();
  expect_only_the_program();
}

TEST_F(Attempt, ReportsARecordThatCannotBeRead) {
  server_->serve(kRecordPath, {200, "<html>maintenance</html>", {}});
  auto outcome = attempt();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("the update record cannot be read: ")) << outcome.error();
}

TEST_F(Attempt, FetchesNoArchiveOverPlainHttpElsewhere) {
  auto release = signed_program("0.2.0", key_);
  server_->serve(kRecordPath, {200,
                               R"({"version":"0.2.0","url":"http://example.invalid/a.tar.gz",)"
                               R"("signature":")" +
                                   release.signature + R"("})",
                               {}});
  // The record points at plain http on another host, and the attempt refuses it by its scheme
  // alone.
  expect_failure("the updater only fetches https addresses, not http://example.invalid/a.tar.gz");
}

TEST_F(Attempt, FollowsNoRedirectAwayFromHttps) {
  publish("0.2.0", signed_program("0.2.0", key_));
  // The redirect is not followed: the attempt reports no answer, and the target path is never
  // requested.
  server_->serve("/releases/0.2.0.tar.gz",
                 {302, "", {{"Location", server_->url("/elsewhere.tar.gz")}}});
  auto outcome = attempt();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("no answer from ")) << outcome.error();
  EXPECT_TRUE(server_->requests("/elsewhere.tar.gz").empty());
  expect_only_the_program();
}

TEST_F(Attempt, BoundsTheDownload) {
  shell::updater::Options options;
  // Any signed archive is larger than 64 bytes, so the download stops with the size error.
  options.max_archive_size = 64;
  make_app(options);
  publish("0.2.0", signed_program("0.2.0", key_));
  expect_failure("the answer from " + server_->url("/releases/0.2.0.tar.gz") +
                 " is larger than 64 bytes");
}

TEST_F(Attempt, InstallsNothingWhereTheProgramNoLongerIs) {
  // After a package upgrade replaces the file at target_, the attempt refuses before downloading,
  // and the packaged 0.1.5 stays.
  upgrade_by_package("0.1.5");
  publish("0.2.0", signed_program("0.2.0", key_));
  auto outcome = attempt();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "the running program is no longer at " + target_.string() +
                                 ": another file is there now");
  EXPECT_EQ(archive_requests("0.2.0"), 0u);
  EXPECT_EQ(run_installed(), "0.1.5\n");
  expect_only_the_program();
}

TEST_F(Attempt, DownloadsNothingForAFolderItCannotWrite) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may add files to a folder whatever its mode; "
                    "InstallsNothingWhereTheProgramNoLongerIs shows a refused target stopping the "
                    "attempt before its download";
  }
  publish("0.2.0", signed_program("0.2.0", key_));
  // Mode 0555 leaves the folder unwritable for its owner. The mode is restored before any
  // assertion, so a failing ASSERT cannot leave behind a folder that the scratch cleanup cannot
  // empty.
  fs::permissions(install_dir_, fs::perms(0555));
  auto outcome = attempt();
  fs::permissions(install_dir_, fs::perms(0755));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "the program's folder " + install_dir_.string() +
                                 " cannot be written: Permission denied (os error 13)");
  EXPECT_EQ(archive_requests("0.2.0"), 0u);
  expect_only_the_program();
}

TEST_F(Attempt, InstallsNoProgramThatItsOwnerCannotRun) {
  publish("0.2.0",
          sign(make_tar_gz({{"quorvane", program_printing("0.2.0"), AE_IFREG, 0644}}), key_));
  expect_failure("the program in the update archive is not executable by its owner");
  EXPECT_EQ(archive_requests("0.2.0"), 1u);
}

TEST_F(Attempt, FailsWithoutTheFacility) {
  // Without the facility the attempt fails before any network use, so the record is never
  // requested.
  make_app({}, /*with_facility=*/false);
  expect_failure("the updater facility is not registered");
  EXPECT_TRUE(server_->requests(kRecordPath).empty());
}

}  // namespace
}  // namespace quorvane::testing
