// The configuration thread: its stack, its failures and what it hands back.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "host/run_app.hpp"

namespace quorvane::host {
namespace {

// Written by measuring_builder on the configuration thread and read by the test after
// configure_on_thread returns; atomics keep those cross-thread accesses well defined.
std::atomic<std::size_t> g_stack_size{0};
std::atomic<bool> g_on_main_thread{true};
pthread_t g_main;

// Records the stack size of the thread it runs on and whether that thread is the test's own, then
// builds the real context so the test can also check what is handed back.
Result<config::AppContext> measuring_builder(config::InterfaceFileTable files) {
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  g_stack_size = size;
  g_on_main_thread = pthread_equal(pthread_self(), g_main) != 0;
  return config::app_context(std::move(files));
}

Result<config::AppContext> failing_builder(config::InterfaceFileTable) {
  return fail("the version text is not a version");
}

// 8 MiB is 8 * 1024 * 1024 = 8388608 bytes, compared with the size that the running thread's
// pthread attributes report.
TEST(ConfigurationThread, BuildsOnAThreadWithAn8MiBStack) {
  g_main = pthread_self();
  config::AppContext context =
      detail::configure_on_thread(config::embedded_interface_files(), measuring_builder);
  EXPECT_FALSE(g_on_main_thread);
  EXPECT_EQ(g_stack_size, 8u * 1024 * 1024);
  EXPECT_EQ(context.config.product_name, "Quorvane");
  EXPECT_TRUE(context.files.get("/index.html").has_value());
}

TEST(ConfigurationThreadDeathTest, AFailingBuilderEndsTheProcessWith101) {
  EXPECT_EXIT(detail::configure_on_thread(config::embedded_interface_files(), failing_builder),
              ::testing::ExitedWithCode(101),
              "the configuration builder failed: the version text is not a version\n"
              "the generated configuration failed during its creation\n");
}

// 1 << 62 bytes is 4 EiB, so thread creation itself fails before failing_builder could run; the
// message still names 8MiB, as the pattern expects.
TEST(ConfigurationThreadDeathTest, AThreadThatCannotStartEndsTheProcessWith101) {
  // No system gives a thread a stack this large.
  EXPECT_EXIT(detail::configure_on_thread(config::embedded_interface_files(), failing_builder,
                                          std::size_t(1) << 62),
              ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: .+ \\(os error [0-9]+\\)\n$");
}

}  // namespace
}  // namespace quorvane::host
