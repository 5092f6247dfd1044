// The launcher's integration tests meet the Node control-plane peer of tools/peers/control-plane
// (server.mjs over TLS with the development test CA's localhost certificate) and mint their ID
// tokens and key sets with Node's crypto (mint.mjs). The connection layer's peer helpers
// (children, tinyproxy, free ports) are shared.
#pragma once

#include "base/testing/tree.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/control/shared_client.h"
#include "net/integration/peers.h"
#include "net/tests/support.h"

namespace kesu::launcher::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string anchors_file(const std::string& name) {
  return ::kesu::testing::tree_variable("KESU_ANCHORS_DIR") + "/" + name;
}

// The proxy and trust variables cleared, the test CA trusted, and a fresh shared client.
class PeerEnvironment {
 public:
  PeerEnvironment() {
    ::setenv("SSL_CERT_FILE", anchors_file("ca.pem").c_str(), 1);
    reset_shared_http_client();
  }
  ~PeerEnvironment() { reset_shared_http_client(); }

 private:
  net_test::ClearedVariables cleared_;
};

class ControlPlanePeer {
 public:
  explicit ControlPlanePeer(const peers::TempDir& dir, json scenario = json::object())
      : scenario_(dir.path / ("scenario-" + std::to_string(++count()) + ".json")),
        log_(dir.path / ("requests-" + std::to_string(count()) + ".jsonl")) {
    set_scenario(scenario);
    child_ = std::make_unique<peers::Child>(
        std::vector<std::string>{"node", peers::source_path("tools/peers/control-plane/server.mjs"),
                                 "--port", "0", "--scenario", scenario_.string(), "--log",
                                 log_.string(), "--tls", anchors_file("localhost.pem"),
                                 anchors_file("localhost.key")},
        dir.path / ("server-" + std::to_string(count()) + ".out"));
    EXPECT_TRUE(child_->wait_for_log("\n")) << child_->log();
    port_ = static_cast<std::uint16_t>(std::atoi(child_->log().c_str()));
    EXPECT_NE(port_, 0) << child_->log();
  }

  // Replaced whole, so that the server never reads half of it.
  void set_scenario(const json& scenario) {
    const fs::path temp = scenario_.string() + ".new";
    std::ofstream(temp) << scenario.dump();
    fs::rename(temp, scenario_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  [[nodiscard]] std::string url(std::string_view path) const {
    return origin() + std::string(path);
  }

  // Every request logged so far.
  [[nodiscard]] std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  [[nodiscard]] std::size_t count_path(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  fs::path scenario_;
  fs::path log_;
  std::unique_ptr<peers::Child> child_;
  std::uint16_t port_ = 0;
};

// The discovery document of an identity provider at issuer (the peer's origin + "/oidc"), its
// endpoints below the issuer.
inline json discovery_document(const std::string& issuer) {
  return {{"issuer", issuer},
          {"authorization_endpoint", issuer + "/auth"},
          {"token_endpoint", issuer + "/token"},
          {"jwks_uri", issuer + "/jwks"},
          {"revocation_endpoint", issuer + "/token/revocation"},
          {"end_session_endpoint", issuer + "/session/end"}};
}

// Runs mint.mjs on a request and gives its result (see mint.mjs).
inline json mint(const peers::TempDir& dir, const json& spec) {
  const fs::path in = dir.path / "mint-in.json", out = dir.path / "mint-out.json";
  std::ofstream(in) << spec.dump();
  const std::string command = "node " + peers::source_path("tools/peers/control-plane/mint.mjs") +
                              " <" + in.string() + " >" + out.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return json::parse(peers::read_text(out));
}

}  // namespace kesu::launcher::testing
