// The speech files and their check before use: the asset manifest compiled into the program (every
// runtime library, model and licence file with its size, SHA-256 digest and role), where the
// files lie (the bundle's Frameworks folder for libraries, the chosen voice plugin's "speech"
// folder or the bundle's Resources/speech for the rest), and their verification against the
// manifest with the verification cache in the data folder, so that unchanged models are not
// hashed again on the next start.
//
//   auto roots = locate_speech_roots(SpeechPlaces::of_process());
//   auto assets = parse_asset_manifest(embedded_asset_manifest());
//   HeldLibraries held;                                  // the verified libraries, still open
//   if (auto code = verify_assets(*assets, recognition_selection, *roots, verify_cache_path(),
//                                 stop, &held)) ...;
//
// Libraries (roles `native_runtime`, `tts_runtime`) never count as verified through the cache:
// each is hashed from a descriptor opened once, and that descriptor is what the loader later
// opens (/proc/self/fd/N), so a file changed or swapped after its check is never loaded.
// Models and data keep the cache (size and modification time). Voice engine thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "desktop-shell/records/speech_cache.h"

namespace kesu::desktop_shell::speech {

using Code = std::string;
using AssetStop = std::atomic<bool>;

// The manifest the build made from the files it ships (generated at configure time).
[[nodiscard]] std::string_view embedded_asset_manifest();

// Where the speech files are looked for. The defaults are the process's own: its executable
// (/proc/self/exe) and the plugin store's folder; tools and tests name a bundle instead.
struct SpeechPlaces {
  std::optional<std::filesystem::path> executable;    // none: /proc/self/exe
  std::optional<std::filesystem::path> plugins_dir;   // none: the data folder's "plugins"
  bool without_plugins = false;                       // true: no plugin folder at all
  [[nodiscard]] static SpeechPlaces of_process() { return {}; }
  // The executable a bundle folder would hold: BUNDLE/Contents/MacOS/kesu-desktop-shell.
  [[nodiscard]] static SpeechPlaces of_bundle(const std::filesystem::path& bundle);
};

struct SpeechRoots {
  std::filesystem::path frameworks;  // real path of Contents/Frameworks
  std::filesystem::path asset_root;  // real path of the speech asset folder
};

// Codes: "voice_plugin_off", "speech_asset_path_invalid", "speech_runtime_conflict" (a plugin's
// speech folder holds a shared library), "speech_assets_missing".
[[nodiscard]] std::expected<SpeechRoots, Code> locate_speech_roots(const SpeechPlaces& places);

// The manifest's `files`, or "speech_asset_manifest_invalid".
[[nodiscard]] std::expected<std::vector<Asset>, Code> parse_asset_manifest(std::string_view text);

// Libraries map to the Frameworks folder by their last component; the rest lie under the asset
// root. "speech_asset_manifest_invalid" for a path with "..", "\", ":", a leading "/", or an
// empty, "." or ".." component.
[[nodiscard]] std::expected<std::filesystem::path, Code> resolve_asset_path(
    const SpeechRoots& roots, const Asset& asset);

[[nodiscard]] std::vector<Asset> assets_with_role(const std::vector<Asset>& assets,
                                                  std::string_view role);

// The resolved path of the asset "tts/NAME", or "tts_assets_missing".
[[nodiscard]] std::expected<std::filesystem::path, Code> find_tts_asset(
    const SpeechRoots& roots, const std::vector<Asset>& assets, std::string_view name);

// The data folder's "speech-verify-cache.json"; none without an absolute home.
[[nodiscard]] std::optional<std::filesystem::path> verify_cache_path();

// The file's real path when it resolves, else the path as given (invalid UTF-8 replaced).
[[nodiscard]] std::string canonical_cache_key(const std::filesystem::path& path);

[[nodiscard]] bool path_is_symlink(const std::filesystem::path& path);

// The path as a C string, or "speech_asset_path_invalid" (not UTF-8, or a NUL byte).
[[nodiscard]] std::expected<std::string, Code> asset_path_cstring(
    const std::filesystem::path& path);

// Whether a role is a shared library the loader will open.
[[nodiscard]] bool is_library_role(std::string_view role);

// The verified libraries, by resolved path, each with the descriptor it was hashed through.
using HeldLibraries = std::map<std::filesystem::path, base::UniqueFd>;

// What one verification did, for tools and tests: per asset "hashed" or "cached".
struct VerifyReport {
  std::vector<std::pair<std::string, std::string>> lines;  // asset path, "hashed BYTES"/"cached"
};

using AssetSelection = std::function<bool(const Asset&)>;
// Recognition verifies every asset whose role does not begin with "tts_"; synthesis every
// `native_runtime` asset and those whose role begins with "tts_".
[[nodiscard]] bool recognition_selection(const Asset& asset);
[[nodiscard]] bool synthesis_selection(const Asset& asset);

// Checks every selected asset in manifest order against its size and digest, through the cache
// at `cache_path` (none: no cache), and saves the new stamps once all passed. Libraries are kept
// open in `held`. Codes: "voice_cancelled", "speech_assets_missing",
// "speech_asset_hash_mismatch", "speech_asset_manifest_invalid".
[[nodiscard]] std::optional<Code> verify_assets(const std::vector<Asset>& assets,
                                                const AssetSelection& selected,
                                                const SpeechRoots& roots,
                                                const std::optional<std::filesystem::path>& cache_path,
                                                const AssetStop& stop, HeldLibraries& held,
                                                VerifyReport* report = nullptr);

// The synthesis files: the runtime library, the model, the lexicon, the token table and the rule
// FSTs (date.fst, then number.fst). Codes: "tts_assets_missing",
// "speech_asset_manifest_invalid".
struct SynthesisAssets {
  std::filesystem::path runtime;
  std::filesystem::path model;
  std::filesystem::path lexicon;
  std::filesystem::path tokens;
  std::vector<std::filesystem::path> rule_fsts;
};
[[nodiscard]] std::expected<SynthesisAssets, Code> select_synthesis_assets(
    const SpeechRoots& roots, const std::vector<Asset>& assets);

// On the synthesis side the shared codes are reported under their synthesis names.
[[nodiscard]] Code synthesis_code(Code code);

}  // namespace kesu::desktop_shell::speech
