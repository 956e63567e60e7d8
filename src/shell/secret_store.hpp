#pragma once
// The credential store over the Secret Service (libsecret): one fixed item of this application.

#include <memory>

#include "shell/app.hpp"

namespace quorvane::shell {

std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace quorvane::shell
