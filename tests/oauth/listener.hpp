#pragma once
// The sign-in's listener as the tests reach it: started on a port the system picks, and its port
// read from the slot, which no command tells.

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "oauth/sign_in.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/invoke.hpp"
#include "support/tasks.hpp"

namespace quorvane::testing_support {

// The port of the listener in the slot; 0 when the slot is empty.
inline std::uint16_t slot_port(shell::HeadlessApp& app) {
  auto slot = run_to_end(app.state<oauth::SignIn>().listener.lock());
  return *slot ? (*slot)->local_endpoint().port() : 0;
}

// oauth_listen on a port the system picks, called as the bridge calls it; gives that port, 0 when
// the call failed.
inline std::uint16_t listen_anywhere(const std::shared_ptr<shell::HeadlessApp>& app) {
  EXPECT_EQ(quorvane::testing::invoke(app, "oauth_listen", R"({"port":0})").wait(),
            quorvane::testing::ok("null"));
  return slot_port(*app);
}

}  // namespace quorvane::testing_support
