// Reading small settings files that other programs write: a regular file only, opened without
// blocking (a FIFO named like the file cannot hang the reader) and read to at most the limit plus
// one byte (a file that grows cannot make the reader read without end). Symbolic links are
// followed, as for any file the user may place there.
//
//   auto text = bounded_read::read_regular_file(dir / "hotkeys.json", 4096);
//   if (!text) use_defaults();
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kesu::device_link::bounded_read {

// The whole content, or none when the file cannot be opened or read, is not a regular file or
// holds more than `limit` bytes.
[[nodiscard]] std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                                           std::size_t limit);

}  // namespace kesu::device_link::bounded_read
