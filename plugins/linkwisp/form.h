// The posted forms and the short paths they carry: decoding, field picking,
// the checks a path passes before it touches the store, and its URL form.
// Pure functions, tested alone.
#pragma once

#include <string>
#include <string_view>

namespace raven::linkwisp {

// "+" -> blank, then "%XX" -> that byte (a "%" without two hex digits stays).
// Every byte is kept, a zero byte too (raw or "%00"): a key cut at its first
// zero would pass for the part before it.
std::string decodeForm(std::string_view body);

// The value after marker up to the next "&"; empty when either is missing.
std::string formField(std::string_view form, std::string_view marker);
// The value after marker up to the end of the form (it may hold "&" and "=");
// a "--<<end" inside the value ends it.
std::string lastFormField(std::string_view form, std::string_view marker);

// Adds the leading "/" a path may lack.
std::string normalisePath(std::string_view path);

// A normalised short path the store and the URLs may take: GBK text, every
// segment non-empty and neither "." nor "..", no control character, blank
// (ASCII or full-width), "?", "#", "\" or "%", and no broken GBK pair.
bool shortPathAcceptable(std::string_view path);

// The path as it goes into a URL: each segment converted to UTF-8 and
// percent-encoded (everything but A-Z a-z 0-9 - . _ ~), joined by "/".
std::string encodePathForUrl(std::string_view path);

// Text safe inside HTML content and double-quoted attributes.
std::string htmlEscape(std::string_view text);

}  // namespace raven::linkwisp
