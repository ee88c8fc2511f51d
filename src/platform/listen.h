// Where listening sockets differ between systems: whether "port taken" is
// reported the same way everywhere, and which failures to accept a
// connection pass by themselves.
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

// Whether a failed accept, given as the system's error code, is worth
// retrying (out of descriptors or memory for a moment, a connection reset
// before it was taken) rather than ending the server.
bool isTemporaryAcceptError(int systemCode);

}  // namespace platform
