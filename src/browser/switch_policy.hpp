// The engine switch policy: the switches a video editor needs from the engine, chosen by
// the rendering settings, the display and the remote-debugging setting.
#pragma once

#include "browser/switch_list.hpp"

namespace browser {

// Environment settings read by the policy, as text.
inline constexpr const char* kForceSoftwareSetting = "MERVANE_FORCE_SOFTWARE";
inline constexpr const char* kForceGpuSetting = "MERVANE_FORCE_GPU";
inline constexpr const char* kRemoteDebuggingPortSetting = "MERVANE_REMOTE_DEBUGGING_PORT";

// Extends the list, which holds the program's own switches, with media streams, disabled
// features, the rendering mode's switches, the display platform and, when asked for, a
// loopback remote-debugging endpoint. Entries already in the list are never replaced.
void apply_switch_policy(SwitchList& list);

}  // namespace browser
