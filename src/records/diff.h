// Comparing two versions of a row, leaf by leaf, for the change history.
//
// A leaf path names one non-object value inside a row: the member names from
// the top level down, joined by "." (items.跳绳.score, total.national.grade,
// name). Objects are descended into and never are leaves themselves; every
// other value is a leaf, lists included (a list is not descended into), and
// an empty object contributes no leaf. Two leaves are equal when their text
// forms (json::textForm) are identical, so the number 90 and the text "90"
// are equal.
//
// None of these recurse on the depth of a value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "store/pool.h"

// Leaf path to the leaf inside the walked object. The values are not copied:
// the table points into the object, which must outlive it. Paths are kept in
// byte order. Where two leaves share a path (a member name holding "." can
// cause that) the one met last is kept.
using LeafTable = std::map<std::string, const Json*>;

// Adds every leaf of obj to table, each path preceded by prefix and "." when
// prefix is not empty. A value that is not an object adds nothing.
void leafPaths(const Json& obj, const std::string& prefix, LeafTable& table);

// Whether the text forms of a and b are identical.
bool equalVal(const Json& a, const Json& b);

// The leaves that differ between two rows, in ascending byte order of the
// path; Old or New is null where the path is missing on that side. A null
// pointer stands for an absent row and counts as an empty object.
std::vector<DiffItem> rowDiff(const Json* oldRow, const Json* newRow);
