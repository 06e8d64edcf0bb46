// Request bodies in debug lines: Linkwisp's form fields that carry keys and
// authorisation codes are shown masked, and a body shows only its start.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace raven {

// An application/x-www-form-urlencoded body with the values of param_authKey,
// param_password and param_key as "******" (an empty value stays empty).
// Names are compared percent-decoded ("+" a blank) and without regard to
// case; a name that ends in one of them, or a value that decodes to hold
// "param_key=" and the like, is masked too, since the plug-in searches the
// decoded form for these markers. Everything else stays byte for byte.
std::string maskSecretFields(std::string_view body);

// A request body (UTF-8) as a debug line shows it: its first
// kLoggedValueLimit bytes, never half a character, secrets masked, in GBK,
// every control escaped, and a note with the count of bytes left out.
std::string bodyForLog(std::string_view body);

}  // namespace raven
