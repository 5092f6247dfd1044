// The enrollment record's sealing: the key cache against the key store through each state it
// can be in, key-store failures passed on, no plaintext in an error, and a cache whose lock is
// never held across a key-store call.
#include "launcher/account/enrollment_seal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "base/testing/scratch_dir.h"
#include "device-link/labels.h"
#include "device-link/sealed.h"
#include "platform/linux/file_keychain.h"
#include "platform/sim/memory_keychain.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
using platform::keychain::MemoryKeychain;
namespace kc = device_link::sealed::macos_keychain;

const auto& kItem = kc::kEnrollmentKey;

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

base::SecretBytes key_of(std::uint8_t fill) {
  base::SecretBytes key(32);
  std::ranges::fill(key.span(), fill);
  return key;
}

// An envelope made directly with a key, as another launcher would have made it.
std::vector<std::uint8_t> sealed_with(const base::SecretBytes& key, std::string_view plaintext) {
  return device_link::sealed::seal_with_key(
             key.span(), device_link::labels::bytes(device_link::labels::kEnrollmentRecord),
             bytes(plaintext))
      .value();
}

std::string opened(MemoryKeychain& store, EnrollmentKeyCache& cache,
                   std::span<const std::uint8_t> envelope) {
  auto plain = unseal_enrollment(store, cache, envelope);
  return plain ? "plain " + std::string(plain->view()) : plain.error();
}

std::string cached(const EnrollmentKeyCache& cache) {
  auto key = cache.copy();
  if (!key) return "empty";
  return "key " + std::to_string((*key)[0]);
}

TEST(EnrollmentSeal, FirstSealCreatesTheKeyAndOpeningNeverDoes) {
  MemoryKeychain store;
  EnrollmentKeyCache cache;
  const auto foreign = sealed_with(key_of(1), "{}");
  EXPECT_EQ(opened(store, cache, foreign), "keychain_key_missing");
  EXPECT_EQ(store.add_calls(), 0u);

  auto envelope = seal_enrollment(store, cache, bytes(R"({"user_id":"u"})"));
  ASSERT_TRUE(envelope) << envelope.error();
  ASSERT_TRUE(store.get(kItem.service, kItem.account));
  EXPECT_EQ(envelope->size(), 15u + 36u);
  EXPECT_EQ(std::string(envelope->begin(), envelope->begin() + 8), "VAXOENC1");
  // The stored key opens it with the enrollment label, and no other label.
  const auto key = *store.get(kItem.service, kItem.account);
  EXPECT_TRUE(device_link::sealed::unseal_with_key(
      key.span(), device_link::labels::bytes(device_link::labels::kEnrollmentRecord), *envelope));
  EXPECT_FALSE(device_link::sealed::unseal_with_key(
      key.span(), device_link::labels::bytes(device_link::labels::kRemoteConfigRecord), *envelope));

  auto empty = seal_enrollment(store, cache, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 36u);
  EXPECT_EQ(opened(store, cache, *empty), "plain ");
}

TEST(EnrollmentSeal, TheCacheFollowsTheKeyStore) {
  const std::string record = R"({"user_token":"secret-token"})";
  struct Case {
    const char* what;
    std::optional<std::uint8_t> cache;  // the key in the cache before the opening
    std::optional<std::uint8_t> store;  // the key in the store
    std::string envelope;               // "A" / "B": sealed with key 1 / 2; else these bytes
    std::string outcome;
    std::string cache_after;
  };
  const Case cases[] = {
      {"cached key opens", 1, 2, "A", "plain " + record, "key 1"},
      {"store's key opens, cache empty", std::nullopt, 1, "A", "plain " + record, "key 1"},
      {"replaced key picked up", 1, 2, "B", "plain " + record, "key 2"},
      {"neither opens", 1, 2, "other", "sealed_decrypt_failed", "key 1"},
      {"store's key fails, cache empty", std::nullopt, 2, "A", "sealed_decrypt_failed", "empty"},
      {"the failed key is not tried twice", 1, 1, "B", "sealed_decrypt_failed", "key 1"},
      {"empty file, cache empty", std::nullopt, 1, "", "sealed_envelope_invalid", "empty"},
      {"35 bytes, cache empty", std::nullopt, 1, std::string(35, 'x'), "sealed_envelope_invalid",
       "empty"},
      {"35 bytes, same key cached", 1, 1, std::string(35, 'x'), "sealed_decrypt_failed", "key 1"},
      {"no key in the store", 1, std::nullopt, "B", "keychain_key_missing", "key 1"},
  };
  for (const auto& c : cases) {
    MemoryKeychain store;
    EnrollmentKeyCache cache;
    if (c.cache) cache.store(key_of(*c.cache));
    if (c.store) store.put(kItem.service, kItem.account, key_of(*c.store).span());
    std::vector<std::uint8_t> envelope;
    if (c.envelope == "A") {
      envelope = sealed_with(key_of(1), record);
    } else if (c.envelope == "B") {
      envelope = sealed_with(key_of(2), record);
    } else if (c.envelope == "other") {
      envelope = sealed_with(key_of(3), record);
    } else {
      envelope.assign(c.envelope.begin(), c.envelope.end());
    }
    EXPECT_EQ(opened(store, cache, envelope), c.outcome) << c.what;
    EXPECT_EQ(cached(cache), c.cache_after) << c.what;
  }
}

