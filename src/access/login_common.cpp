#include "access/login_common.h"

Result<std::string> addMember(Server& s, const std::string& name, const std::string& accountID) {
  auto snapshot = s.snapshotState();
  if (!snapshot.ok()) return snapshot.status();
  auto tail = randHex(6);
  if (!tail.ok()) return tail.status();
  Member m;
  m.ID = "m-" + *tail;
  m.Name = name;
  m.AccountID = accountID;
  m.JoinedAt = nowISO();
  std::string id = m.ID;
  s.state.Members.push_back(std::move(m));
  Status saved = s.saveState();
  if (!saved.ok()) {
    s.restoreState(*snapshot);
    return saved;
  }
  return id;
}
