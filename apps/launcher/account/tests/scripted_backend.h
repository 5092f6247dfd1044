// A SessionBackend for the coordinator's tests: a settable clock, scripted answers for each
// operation, and a record of what each was given; and a coordinator over one.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/account/session_backend.h"
#include "launcher/account/session_coordinator.h"

namespace kesu::launcher::scripted {

inline constexpr std::int64_t kNow = 1'000'000;

inline Document doc(std::string_view text) {
  return parse_document(text).value();
}

inline std::string text_of(const Document& d) {
  return std::string(write_document(d).value().view());
}

// A sign-in profile of the example identity provider whose control plane is at `endpoint`.
inline NativeOidcProfile test_profile(std::string_view endpoint) {
  return NativeOidcProfile{
      .endpoint = base::url::Url::parse(endpoint).value(),
      .redirect_uri = base::url::Url::parse("http://127.0.0.1:47811/vaxo-login/").value(),
      .issuer = "https://id.example/oidc",
      .client_id = "desktop",
      .region = "mainland",
      .profile_sha256 = std::string(64, 'c'),
      .provider = "logto",
      .discovery_uri = "https://id.example/oidc/.well-known/openid-configuration",
      .account_base = "https://id.example/account",
      .resource = std::nullopt,
  };
}

// Every operation answers what the test set and records what it was given.
class ScriptedBackend final : public SessionBackend {
 public:
  std::atomic<std::int64_t> now{kNow};
  std::expected<void, FlowError> probe_result;
  std::expected<NativeAuthRecord, FlowError> refresh_result =
      doc(R"({"access_expires_at":2000000,"access_token":"fresh"})");
  std::expected<Document, FlowError> renew_result;
  bool fail_persist = false;
  bool update_required = false;
  std::chrono::milliseconds renew_delay{0};

  std::mutex mutex;
  std::vector<Document> persisted;
  std::vector<Document> refreshed_with;
  std::vector<std::pair<Document, Document>> renewed_with;
  int probes = 0;
  std::vector<Document> logged_out;

  std::int64_t now_secs() override { return now.load(); }
  std::expected<void, std::string> persist(const EnrollmentState& record) override {
    std::lock_guard lock(mutex);
    if (fail_persist) return std::unexpected(std::string("temp_write_failed:disk full"));
    persisted.push_back(record);
    return {};
  }
  std::expected<void, FlowError> probe_identity_discovery() override {
    std::lock_guard lock(mutex);
    ++probes;
    return probe_result;
  }
  std::expected<NativeAuthRecord, FlowError> refresh_identity_session(
      const EnrollmentState& record) override {
    std::lock_guard lock(mutex);
    refreshed_with.push_back(record);
    return refresh_result;
  }
  std::expected<Document, FlowError> renew_app_session(
      const EnrollmentState& record, const NativeAuthRecord& login_record) override {
    std::this_thread::sleep_for(renew_delay);
    std::lock_guard lock(mutex);
    renewed_with.emplace_back(record, login_record);
    return renew_result;
  }
  std::expected<void, FlowError> logout_session(const EnrollmentState& record) override {
    std::lock_guard lock(mutex);
    logged_out.push_back(record);
    return {};
  }
  bool client_update_required_flag() override { return update_required; }
};

// A coordinator over a scripted backend, which the test keeps a handle to.
struct Fixture {
  ScriptedBackend* backend;
  std::shared_ptr<SessionCoordinator> coordinator;
};

inline Fixture make(std::optional<Document> state,
                    std::expected<Document, FlowError> renew_result = Document()) {
  auto owned = std::make_unique<ScriptedBackend>();
  ScriptedBackend* backend = owned.get();
  backend->renew_result = std::move(renew_result);
  return {backend, SessionCoordinator::create(std::move(owned), std::move(state))};
}

}  // namespace kesu::launcher::scripted
