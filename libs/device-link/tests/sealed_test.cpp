#include "device-link/sealed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/testing/scratch_dir.h"
#include "device-link/labels.h"
#include "platform/linux/file_keychain.h"
#include "platform/sim/memory_keychain.h"

namespace kesu::device_link::sealed {
namespace {

namespace kc = platform::keychain;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes key_of(std::uint8_t fill, std::size_t n = 32) {
  return Bytes(n, fill);
}
std::string text_of(const base::SecretBytes& b) {
  return std::string(b.view());
}

const Bytes kKey = key_of(0x42);
const auto kLabel = labels::bytes(labels::kRemoteConfigRecord);

TEST(SealedEnvelope, RoundTripsAndHasItsLayout) {
  for (std::string_view plaintext : {std::string_view(""), std::string_view("{\"a\":1}")}) {
    auto envelope = seal_with_key(kKey, kLabel, bytes_of(plaintext));
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->size(), plaintext.size() + 36);
    EXPECT_EQ(std::string(envelope->begin(), envelope->begin() + 8), "VAXOENC1");
    auto opened = unseal_with_key(kKey, kLabel, *envelope);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(text_of(*opened), plaintext);
  }
}

TEST(SealedEnvelope, FreshNonceEverySealing) {
  auto a = seal_with_key(kKey, kLabel, bytes_of("same"));
  auto b = seal_with_key(kKey, kLabel, bytes_of("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(unseal_with_key(kKey, kLabel, *a));
  EXPECT_TRUE(unseal_with_key(kKey, kLabel, *b));
}

// NIST GCM test case 16 (AES-256, 96-bit IV, with associated data) placed in an envelope:
// catches a nonce taken from the wrong offset or associated data fed in the wrong place.
TEST(SealedEnvelope, OpensKnownAesGcmVector) {
  auto hex = [](std::string_view s) { return *base::hex::decode(s); };
  Bytes envelope = bytes_of("VAXOENC1");
  for (auto part :
       {"cafebabefacedbaddecaf888",
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
        "828838c5f61e6393ba7a0abcc9f662",
        "76fc6ece0f4e1768cddf8853bb2d551b"}) {
    auto b = hex(part);
    envelope.insert(envelope.end(), b.begin(), b.end());
  }
  auto opened =
      unseal_with_key(hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
                      hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), envelope);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(base::hex::encode(opened->span()),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e"
            "2449a6b525b1"
            "6aedf5aa0de657ba637b39");
}

TEST(SealedEnvelope, ShortOrForeignInputIsInvalidBeforeDecryption) {
  auto envelope = seal_with_key(kKey, kLabel, {});
  ASSERT_TRUE(envelope);
  Bytes short_one(envelope->begin(), envelope->end() - 1);  // 35 bytes
  Bytes wrong_magic = *envelope;
  wrong_magic[7] = '2';
  Bytes other_kind = *envelope;  // a remote frame's magic is not an envelope's
  std::copy_n("VAXOREM1", 8, other_kind.begin());
  // A wrong key as well: the envelope check must come first.
  for (const Bytes& input : {short_one, wrong_magic, other_kind, Bytes{}}) {
    EXPECT_EQ(unseal_with_key(key_of(1), kLabel, input).error(), "sealed_envelope_invalid");
  }
}

TEST(SealedEnvelope, AnyAlteredByteOrWrongContextFailsToDecrypt) {
  auto envelope = seal_with_key(kKey, kLabel, bytes_of("secret record"));
  ASSERT_TRUE(envelope);
  for (std::size_t i = 8; i < envelope->size(); ++i) {  // nonce, ciphertext and tag
    Bytes altered = *envelope;
    altered[i] ^= 0x01;
    EXPECT_EQ(unseal_with_key(kKey, kLabel, altered).error(), "sealed_decrypt_failed")
        << "byte " << i;
  }
  EXPECT_EQ(
      unseal_with_key(kKey, labels::bytes(labels::kRemotePairTicketRecord), *envelope).error(),
      "sealed_decrypt_failed");
  EXPECT_EQ(unseal_with_key(kKey, {}, *envelope).error(), "sealed_decrypt_failed");
  EXPECT_EQ(unseal_with_key(key_of(0x43), kLabel, *envelope).error(), "sealed_decrypt_failed");
  EXPECT_EQ(unseal_with_key(key_of(0x42, 16), kLabel, *envelope).error(), "sealed_decrypt_failed");
}

TEST(SealedEnvelope, KeyOfWrongLengthIsRefusedForSealing) {
  EXPECT_EQ(seal_with_key(key_of(1, 31), kLabel, bytes_of("x")).error(), "seal_encrypt_failed");
  EXPECT_EQ(seal_with_key({}, kLabel, bytes_of("x")).error(), "seal_encrypt_failed");
}

// ---- master keys in the key store ----

constexpr auto kItem = macos_keychain::kRemoteControlKey;

TEST(KeychainKey, CreatedOnFirstUseAndFoundAfterwards) {
  kc::MemoryKeychain store;
  auto none = macos_keychain::load_keychain_key(store, kItem.service, kItem.account);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(
      macos_keychain::unseal_with_keychain(store, kItem.service, kItem.account, kLabel, Bytes(40))
          .error(),
      "keychain_key_missing");
  EXPECT_EQ(store.add_calls(), 0u);

  auto created = macos_keychain::load_or_create_keychain_key(store, kItem.service, kItem.account);
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->size(), 32u);
  EXPECT_TRUE(*store.get(kItem.service, kItem.account) == *created);

  auto again = macos_keychain::load_or_create_keychain_key(store, kItem.service, kItem.account);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *created);
  EXPECT_EQ(store.add_calls(), 1u);

