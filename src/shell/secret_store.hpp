#pragma once
// The credential store over the Secret Service (libsecret): one fixed item of this application.

#include <cstddef>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace quorvane::shell {

// The largest text the store takes, in bytes. The Secret Service carries a secret as one D-Bus
// byte array, which the bus limits to 64 MiB with the message around it (a reply that carries a
// larger one drops the connection); a bus with its default limits takes messages of up to 32 MiB.
// A larger text is refused before it reaches the bus, and the stored one stays.
constexpr std::size_t kLargestStoredText = std::size_t{16} << 20;

// The application's item is "sign-in"; tests name items of their own so that they can run side
// by side in one keyring.
std::unique_ptr<CredentialStore> make_secret_service_store(std::string item = "sign-in");

}  // namespace quorvane::shell
