/*
 * Builds the setting for each release test. SetUpTestSuite makes one work directory per process
 * and two minisign key pairs that every test shares. SetUp gives each test its own install folder
 * holding a program that prints 0.1.1, a fresh ReleaseServer and an application from make_app. The
 * minisign command-line tool makes the keys and signatures through run. signed_program and sign
 * turn archives into base64 signatures, and publish serves an archive along with a record pointing
 * at it. Tests then check what the install path holds with run_installed and
 * expect_only_the_program.
 */
#include "release_fixture.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "shell/updater/tar_gz.hpp"
#include "shell/updater/updater.hpp"
#include "support/files.hpp"

namespace quorvane::testing {
namespace fs = std::filesystem;

fs::path ReleaseTest::work_dir_;
// Set once in SetUpTestSuite and read by every test of the suite.
MinisignKey ReleaseTest::key_, ReleaseTest::other_key_;
bool ReleaseTest::have_minisign_ = false;

namespace {

using testing_support::read_file;

void write_file(const fs::path& path, const std::string& data) {
  // Binary mode keeps archive bytes unchanged, and any existing file is overwritten.
  std::ofstream(path, std::ios::binary) << data;
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so
  // dropping it leaves only the encoded text, for example 4 characters for 3 bytes.
  out.resize(out.size() - 1);
  return out;
}

bool run(const std::string& command) {
  // True only when the command exits with 0. Its input is empty and its output is discarded, so
  // minisign cannot wait on a prompt or fill the test log.
  return std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

// A key pair without a password, as whoever signs releases makes one.
MinisignKey make_key(const fs::path& dir, const std::string& name) {
  MinisignKey key;
  key.secret = dir / (name + ".key");
  const fs::path pub = dir / (name + ".pub");
  if (!run("minisign -G -W -p '" + pub.string() + "' -s '" + key.secret.string() + "'")) {
    // On failure the key keeps its secret path but its public_base64 stays empty.
    ADD_FAILURE() << "minisign could not make a key pair";
    return key;
  }
  // The whole .pub file is encoded, and make_app hands this string to the updater's Settings.
  key.public_base64 = base64(read_file(pub));
  return key;
}

// A credential store that the updater never touches.
}  // namespace

void ReleaseTest::SetUpTestSuite() {
  // Without the tool nothing is created, and SetUp skips every test.
  have_minisign_ = run("minisign -v");
  if (!have_minisign_) return;
  // The process id keeps concurrent runs apart, and remove_all first clears whatever an earlier
  // process with the same id left behind.
  work_dir_ = fs::temp_directory_path() / ("quorvane-releases-" + std::to_string(::getpid()));
  fs::remove_all(work_dir_);
  fs::create_directories(work_dir_);
  key_ = make_key(work_dir_, "release");
  other_key_ = make_key(work_dir_, "other");
}

void ReleaseTest::TearDownTestSuite() {
  // The path is empty when the tool was missing, so nothing is removed.
  if (!work_dir_.empty()) fs::remove_all(work_dir_);
}

void ReleaseTest::SetUp() {
  if (!have_minisign_)
    GTEST_SKIP() << "the minisign tool is not installed (Debian package minisign)";
  // A case of a parameterised test is named "<test>/<case>": one folder per case all the same.
  std::string folder = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(folder.begin(), folder.end(), '/', '.');
  install_dir_ = work_dir_ / folder;
  fs::create_directories(install_dir_);
  target_ = install_dir_ / "quorvane";
  // Mode 0755 lets run_installed execute it, and its version matches the one make_app gives the
  // application.
  write_file(target_, program_printing("0.1.1"));
  fs::permissions(target_, fs::perms(0755));

  // Each test gets a new server and so a new port; make_app must come after it because its default
  // endpoint is this server's record URL.
  server_ = std::make_unique<ReleaseServer>();
  make_app();
}

void ReleaseTest::make_app(shell::updater::Options options, bool with_facility,
                           std::string endpoint) {
  app_ = std::make_shared<shell::HeadlessApp>(std::make_unique<shell::NoCredentialStore>());
  app_->set_version("0.1.1");
  // Relies on server_ already existing, which is why SetUp creates the server before calling
  // make_app.
  if (endpoint.empty()) endpoint = server_->url(kRecordPath);
  if (!options.install_target) options.install_target = install_target_at(target_);
  // Without the facility the application gets no UpdaterState, and both options and endpoint go
  // unused.
  if (with_facility) {
    app_->states().manage<shell::updater::UpdaterState>(
        shell::updater::Settings{{endpoint}, key_.public_base64}, options);
  }
}

void ReleaseTest::TearDown() {
  // Destroying the server stops and joins its thread before the next test makes another.
  server_.reset();
}

SignedArchive ReleaseTest::signed_program(const std::string& version, const MinisignKey& key,
                                          bool legacy) {
  return sign(make_tar_gz({{"quorvane", program_printing(version)}}), key, legacy);
}

SignedArchive ReleaseTest::sign(std::string archive, const MinisignKey& key, bool legacy) {
  SignedArchive release;
  release.archive = std::move(archive);
  // The counter gives each signing its own file beside the install folder rather than inside it,
  // so expect_only_the_program is not disturbed; for example, test Foo's second signing writes
  // Foo-2.tar.gz in the work directory.
  const fs::path file = install_dir_.string() + "-" + std::to_string(++signed_count_) + ".tar.gz";
  write_file(file, release.archive);
  const fs::path signature = file.string() + ".minisig";
  EXPECT_TRUE(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key.secret.string() +
                  "' -m '" + file.string() + "' -x '" + signature.string() + "'"));
  // The whole .minisig file, base64 encoded, is what the record's signature field carries.
  release.signature = base64(read_file(signature));
  return release;
}

void ReleaseTest::publish(const std::string& version, const SignedArchive& release) {
  const std::string archive_path = "/releases/" + version + ".tar.gz";
  // The archive is served before the record that names it, so a loop that is already running never
  // reads a record whose archive answers 404.
  server_->serve(archive_path, {200, release.archive, {{"Content-Type", "application/gzip"}}});
  server_->serve(kRecordPath, {200,
                               R"({"version":")" + version +
                                   R"(","notes":"Notes","pub_date":"2025-06-01T00:00:00Z",)" +
                                   R"("url":")" + server_->url(archive_path) +
                                   R"(","signature":")" + release.signature + R"("})",
                               {{"Content-Type", "application/json"}}});
}

void ReleaseTest::upgrade_by_package(const std::string& version) {
  const fs::path upgrade = install_dir_ / "upgrade";
  write_file(upgrade, program_printing(version));
  fs::permissions(upgrade, fs::perms(0755));
  // The new program is written under another name and then renamed over the target, so the path
  // now names a different file than the one the updater was given.
  fs::rename(upgrade, target_);
}

std::string ReleaseTest::run_installed() const {
  std::string out;
  // Quoting lets a path with spaces run as one command; the output stays empty if popen fails.
  if (FILE* pipe = ::popen(("'" + target_.string() + "'").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
      out += buffer;
    ::pclose(pipe);
  }
  return out;
}

void ReleaseTest::expect_only_the_program() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install_dir_))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"quorvane"});
}

}  // namespace quorvane::testing
