#include "main/inherited_signals.hpp"

#include <csignal>
#include <initializer_list>

namespace desktop {

void reset_inherited_signals() noexcept {
  // An ignored SIGCHLD survives exec and makes the kernel reap our children by itself: the
  // servers' early exit would go unseen and the kill at exit could reach a reused pid.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGCHLD, &action, nullptr);

  // A blocked mask survives exec too; blocked stop signals would never reach the handlers
  // that end the shell through its exit sequence.
  sigset_t stop;
  sigemptyset(&stop);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, signal);
  (void)sigprocmask(SIG_UNBLOCK, &stop, nullptr);
}

}  // namespace desktop
