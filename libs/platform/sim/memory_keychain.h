// A key store in memory for tests, with scripted platform results.
//
// It behaves like the keychain (lookups, adds that never replace an item, duplicate and
// not-found statuses, the UTF-8 rule for names) and lets a test script what the platform
// answers next: a status for the next lookup or add, a lookup that succeeds without data, and
// a race in which another creator stores its item just before the next add runs.
//
//   MemoryKeychain store;
//   store.script_add(-34);                                  // the next add fails with -34
//   store.before_next_add([](MemoryKeychain& s) { s.put("svc", "acct", winner); });  // lost race
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "platform/keychain.h"

namespace kesu::platform::keychain {

class MemoryKeychain final : public Keychain {
 public:
  [[nodiscard]] std::expected<CopyResult, std::string> copy_generic_password(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] std::expected<Status, std::string> add_generic_password(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> data) override;
  [[nodiscard]] std::expected<Status, std::string> delete_generic_password(
      std::string_view service, std::string_view account) override;

  // Scripted answers, used once each in the order given. A scripted lookup status other than
  // success returns no data; a scripted success returns what `returned` says (with the stored
  // item's bytes, or none, for Returned::Data).
  void script_copy(Status status, Returned returned = Returned::Data);
  void script_add(Status status);
  // Runs the hook at the start of the next add, before the add looks for an existing item.
  void before_next_add(std::function<void(MemoryKeychain&)> hook);

  // Direct access for setting up and checking a test, outside the platform calls.
  void put(std::string_view service, std::string_view account, std::span<const std::uint8_t> data);
  [[nodiscard]] std::optional<base::SecretBytes> get(std::string_view service,
                                                     std::string_view account) const;
  void erase(std::string_view service, std::string_view account);

  std::size_t copy_calls() const noexcept { return copy_calls_; }
  std::size_t add_calls() const noexcept { return add_calls_; }

 private:
  using Name = std::pair<std::string, std::string>;
  std::map<Name, base::SecretBytes> items_;
  std::deque<std::pair<Status, Returned>> copy_script_;
  std::deque<Status> add_script_;
  std::function<void(MemoryKeychain&)> before_add_;
  std::size_t copy_calls_ = 0;
  std::size_t add_calls_ = 0;
};

}  // namespace kesu::platform::keychain
