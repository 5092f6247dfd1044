#include "desktop-shell/speech/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/text.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/records/choice.h"
#include "desktop-shell/speech/asset_manifest_text.h"
#include "platform/linux/folders.h"

namespace kesu::desktop_shell::speech {
namespace {

namespace fs = std::filesystem;

struct ManifestFiles {
  std::vector<Asset> files;
};

constexpr auto json_record(json::For<ManifestFiles>) {
  using T = ManifestFiles;
  return json::record<T>("AssetManifest", json::field("files", &T::files)).ignore_unknown();
}

constexpr std::size_t kReadBlock = 65536;

// A shared library's name on this system: the extension "so" in any case, or a versioned ".so.".
bool names_shared_library(const std::string& name) {
  const std::string lower = base::text::ascii_lower(name);
  if (lower.find(".so.") != std::string::npos) return true;
  const auto dot = lower.rfind('.');
  return dot != std::string::npos && dot != 0 && lower.substr(dot + 1) == "so";
}

std::optional<fs::path> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

bool folder_holds_library(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;  // a folder that cannot be listed is skipped
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (names_shared_library(it->path().filename().native())) return true;
  }
  return false;
}

// The plugin folder's "speech", when voice is on and a voice plugin is installed; `voice_on`
// tells the choice (true when there is none).
std::optional<fs::path> plugin_root(const SpeechPlaces& places, bool& voice_on) {
  voice_on = true;
  if (places.without_plugins) return std::nullopt;
  std::optional<fs::path> dir = places.plugins_dir ? places.plugins_dir : plugins::plugins_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*dir, ec)) {
    if (!fs::create_directories(*dir, ec) || ::chmod(dir->c_str(), 0700) != 0) return std::nullopt;
  }
  voice_on = load_choice(*dir).voice;
  if (!voice_on) return std::nullopt;
  auto plugin = plugins::chosen_plugin(*dir, PluginKind::Voice);
  if (!plugin) return std::nullopt;
  return plugin->path / "speech";
}

bool bad_path_text(std::string_view path) {
  return path.empty() || path.find("..") != std::string_view::npos ||
         path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos ||
         path.front() == '/';
}

}  // namespace

std::string_view embedded_asset_manifest() { return kEmbeddedAssetManifest; }

SpeechPlaces SpeechPlaces::of_bundle(const fs::path& bundle) {
  SpeechPlaces places;
  places.executable = bundle / "Contents" / "MacOS" / "kesu-desktop-shell";
  return places;
}

std::expected<SpeechRoots, Code> locate_speech_roots(const SpeechPlaces& places) {
  bool voice_on = true;
  const std::optional<fs::path> plugin = plugin_root(places, voice_on);

  fs::path executable;
  if (places.executable) {
    executable = *places.executable;
  } else {
    std::error_code ec;
    executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("speech_asset_path_invalid");
  }
  if (!voice_on) return std::unexpected("voice_plugin_off");

  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  if (!executable.has_parent_path() || macos.empty() || !macos.has_parent_path() ||
      contents.empty()) {
    return std::unexpected("speech_asset_path_invalid");
  }
  const fs::path frameworks = contents / "Frameworks";
  const fs::path assets = plugin ? *plugin : contents / "Resources" / "speech";
  if (plugin && (folder_holds_library(*plugin) || folder_holds_library(*plugin / "runtime"))) {
    return std::unexpected("speech_runtime_conflict");  // runtime libraries come from the bundle
  }
  auto real_frameworks = real_path(frameworks);
  if (!real_frameworks) return std::unexpected("speech_assets_missing");
  auto real_assets = real_path(assets);
  if (!real_assets) return std::unexpected("speech_assets_missing");
  return SpeechRoots{*real_frameworks, *real_assets};
}

std::expected<std::vector<Asset>, Code> parse_asset_manifest(std::string_view text) {
  auto manifest = json::read<ManifestFiles>(text);
  if (!manifest) return std::unexpected("speech_asset_manifest_invalid");
  return std::move(manifest->files);
}

bool is_library_role(std::string_view role) {
  return role == "native_runtime" || role == "tts_runtime";
}

std::expected<fs::path, Code> resolve_asset_path(const SpeechRoots& roots, const Asset& asset) {
  const std::string_view path = asset.path;
  if (bad_path_text(path)) return std::unexpected("speech_asset_manifest_invalid");
  if (is_library_role(asset.role)) {
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty()) return std::unexpected("speech_asset_manifest_invalid");
    return roots.frameworks / std::string(last);
  }
  fs::path out = roots.asset_root;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") {
      return std::unexpected("speech_asset_manifest_invalid");
    }
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::vector<Asset> assets_with_role(const std::vector<Asset>& assets, std::string_view role) {
  std::vector<Asset> out;
  for (const Asset& a : assets) {
    if (a.role == role) out.push_back(a);
  }
  return out;
}

std::expected<fs::path, Code> find_tts_asset(const SpeechRoots& roots,
                                             const std::vector<Asset>& assets,
                                             std::string_view name) {
  const std::string wanted = "tts/" + std::string(name);
  for (const Asset& a : assets) {
    if (a.path == wanted) return resolve_asset_path(roots, a);
  }
  return std::unexpected("tts_assets_missing");
}

