// A select branch that may be switched off: with a branch inside it behaves as that branch; with
// none it is never ready and stays out of the way. For loops whose sources come and go (a
// connector host that may not run, a network watch whose sender went away):
//
//   auto tools = maybe(tool_list ? std::optional(tool_list->changed()) : std::nullopt);
//   auto which = co_await select(rx.recv(), std::move(tools), sleep_for(ex, 1s));
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/async/select.h"

namespace kesu::base::async {

template <Branch B>
class OptionalBranch : public AwaitableBranch<OptionalBranch<B>, typename B::Output> {
 public:
  explicit OptionalBranch(std::optional<B> b) : branch_(std::move(b)) {}
  OptionalBranch(OptionalBranch&&) noexcept = default;

  std::optional<typename B::Output> poll() {
    if (!branch_) return std::nullopt;
    return branch_->poll();
  }
  void arm(const std::shared_ptr<Waker>& w) {
    if (branch_) branch_->arm(w);
  }
  void disarm() {
    if (branch_) branch_->disarm();
  }

 private:
  std::optional<B> branch_;
};

template <Branch B>
[[nodiscard]] OptionalBranch<B> maybe(std::optional<B> b) {
  return OptionalBranch<B>(std::move(b));
}

}  // namespace kesu::base::async
