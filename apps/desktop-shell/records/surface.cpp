#include "desktop-shell/records/surface.h"

#include "desktop-shell/records/page_value.h"

namespace kesu::desktop_shell {

std::expected<std::optional<SurfaceSpec>, json::Error> SurfaceSpec::deserialize(
    std::string_view text) {
  return json::read<std::optional<SurfaceSpec>>(text);
}

std::expected<SurfaceSpec, json::Error> SurfaceSpec::deserialize_content(
    const json::Content& content, std::uint32_t root) {
  return json::read<SurfaceSpec>(content, root);
}

void SurfaceSpec::write_json(json::Writer& w, std::string_view key,
                             const std::optional<SurfaceSpec>& spec) {
  json::write_member(w, key, spec);
}

json::FreeValue surface_spec_to_json(const SurfaceSpec& spec) {
  return page_value(spec);
}

}  // namespace kesu::desktop_shell
