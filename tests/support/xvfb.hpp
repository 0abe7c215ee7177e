// A private X server for tests that open real windows.
#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

// Xvfb on a display number of its own choosing, without TCP; it dies with the test process
// and is killed and reaped when dropped.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N", or empty when Xvfb could not start (not installed, or it reported no display).
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace test_support
