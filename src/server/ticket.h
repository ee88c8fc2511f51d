// Tickets, caller identities and refusals: the plain values of access
// control, shared by every handler.
#pragma once

#include <chrono>
#include <string>

struct Ticket {
  std::string MemberID;   // the member's id, or "admin" for a leader's ticket
  std::string Role;       // "member" or "admin"
  std::string Name;       // display name fixed at issue; the actor of audit lines
  std::string AccountID;  // cloud account bound to the ticket, may be empty
  std::chrono::steady_clock::time_point Exp;  // monotonic: clock changes do not matter
};

// The caller's identity as ticketOf hands it to a handler.
struct ident {
  std::string MemberID;
  std::string Role;
  std::string Name;
  std::string AccountID;
};

// A refusal: the handler answers `status` with `msg` in the JSON envelope.
// status 0 means no refusal.
struct httpError {
  int status = 0;
  std::string msg;
  explicit operator bool() const { return status != 0; }
};
