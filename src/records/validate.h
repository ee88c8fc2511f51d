// Row validation: the gate every student row passes before it is stored.
//
// checkRow(row) returns the empty text when the row may be stored and
// otherwise exactly one Chinese message naming the first problem found; it
// never changes the row and never fails. The forbidden-name scan runs first,
// then the top-level whitelist, then the rules of each member.
//
// scanForbidden(value, prefix) searches a value at any depth for a member
// whose name is one of the forbidden field names; members are visited depth
// first in byte order of their names and list elements add "[]" to the path.
// It walks with an explicit stack, so any value the JSON reader accepts is
// scanned on a normal thread stack.
//
// Both are pure and may run on any number of threads at once. The fixed name
// sets they consult are built on first use; initRowTables() builds them up
// front (start-up calls it before serving) and may be called any number of
// times.
#pragma once

#include <string>

#include "json/json.h"

void initRowTables();

std::string checkRow(const Json& row);

std::string scanForbidden(const Json& value, const std::string& prefix);