std::optional<fs::path> verify_cache_path() {
  auto folder = platform::folders::app_support();
  if (!folder) return std::nullopt;
  return *folder / "speech-verify-cache.json";
}

std::string canonical_cache_key(const fs::path& path) {
  const auto real = real_path(path);
  return base::text::decode_utf8_lossy(real ? real->native() : path.native());
}

bool path_is_symlink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<std::string, Code> asset_path_cstring(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos || !base::text::is_valid_utf8(text)) {
    return std::unexpected("speech_asset_path_invalid");
  }
  return text;
}

bool recognition_selection(const Asset& asset) { return !asset.role.starts_with("tts_"); }

bool synthesis_selection(const Asset& asset) {
  return asset.role == "native_runtime" || asset.role.starts_with("tts_");
}

std::optional<Code> verify_assets(const std::vector<Asset>& assets, const AssetSelection& selected,
                                  const SpeechRoots& roots,
                                  const std::optional<fs::path>& cache_path, const AssetStop& stop,
                                  HeldLibraries& held, VerifyReport* report) {
  const VerifyCacheFile cache =
      cache_path ? load_verify_cache(*cache_path) : VerifyCacheFile{};
  AssetStamps fresh;
  HeldLibraries opened;
  std::vector<std::uint8_t> block(kReadBlock);
  for (const Asset& asset : assets) {
    if (!selected(asset)) continue;
    if (stop.load()) return "voice_cancelled";
    auto path = resolve_asset_path(roots, asset);
    if (!path) return path.error();
    base::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.ok()) return "speech_assets_missing";
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return "speech_assets_missing";
    if (static_cast<std::uint64_t>(st.st_size) != asset.bytes) return "speech_asset_hash_mismatch";

    const bool library = is_library_role(asset.role);
    std::optional<CachedAssetStamp> stamp;
    if (st.st_mtim.tv_sec >= 0) {
      stamp = CachedAssetStamp{asset.bytes, static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                               static_cast<std::uint32_t>(st.st_mtim.tv_nsec), asset.sha256};
    }
    std::optional<std::string> key;
    if (cache_path) key = canonical_cache_key(*path);
    // A library is loaded through the descriptor hashed here, never on the cache's word.
    if (!library && stamp && key) {
      const auto hit = cache.entries.find(*key);
      if (hit != cache.entries.end() && hit->second == *stamp) {
        if (report) report->lines.emplace_back(asset.path, "cached");
        continue;
      }
    }
    base::sha256::Hasher hasher;
    for (;;) {
      if (stop.load()) return "voice_cancelled";
      const ssize_t got = ::read(file.get(), block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return "speech_assets_missing";
      if (got == 0) break;
      hasher.update(std::span(block.data(), static_cast<std::size_t>(got)));
    }
    auto digest = hasher.finish();
    if (!digest || base::hex::encode(*digest) != asset.sha256) return "speech_asset_hash_mismatch";
    if (report) {
      report->lines.emplace_back(asset.path, "hashed " + std::to_string(asset.bytes));
    }
    if (stamp && key) fresh.insert_or_assign(*key, *stamp);
    if (library) opened.insert_or_assign(*path, std::move(file));
  }
  if (cache_path && !fresh.empty()) speech_verify_cache(*cache_path, fresh);
  for (auto& [path, fd] : opened) held.insert_or_assign(path, std::move(fd));
  return std::nullopt;
}

std::expected<SynthesisAssets, Code> select_synthesis_assets(const SpeechRoots& roots,
                                                             const std::vector<Asset>& assets) {
  const auto one = [&](std::string_view role,
                       std::string_view prefix) -> std::expected<fs::path, Code> {
    const auto found = assets_with_role(assets, role);
    if (found.empty()) return std::unexpected("tts_assets_missing");
    if (found.size() > 1 || !found.front().path.starts_with(prefix)) {
      return std::unexpected("speech_asset_manifest_invalid");
    }
    return resolve_asset_path(roots, found.front());
  };
  const auto data = assets_with_role(assets, "tts_data");
  auto runtime = one("tts_runtime", "runtime/");
  if (!runtime) return std::unexpected(runtime.error());
  auto model = one("tts_model", "tts/");
  if (!model) return std::unexpected(model.error());
  SynthesisAssets out{*runtime, *model, {}, {}, {}};
  auto lexicon = find_tts_asset(roots, data, "lexicon.txt");
  if (!lexicon) return std::unexpected(lexicon.error());
  auto tokens = find_tts_asset(roots, data, "tokens.txt");
  if (!tokens) return std::unexpected(tokens.error());
  auto date = find_tts_asset(roots, data, "date.fst");
  if (!date) return std::unexpected(date.error());
  auto number = find_tts_asset(roots, data, "number.fst");
  if (!number) return std::unexpected(number.error());
  out.lexicon = *lexicon;
  out.tokens = *tokens;
  out.rule_fsts = {*date, *number};
  return out;
}

Code synthesis_code(Code code) {
  if (code == "speech_assets_missing") return "tts_assets_missing";
  if (code == "speech_asset_hash_mismatch") return "tts_asset_hash_mismatch";
  if (code == "speech_runtime_unavailable") return "tts_runtime_unavailable";
  if (code == "speech_runtime_version_mismatch") return "tts_runtime_version_mismatch";
  return code;
}

}  // namespace kesu::desktop_shell::speech
