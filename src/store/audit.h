// The audit trail: audit.jsonl in the pool directory, one JSON object per
// line, only ever appended to.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "store/pool.h"

// Appends one entry, its detail cut to 200 code points (never inside one).
// Failures are dropped: an answer never waits on the trail.
void appendAudit(const std::string& path, AuditEntry entry,
                 platform::Env& env = *platform::Env::Default());

// The newest `max` readable entries, oldest first; lines that do not decode
// are skipped, and a missing or unreadable file reads empty. The file is read
// from its end backwards, block by block, so the cost does not grow with the
// size of a trail that is never truncated.
// Only entries that `keep` accepts count (all when it is empty).
using AuditFilter = std::function<bool(const AuditEntry&)>;
std::vector<AuditEntry> readNewestAudit(const std::string& path, size_t max,
                                        const AuditFilter& keep = {},
                                        platform::Env& env = *platform::Env::Default());
