#include "launcher/startup/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/os_error.h"
#include "launcher/account/enrollment_record.h"
#include "launcher/app/alert.h"
#include "launcher/files/private_files.h"
#include "launcher/ipc/reopen_socket.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/startup/prerequisites.h"

namespace kesu::launcher {

namespace fs = std::filesystem;

int run_prerequisites(LaunchMode mode) {
  if (!console_session_ok()) return kExitNotConsoleUser;
  if (const auto problem = check_macos_version()) {
    if (mode != LaunchMode::check_prerequisites && mode != LaunchMode::login_item) {
      alert_system_too_old(*problem);
    }
    return kExitSystemTooOld;
  }
  return kExitOk;
}

std::expected<LockOutcome, std::string> acquire_session_owner_lock(const fs::path& lock_path) {
  if (auto ok = refuse_symlink(lock_path); !ok) return std::unexpected(ok.error());
  if (auto ok = ensure_owned_private_dir(lock_path.parent_path()); !ok) {
    return std::unexpected(ok.error());
  }
  base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return std::unexpected("lock_open_failed:" + base::os_error_text(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return SessionOwnerLock{std::move(fd)};
  const int error = errno;
  if (error == EWOULDBLOCK) return LockBusy{};
  return std::unexpected("lock_acquire_failed:" + base::os_error_text(error));
}

void release_session_owner_lock(SessionOwnerLock lock) {
  if (!lock.fd.ok()) return;
  (void)::flock(lock.fd.get(), LOCK_UN);
  (void)lock.fd.close();
}

int second_instance(LaunchMode mode, const fs::path& runtime_dir) {
  switch (mode) {
    case LaunchMode::interactive:
      if (!send_activate_chat(runtime_dir)) alert_already_running();
      break;
    case LaunchMode::register_device:
    case LaunchMode::forget_local:
      alert_running_in_another_mode();
      break;
    default:  // the login item shows nothing; no other mode takes the lock
      break;
  }
  return kExitAlreadyRunning;
}

int forget_local_under_lock(const fs::path& data_dir, const fs::path& runtime_dir) {
  auto lock = acquire_session_owner_lock(data_dir / kSessionOwnerLockName);
  if (!lock) return kExitFailed;
  if (std::holds_alternative<LockBusy>(*lock)) {
    return second_instance(LaunchMode::forget_local, runtime_dir);
  }
  if (confirm_forget_local()) (void)forget_local_state(data_dir);
  release_session_owner_lock(std::move(std::get<SessionOwnerLock>(*lock)));
  return kExitOk;
}

}  // namespace kesu::launcher
