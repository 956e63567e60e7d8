#pragma once
// The sign-in relay's state and its three operations: bind a loopback listener, wait on it for
// the browser's redirect, and stop that wait.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "base/async_mutex.hpp"
#include "base/notify.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "oauth/redirect.hpp"
#include "shell/app.hpp"

namespace quorvane::oauth {

// The relay's managed state, one per process. A listener in the slot belongs to it until an
// oauth_code takes it out; destroying the state closes a listener still there.
struct SignIn {
  AsyncMutex<std::optional<tcp::acceptor>> listener;
  Notify stop_signal;
};

// A listener on 127.0.0.1 and the port (0: the system picks one), non-blocking, close-on-exec,
// address reuse on, backlog 128. Nothing else is bound; the socket is closed on any failure.
Result<tcp::acceptor> bind_loopback(std::uint16_t port);

// Ends a waiting oauth_code, then puts a new listener on `port` into the slot, closing the one
// it held first. A failed bind is tried once more after `rebind_pause`.
Task<Result<void>> oauth_listen(SignIn& sign_in, std::uint16_t port,
                                std::chrono::steady_clock::duration rebind_pause);

// Takes the listener out of the slot and waits for the redirect, a stop or the end of `limit`,
// whichever comes first. The listener is closed before this returns, whatever the outcome.
Task<Result<SignInResult>> oauth_code(shell::App& app, SignIn& sign_in,
                                      std::chrono::steady_clock::duration limit);

// Ends every oauth_code waiting now. Never fails and leaves the slot alone.
void oauth_stop(SignIn& sign_in);

}  // namespace quorvane::oauth
