#pragma once
// The credential store over the Secret Service (libsecret): one fixed item of this application.

#include <memory>
#include <string>

#include "shell/app.hpp"

namespace quorvane::shell {

// The application's item is "sign-in"; tests name items of their own so that they can run side
// by side in one keyring.
std::unique_ptr<CredentialStore> make_secret_service_store(std::string item = "sign-in");

}  // namespace quorvane::shell
