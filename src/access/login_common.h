// Pieces shared by the join and admin-login routes of both modes.
#pragma once

#include <string>

#include "json/json.h"
#include "server/server.h"
#include "store/pool.h"
#include "store/util.h"

// The offered password hashed with the pool's salt equals the stored hash,
// compared in time that does not depend on where they differ.
inline bool passwordMatches(const Pool& pool, const std::string& offered,
                            const std::string& storedHash) {
  return constantTimeEqual(hashPass(pool.Salt, offered), storedHash);
}

inline Json joinAnswer(const std::string& ticket, double expiresAt, const std::string& memberID,
                       const std::string& name, const std::string& schoolName) {
  return Json{{"ok", true},
              {"ticket", ticket},
              {"expires_at", expiresAt},
              {"member", Json{{"id", memberID}, {"name", name}}},
              {"school_name", schoolName}};
}

inline Json adminAnswer(const std::string& ticket, double expiresAt, const std::string& name) {
  return Json{{"ok", true},
              {"ticket", ticket},
              {"role", "admin"},
              {"expires_at", expiresAt},
              {"member", Json{{"id", "admin"}, {"name", name}}}};
}

// The `name` and `school_key` of the request's `teacher` object, cleaned.
struct TeacherMembers {
  std::string name;
  std::string schoolKey;
};
inline TeacherMembers teacherOf(const Json& body) {
  TeacherMembers t;
  const Json* teacher = json::member(body, "teacher");
  if (teacher && teacher->is_object()) {
    t.name = cleanText(json::textMember(*teacher, "name"), 32);
    t.schoolKey = cleanText(json::textMember(*teacher, "school_key"), 64);
  }
  return t;
}

// One request's passage through the login throttle. Built first thing in a
// login handler: a locked address is answered 429 with Retry-After at once,
// before the body or any password is looked at. When the handler returns, its
// answer settles the attempt: 401 counts as a failure, 200 as a success,
// anything else as neither. The throttle's audit notes are written here,
// outside every lock.
class LoginGuard {
 public:
  LoginGuard(Server& s, ResponseWriter& w, const char* action, const std::string& ip);
  ~LoginGuard();
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;
  bool refused() const { return refused_; }

 private:
  Server& s_;
  ResponseWriter& w_;
  const std::string& ip_;
  bool refused_ = false;
};

// Appends a new member (joined now, not kicked) and saves the pool; when the
// save fails the pool is put back. Returns the new member's id or the error.
Result<std::string> addMember(Server& s, const std::string& name, const std::string& accountID)
    REQUIRES(s.mu);
