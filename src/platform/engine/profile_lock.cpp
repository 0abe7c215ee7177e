/*
 * Keeps a profile folder to one running instance by holding an exclusive flock on a file inside
 * it. Acquiring first creates the folder chain, then opens the lock file and asks for the lock
 * without blocking; the object that comes back carries the open descriptor. Moving hands that
 * descriptor on and leaves -1 behind, so one object closes it, and closing is what gives the lock
 * up. The lock file itself stays on disk.
 */
#include "platform/engine/profile_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace engine {
namespace {

constexpr const char* kLockName = "mervane-engine.lock";

std::string error_text(int error) {
  return std::strerror(error);
}

}  // namespace

bool make_folders(const std::string& path) {
  if (path.empty()) return false;
  // The search starts at index 1 so that a leading slash does not give an empty first prefix.
  // "/a/b" makes "/a", then finds no further slash and makes the whole "/a/b".
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // mkdir also reports EEXIST for a plain file, so the final path still has to prove to be a
  // directory.
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::expected<ProfileLock, std::string> ProfileLock::acquire(const std::string& profile_dir) {
  if (!make_folders(profile_dir)) {
    return std::unexpected("cannot make the profile folder " + profile_dir + ": " +
                           error_text(errno));
  }
  const std::string path = profile_dir + (profile_dir.ends_with('/') ? "" : "/") + kLockName;
  // An flock belongs to the open file description, so without O_CLOEXEC an executed child would
  // inherit it and could keep the folder locked after this process ends.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path + ": " + error_text(errno));
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected("the profile folder " + profile_dir +
                             " is in use by another running instance");
    }
    return std::unexpected("cannot lock " + path + ": " + error_text(error));
  }
  return ProfileLock(fd);
}

ProfileLock::ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace engine