TEST(EnrollmentSeal, ACachedKeySealsWithoutTheKeyStore) {
  MemoryKeychain store;
  store.put(kItem.service, kItem.account, key_of(2).span());
  EnrollmentKeyCache cache;
  cache.store(key_of(1));
  // A record of the new key is opened: the cache follows, and the next seal uses it at once.
  EXPECT_EQ(opened(store, cache, sealed_with(key_of(2), "{}")), "plain {}");
  const std::size_t lookups = store.copy_calls();
  auto envelope = seal_enrollment(store, cache, bytes("{}"));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(store.copy_calls(), lookups);
  EXPECT_TRUE(device_link::sealed::unseal_with_key(
      key_of(2).span(), device_link::labels::bytes(device_link::labels::kEnrollmentRecord),
      *envelope));
}

TEST(EnrollmentSeal, KeyStoreFailuresPassUnchangedAndLeaveTheCache) {
  const std::string secret = R"({"user_token":"tok-very-secret"})";
  {
    MemoryKeychain store;
    EnrollmentKeyCache cache;
    store.script_copy(-25308);
    auto sealed = seal_enrollment(store, cache, bytes(secret));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "keychain_read_failed:-25308");
    store.script_add(-34);
    sealed = seal_enrollment(store, cache, bytes(secret));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "keychain_write_failed:-34");
    EXPECT_EQ(cached(cache), "empty");
  }
  {
    MemoryKeychain store;
    EnrollmentKeyCache cache;
    cache.store(key_of(1));
    store.put(kItem.service, kItem.account, key_of(1).span());
    store.script_copy(-25308);
    const auto envelope = sealed_with(key_of(2), secret);
    EXPECT_EQ(opened(store, cache, envelope), "keychain_read_failed:-25308");
    store.put(kItem.service, kItem.account, std::span<const std::uint8_t>(key_of(2).data(), 31));
    EXPECT_EQ(opened(store, cache, envelope), "keychain_key_length_invalid");
    EXPECT_EQ(cached(cache), "key 1");
  }
}

TEST(EnrollmentSeal, TheCodecStepsRoundTripThroughThePrivateFiles) {
  const testing::ScratchDir dir;
  EnrollmentKeyCache cache;
  const EnrollmentCodec codec(std::make_shared<platform::keychain::FileKeychain>(dir / "keychain"),
                              cache);
  const Document record = parse_document(R"({"b":[1],"a":"é"})").value();
  ASSERT_TRUE(write_private_json_object(
      dir / "enrollment.enc", record.get_ref<const DocumentObject&>(), codec.encode_step()));
  EXPECT_EQ(testing::read_bytes(dir / "enrollment.enc").size(),
            std::string(R"({"a":"é","b":[1]})").size() + 36);
  EXPECT_EQ(testing::mode_of(dir / "enrollment.enc"), 0600u);
  // Another process: a fresh cache, the same key store.
  EnrollmentKeyCache other;
  const EnrollmentCodec reader(std::make_shared<platform::keychain::FileKeychain>(dir / "keychain"),
                               other);
  auto read = read_private_file(dir / "enrollment.enc", reader.decode_step());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, record);
}

// A key store whose lookups wait until the test lets them go.
class HeldKeychain final : public platform::keychain::Keychain {
 public:
  std::expected<platform::keychain::CopyResult, std::string> copy_generic_password(
      std::string_view service, std::string_view account) override {
    entered.count_down();
    release.wait();
    return inner.copy_generic_password(service, account);
  }
  std::expected<platform::keychain::Status, std::string> add_generic_password(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> data) override {
    return inner.add_generic_password(service, account, data);
  }
  std::expected<platform::keychain::Status, std::string> delete_generic_password(
      std::string_view service, std::string_view account) override {
    return inner.delete_generic_password(service, account);
  }
  MemoryKeychain inner;
  std::latch entered{1};
  std::latch release{1};
};

TEST(EnrollmentSeal, TheCacheIsFreeWhileTheKeyStoreIsAsked) {
  HeldKeychain store;
  EnrollmentKeyCache cache;
  auto sealing = std::async(std::launch::async,
                            [&] { return seal_enrollment(store, cache, bytes("{}")).has_value(); });
  store.entered.wait();
  // Another thread uses the cache meanwhile; with the lock held across the lookup it would wait.
  auto other = std::async(std::launch::async, [&] {
    cache.store(key_of(7));
    return cached(cache);
  });
  const bool free = other.wait_for(10s) == std::future_status::ready;
  store.release.count_down();
  EXPECT_TRUE(free);
  EXPECT_TRUE(sealing.get());
  EXPECT_EQ(other.get(), "key 7");
  // The sealing thread's key replaced the one stored meanwhile.
  EXPECT_TRUE(cache.copy() == store.inner.get(kItem.service, kItem.account));
}

TEST(EnrollmentSeal, ConcurrentFirstSealsAgreeOnOneKey) {
  const testing::ScratchDir dir;
  platform::keychain::FileKeychain store(dir / "keychain");
  EnrollmentKeyCache cache;
  std::vector<std::expected<std::vector<std::uint8_t>, std::string>> envelopes(8);
  {
    std::vector<std::jthread> threads;
    for (auto& envelope : envelopes) {
      threads.emplace_back([&] { envelope = seal_enrollment(store, cache, bytes("{}")); });
    }
  }
  EnrollmentKeyCache fresh;
  for (const auto& envelope : envelopes) {
    ASSERT_TRUE(envelope) << envelope.error();
    auto plain = unseal_enrollment(store, fresh, *envelope);
    ASSERT_TRUE(plain) << plain.error();
  }
}

}  // namespace
}  // namespace kesu::launcher