  auto envelope = seal_with_key(created->span(), kLabel, bytes_of("config"));
  ASSERT_TRUE(envelope);
  auto opened =
      macos_keychain::unseal_with_keychain(store, kItem.service, kItem.account, kLabel, *envelope);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text_of(*opened), "config");
}

// Every lookup failure reaches all three operations unchanged, and none of them adds an item.
TEST(KeychainKey, LookupFailuresAreReasonCodesAndNeverOverwrite) {
  struct Case {
    const char* name;
    void (*setup)(kc::MemoryKeychain&);
    std::string code;
  };
  const Case cases[] = {
      {"status", [](kc::MemoryKeychain& s) { s.script_copy(-25308); },
       "keychain_read_failed:-25308"},
      {"io", [](kc::MemoryKeychain& s) { s.script_copy(kc::kIoError); },
       "keychain_read_failed:-36"},
      {"no object", [](kc::MemoryKeychain& s) { s.script_copy(0, kc::Returned::NoObject); },
       "keychain_empty_result"},
      {"no bytes", [](kc::MemoryKeychain& s) { s.script_copy(0, kc::Returned::NoBytes); },
       "keychain_key_pointer_null"},
      {"16 bytes",
       [](kc::MemoryKeychain& s) { s.put(kItem.service, kItem.account, key_of(7, 16)); },
       "keychain_key_length_invalid"},
      {"33 bytes",
       [](kc::MemoryKeychain& s) { s.put(kItem.service, kItem.account, key_of(7, 33)); },
       "keychain_key_length_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int op = 0; op < 3; ++op) {
      kc::MemoryKeychain store;
      c.setup(store);
      auto before = store.get(kItem.service, kItem.account);
      std::string code;
      if (op == 0)
        code = macos_keychain::load_keychain_key(store, kItem.service, kItem.account).error();
      if (op == 1)
        code = macos_keychain::load_or_create_keychain_key(store, kItem.service, kItem.account)
                   .error();
      if (op == 2) {
        code = macos_keychain::unseal_with_keychain(store, kItem.service, kItem.account, kLabel,
                                                    Bytes(40))
                   .error();
      }
      EXPECT_EQ(code, c.code) << "operation " << op;
      EXPECT_EQ(store.add_calls(), 0u);
      auto after = store.get(kItem.service, kItem.account);
      ASSERT_EQ(before.has_value(), after.has_value());
      if (before) {
        EXPECT_TRUE(*before == *after);
      }
    }
  }
}

TEST(KeychainKey, NameThatIsNotUtf8) {
  kc::MemoryKeychain store;
  const std::string bad = "svc\xff";
  EXPECT_EQ(macos_keychain::load_keychain_key(store, bad, "a").error(), "cf_string_alloc_failed");
  EXPECT_EQ(macos_keychain::load_or_create_keychain_key(store, "s", "acct\xc3").error(),
            "cf_string_alloc_failed");
}

TEST(KeychainKey, AddFailureIsAWriteFailure) {
  kc::MemoryKeychain store;
  store.script_add(-34);
  EXPECT_EQ(
      macos_keychain::load_or_create_keychain_key(store, kItem.service, kItem.account).error(),
      "keychain_write_failed:-34");
  EXPECT_FALSE(store.get(kItem.service, kItem.account));
}

TEST(KeychainKey, LoserOfTheCreationRaceUsesTheWinnersKey) {
  kc::MemoryKeychain store;
  const Bytes winner = key_of(0x5a);
  store.before_next_add(
      [&](kc::MemoryKeychain& s) { s.put(kItem.service, kItem.account, winner); });
  auto key = macos_keychain::load_or_create_keychain_key(store, kItem.service, kItem.account);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(Bytes(key->span().begin(), key->span().end()), winner);
  // An envelope sealed by the winner opens with what the loser got, and the reverse.
  auto by_winner = seal_with_key(winner, kLabel, bytes_of("w"));
  auto by_loser = seal_with_key(key->span(), kLabel, bytes_of("l"));
  ASSERT_TRUE(by_winner && by_loser);
  EXPECT_TRUE(unseal_with_key(key->span(), kLabel, *by_winner));
  EXPECT_TRUE(unseal_with_key(winner, kLabel, *by_loser));
}

