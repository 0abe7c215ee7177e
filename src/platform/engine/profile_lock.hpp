// The exclusive hold of one instance on a profile folder.
#pragma once

#include <expected>
#include <string>

namespace engine {

// An exclusive flock on a file of our own in the profile folder, released with the object
// (and by the kernel when the process ends, however it ends).
class ProfileLock {
 public:
  // Takes the lock without waiting; fails with the reason when another process holds it or
  // the folder cannot be made or written.
  static std::expected<ProfileLock, std::string> acquire(const std::string& profile_dir);

  ProfileLock(ProfileLock&& other) noexcept;
  ProfileLock& operator=(ProfileLock&& other) noexcept;
  ~ProfileLock();

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Makes the folder and every missing parent (mode 0700); true when it exists afterwards.
bool make_folders(const std::string& path);

}  // namespace engine
