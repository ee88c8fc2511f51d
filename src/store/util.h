// Small operations every part of the server shares: time stamps, secure
// random identifiers, password hashes and the cleaning of request texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/status.h"

// Local time as 2024-05-06T07:08:09: no zone, no fraction. Within one time
// zone the text order of two stamps is their time order.
std::string nowISO();

// The error text when the secure random source fails.
inline constexpr const char* kRandomUnavailable = "安全随机数不可用";

// n bytes from the system's secure random source as 2n lowercase hex digits.
// Fails when the source fails; identifiers are never drawn from the clock.
Result<std::string> randHex(size_t n);

// SHA-256 of the salt's bytes followed by the password's, as 64 lowercase hex
// digits.
std::string hashPass(std::string_view salt, std::string_view password);

// Compares two texts in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Trims surrounding Unicode white space and keeps at most n code points; each
// byte that is not valid UTF-8 comes out as U+FFFD.
std::string cleanText(std::string_view s, size_t n);

// Trims surrounding Unicode white space only.
std::string_view trimSpace(std::string_view s);

// True for a code point with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);
