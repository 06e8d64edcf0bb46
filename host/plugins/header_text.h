// Header text from a plug-in ("Name:value" lines joined by CR LF) read in
// place into the header list a response is sent with.
#pragma once

#include "host/http/answer_head.h"

#include <boost/container/small_vector.hpp>

#include <forward_list>
#include <string>
#include <string_view>

namespace raven {

// The fields are views into the text, but for a name with blanks: its
// rewritten copy lives in `renamed` (list nodes never move, so the views
// stay valid when the record does). Valid while the text is.
struct HeaderText {
    boost::container::small_vector<HeaderField, 8> fields;
    HeaderFields view() const { return {fields.data(), fields.size()}; }
    std::forward_list<std::string> renamed;
};

// Pieces without ':' are skipped; a name's blanks become '-'; the value is
// everything after the first ':', leading blanks included; order is kept.
HeaderText parseHeaderText(std::string_view text);

}  // namespace raven
