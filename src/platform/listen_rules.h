// How a listening socket behaves differs between systems in two places that
// decide whether "port taken" is reported the same way everywhere.
#pragma once

namespace platform {

#ifdef _WIN32
// Address reuse on Windows lets a second program bind a port already in use,
// so it is never asked for there.
inline constexpr bool kListenerReusesAddress = false;
// A port held exclusively by another program, or reserved by the system,
// answers "access denied" to bind on Windows.
inline constexpr bool kBindDeniedMeansTaken = true;
#else
// Reuse lets a restarted server bind while old connections linger.
inline constexpr bool kListenerReusesAddress = true;
// "Permission denied" means a privileged port here, not a taken one.
inline constexpr bool kBindDeniedMeansTaken = false;
#endif

}  // namespace platform
