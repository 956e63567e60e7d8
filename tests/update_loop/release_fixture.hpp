#pragma once
// What the release tests share: minisign key pairs, signed archives, a local release server,
// a headless application whose updater installs into a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "release_server.hpp"
#include "shell/headless/headless_app.hpp"
#include "shell/updater/updater.hpp"

namespace quorvane::testing {

struct MinisignKey {
  std::filesystem::path secret;
  std::string public_base64;  // Base64 of the public-key file
};

struct SignedArchive {
  std::string archive;
  std::string signature;  // Base64 of the signature file
};

class ReleaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A .tar.gz holding a program that prints `version`, signed with `key`.
  SignedArchive signed_program(const std::string& version, const MinisignKey& key,
                               bool legacy = false);
  // `archive` signed with `key`.
  SignedArchive sign(std::string archive, const MinisignKey& key, bool legacy = false);
  // Serves a record for `version` whose archive is at /releases/<version>.tar.gz.
  void publish(const std::string& version, const SignedArchive& release);

  // A fresh application running 0.1.1 against the server (or `endpoint`), its updater installing
  // over the program in the temporary directory (unless `options` says otherwise).
  void make_app(shell::updater::Options options = {}, bool with_facility = true,
                std::string endpoint = {});

  // Puts a program that prints `version` at the install path, as a package upgrade does: a new
  // file renamed over the one the application's updater was given.
  void upgrade_by_package(const std::string& version);
  // What the installed program prints.
  std::string run_installed() const;
  // The install directory holds the program and nothing else.
  void expect_only_the_program() const;

  static std::filesystem::path work_dir_;
  static MinisignKey key_, other_key_;
  static bool have_minisign_;

  std::filesystem::path install_dir_, target_;
  std::unique_ptr<ReleaseServer> server_;
  std::shared_ptr<shell::HeadlessApp> app_;
  int signed_count_ = 0;
};

inline const std::string kRecordPath = "/desktop/update.json";

}  // namespace quorvane::testing
