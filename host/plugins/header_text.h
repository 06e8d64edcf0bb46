// Header text from a plug-in ("Name:value" lines joined by CR LF) into the
// header list a response is sent with.
#pragma once

#include "host/http/responses.h"

#include <string_view>

namespace raven {

// Pieces without ':' are skipped; a name's blanks become '-'; the value is
// everything after the first ':', leading blanks included; order is kept.
HeaderList parseHeaderText(std::string_view text);

}  // namespace raven