TEST(KeychainKey, RaceOutcomesAfterADuplicate) {
  {  // the duplicate's item is gone by the second lookup
    kc::MemoryKeychain store;
    store.script_add(kc::kDuplicateItem);
    EXPECT_EQ(
        macos_keychain::load_or_create_keychain_key(store, kItem.service, kItem.account).error(),
        "keychain_race_missing");
  }
  {  // the second lookup fails
    kc::MemoryKeychain store;
    store.script_copy(kc::kItemNotFound);
    store.script_copy(-25308);
    store.script_add(kc::kDuplicateItem);
    EXPECT_EQ(
        macos_keychain::load_or_create_keychain_key(store, kItem.service, kItem.account).error(),
        "keychain_read_failed:-25308");
  }
  {  // the winner stored a malformed item: reported, never overwritten
    kc::MemoryKeychain store;
    store.before_next_add(
        [](kc::MemoryKeychain& s) { s.put(kItem.service, kItem.account, key_of(9, 16)); });
    EXPECT_EQ(
        macos_keychain::load_or_create_keychain_key(store, kItem.service, kItem.account).error(),
        "keychain_key_length_invalid");
    EXPECT_EQ(store.get(kItem.service, kItem.account)->size(), 16u);
  }
}

TEST(KeychainKey, SealWithKeychainCreatesOnceAndOpensWithTheStoredKey) {
  kc::MemoryKeychain store;
  auto empty = macos_keychain::seal_with_keychain(store, kItem.service, kItem.account, kLabel, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->size(), 36u);
  auto a = macos_keychain::seal_with_keychain(store, kItem.service, kItem.account, kLabel,
                                              bytes_of("same"));
  auto b = macos_keychain::seal_with_keychain(store, kItem.service, kItem.account, kLabel,
                                              bytes_of("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(store.add_calls(), 1u);
  for (const Bytes* envelope : {&*a, &*b}) {
    auto opened = macos_keychain::unseal_with_keychain(store, kItem.service, kItem.account, kLabel,
                                                       *envelope);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(text_of(*opened), "same");
  }
  auto stored = store.get(kItem.service, kItem.account);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(unseal_with_key(stored->span(), kLabel, *empty));

  // The key operation's codes come back unchanged, and nothing is sealed.
  kc::MemoryKeychain failing;
  failing.script_add(-34);
  EXPECT_EQ(macos_keychain::seal_with_keychain(failing, kItem.service, kItem.account, kLabel,
                                               bytes_of("x"))
                .error(),
            "keychain_write_failed:-34");
  failing.script_copy(-25308);
  EXPECT_EQ(macos_keychain::seal_with_keychain(failing, kItem.service, kItem.account, kLabel,
                                               bytes_of("x"))
                .error(),
            "keychain_read_failed:-25308");
}

// On the Linux store, an item of any wrong length, an oversized one included, is the length
// code, never a read failure.
TEST(KeychainKey, FileStoreItemsOfAWrongLengthGiveTheLengthCode) {
  const kesu::testing::ScratchDir scratch("kesu-keychain");
  const std::filesystem::path& folder = scratch.root();
  kc::FileKeychain store(folder);
  for (std::size_t size : {std::size_t{16}, std::size_t{33}, kc::FileKeychain::kMaxItemBytes + 1,
                           4 * kc::FileKeychain::kMaxItemBytes}) {
    ASSERT_EQ(*store.delete_generic_password(kItem.service, kItem.account) == kc::kSuccess,
              size != 16);
    ASSERT_EQ(*store.add_generic_password(kItem.service, kItem.account, key_of(1, size)),
              kc::kSuccess);
    EXPECT_EQ(macos_keychain::load_keychain_key(store, kItem.service, kItem.account).error(),
              "keychain_key_length_invalid")
        << size;
  }
}

// Real concurrent creators on the Linux store end up with one key.
TEST(KeychainKey, ConcurrentCreatorsOnTheFileStoreShareOneKey) {
  const kesu::testing::ScratchDir scratch("kesu-keychain");
  const std::filesystem::path& folder = scratch.root();
  constexpr int kThreads = 8;
  std::vector<std::expected<base::SecretBytes, std::string>> keys(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        kc::FileKeychain store(folder);  // one store per creator, like separate programs
        keys[static_cast<std::size_t>(i)] =
            macos_keychain::load_or_create_keychain_key(store, kItem.service, kItem.account);
      });
    }
  }
  for (const auto& k : keys) {
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->size(), 32u);
    EXPECT_TRUE(*k == *keys[0]);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace kesu::device_link::sealed
