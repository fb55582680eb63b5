// A fake daemon on a private socket, INCUS_SOCKET pointing at it, and a client.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "fake_incusd.h"
#include "incus.h"
#include "scoped_env.h"
#include "temp_dir.h"

class ClientFixture : public ::testing::Test {
 protected:
  explicit ClientFixture(fake::Options options = {})
      : daemon_(dir_ / "unix.socket", options),
        socket_env_("INCUS_SOCKET", daemon_.socket_path().c_str()),
        dir_env_("INCUS_DIR", nullptr) {}

  // Runs `action`, returning what it printed.
  template <class F>
  std::string Printed(F&& action) {
    std::string printed;
    const ScopedConsoleSink sink([&](std::string_view text) { printed += text; });
    action();
    return printed;
  }

  void Connect() { ASSERT_FALSE(client_.Connect()) << "connect"; }

  // A running instance, made without going through the client.
  void AddRunning(const std::string& name, const std::string& image = "debian/bookworm") {
    fake::Instance instance;
    instance.name = name;
    instance.image = image;
    instance.running = true;
    daemon_.PutInstance(instance);
  }

  std::vector<fake::Request> RequestsTo(const std::string& path_prefix) const {
    std::vector<fake::Request> out;
    for (auto& r : daemon_.Requests()) {
      if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  fake::Daemon daemon_;
  ScopedEnv socket_env_, dir_env_;
  IncusClient client_;
};
