// Helpers the net tests share: a runtime, an operation run to its end from the test's thread, and
// the variables the connection layer reads, cleared for one test and restored after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.h"

namespace kesu::net_test {

namespace asio = base::async::asio;

inline std::unique_ptr<base::async::Runtime> make_runtime(std::size_t workers = 2) {
  auto rt = base::async::Runtime::create({.worker_threads = workers});
  EXPECT_TRUE(rt.has_value());
  return rt ? std::move(*rt) : nullptr;
}

// Runs an operation to its end (a task's result must be default-constructible; a connect
// result is not, so it travels in an optional).
template <class T>
T run(base::async::Runtime& rt, asio::awaitable<T> op) {
  auto r = rt.block_on([](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  }(std::move(op)));
  EXPECT_TRUE(r.has_value());
  return std::move(**r);
}

// The proxy variables, the bypass list and the TLS trust variables: unset while it lives.
class ClearedVariables {
 public:
  ClearedVariables() {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      ::unsetenv(n);
    }
  }
  ~ClearedVariables() {
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  ClearedVariables(const ClearedVariables&) = delete;
  ClearedVariables& operator=(const ClearedVariables&) = delete;

 private:
  static constexpr const char* kNames[] = {
      "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",    "ALL_PROXY",
      "all_proxy",   "NO_PROXY",    "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace kesu::net_test
