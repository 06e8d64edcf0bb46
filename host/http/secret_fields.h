// Request bodies in debug lines: the form fields that plug-ins name as secret
// (keys, authorisation codes) are shown masked, and a body shows only its start.
#pragma once

#include "host/http/secret_field_names.h"

#include <string>
#include <string_view>

namespace raven {

// An application/x-www-form-urlencoded body with the values of the named
// fields (names lower-case) as "******" (an empty value stays empty). Field
// names are compared percent-decoded ("+" a blank) and without regard to
// case; a name that ends in one of them, or a value that decodes to hold
// "name=" for one of them, is masked too, since a plug-in may search the
// decoded form for such markers. Everything else stays byte for byte. Pure.
std::string maskSecretFields(std::string_view body, const SecretFieldNames &names);

// A request body (UTF-8) as a debug line shows it: its first
// kLoggedValueLimit bytes, never half a character, the fields loaded plug-ins
// declared secret masked, in GBK, every control escaped, and a note with the
// count of bytes left out.
std::string bodyForLog(std::string_view body);

}  // namespace raven
