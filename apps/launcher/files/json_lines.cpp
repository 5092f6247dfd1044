#include "launcher/files/json_lines.h"

#include <fcntl.h>

#include <cerrno>

#include "base/fd.h"
#include "base/os_error.h"
#include "launcher/files/private_files.h"

namespace kesu::launcher {

std::expected<void, std::string> append_json_line(const std::filesystem::path& path,
                                                  const Document& value) {
  if (auto ok = refuse_symlink(path); !ok) return ok;
  auto line = write_document(value);
  if (!line) {
    return std::unexpected("jsonl_encode:" +
                           std::string(base::json::write_error_text(line.error())));
  }
  line->append("\n");
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected("jsonl_open:" + base::os_error_text(EINVAL));
  }
  base::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.ok()) return std::unexpected("jsonl_open:" + base::os_error_text(errno));
  // Line and line feed in one write: with O_APPEND each write lands whole at the end of the
  // file, so a line of another writer can only come before or after it.
  if (auto written = base::write_all(file.get(), line->view()); !written) {
    return std::unexpected("jsonl_write:" + base::os_error_text(written.error()));
  }
  if (int err = file.close()) return std::unexpected("jsonl_write:" + base::os_error_text(err));
  return {};
}

}  // namespace kesu::launcher
