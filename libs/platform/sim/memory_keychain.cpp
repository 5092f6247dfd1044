#include "platform/sim/memory_keychain.h"

namespace kesu::platform::keychain {

std::expected<CopyResult, std::string> MemoryKeychain::copy_generic_password(
    std::string_view service, std::string_view account) {
  ++copy_calls_;
  if (auto named = check_item_name(service, account); !named) return std::unexpected(named.error());
  CopyResult result;
  auto it = items_.find(Name(service, account));
  if (!copy_script_.empty()) {
    auto [status, returned] = copy_script_.front();
    copy_script_.pop_front();
    result.status = status;
    if (status != kSuccess) return result;
    result.returned = returned;
    if (returned == Returned::Data && it != items_.end()) result.data = it->second.clone();
    return result;
  }
  if (it == items_.end()) {
    result.status = kItemNotFound;
    return result;
  }
  result.status = kSuccess;
  result.returned = Returned::Data;
  result.data = it->second.clone();
  return result;
}

std::expected<Status, std::string> MemoryKeychain::add_generic_password(
    std::string_view service, std::string_view account, std::span<const std::uint8_t> data) {
  ++add_calls_;
  if (auto named = check_item_name(service, account); !named) return std::unexpected(named.error());
  if (before_add_) {
    auto hook = std::exchange(before_add_, nullptr);
    hook(*this);
  }
  if (!add_script_.empty()) {
    Status status = add_script_.front();
    add_script_.pop_front();
    return status;
  }
  auto [it, inserted] = items_.try_emplace(Name(service, account));
  if (!inserted) return kDuplicateItem;
  it->second = base::SecretBytes::from(data);
  return kSuccess;
}

std::expected<Status, std::string> MemoryKeychain::delete_generic_password(
    std::string_view service, std::string_view account) {
  if (auto named = check_item_name(service, account); !named) return std::unexpected(named.error());
  return items_.erase(Name(service, account)) == 1 ? kSuccess : kItemNotFound;
}

void MemoryKeychain::script_copy(Status status, Returned returned) {
  copy_script_.emplace_back(status, returned);
}
void MemoryKeychain::script_add(Status status) {
  add_script_.push_back(status);
}
void MemoryKeychain::before_next_add(std::function<void(MemoryKeychain&)> hook) {
  before_add_ = std::move(hook);
}

void MemoryKeychain::put(std::string_view service, std::string_view account,
                         std::span<const std::uint8_t> data) {
  items_.insert_or_assign(Name(service, account), base::SecretBytes::from(data));
}

std::optional<base::SecretBytes> MemoryKeychain::get(std::string_view service,
                                                     std::string_view account) const {
  auto it = items_.find(Name(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second.clone();
}

void MemoryKeychain::erase(std::string_view service, std::string_view account) {
  items_.erase(Name(service, account));
}

}  // namespace kesu::platform::keychain
