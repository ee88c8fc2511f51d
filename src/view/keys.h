// Class keys and identity keys: the comparable forms behind "same name in the
// same class".
//
// normClassKey folds the many ways teachers type a class (初一(3)班, 七年级3班,
// 7年级（3）班, 初一 3 班) into one key ("73"): lower-case, drop blanks,
// brackets and the middle dot, drop 年 and 级, drop one final 班, turn the
// grade prefixes 初一/初二/初三 into 7/8/9, read Chinese numbers up to 九十九,
// then keep only 0-9, a-z and Han characters.
//
// identityKey is the class key, "|", and the name as typed (trimmed, at most
// 32 code points; no further normalisation, so 张三 and 张 三 differ).
//
// Both are pure and read only constant tables; any number of threads may call
// them at the same time.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "store/pool.h"

// Kept for start-up code and benchmarks that prepare the keys before serving:
// the tables are constant data now, so it does nothing and calling it any
// number of times, or not at all, is harmless.
void initKeyTables();

std::string normClassKey(std::string_view classText);

// Reads the row's "name" and "class_text"; an absent, null or non-text member
// counts as empty text.
std::string identityKey(const Json& row);

// identityKey of a stored row, worked out once per row and kept with it;
// `hasClass` (when given) tells whether the row's cleaned class text is
// non-empty.
const std::string& rowIdentityKey(const Row& row, bool* hasClass = nullptr);
