/*
 * Masks form fields in a request body for logging. Each '&'-separated field's name and value are
 * percent-decoded and lower-cased only for the comparison. A masked field keeps its raw name and
 * '=', with the mask after them. bodyForLog cuts the body, masks it with the current snapshot of
 * declared names, then converts and escapes it for the console.
 */
#include "host/http/secret_fields.h"

#include "common/encoding.h"
#include "common/log_text.h"

namespace raven {
namespace {

constexpr std::string_view kMask = "******";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoded and lower-cased, as far as names and markers need it.
std::string decodeLower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

bool isSecretName(std::string_view decodedName, const SecretFieldNames &names) {
    for (const std::string &name : names)
        if (decodedName.ends_with(name)) return true;
    return false;
}

bool holdsSecretMarker(std::string_view decodedValue, const SecretFieldNames &names) {
    for (const std::string &name : names) {
        for (std::size_t at = decodedValue.find(name); at != std::string_view::npos;
             at = decodedValue.find(name, at + 1))
            if (at + name.size() < decodedValue.size() && decodedValue[at + name.size()] == '=') return true;
    }
    return false;
}

}  // namespace

std::string maskSecretFields(std::string_view body, const SecretFieldNames &names) {
    std::string out;
    out.reserve(body.size());
    for (bool first = true;; first = false) {
        std::size_t amp = body.find('&');
        std::string_view field = body.substr(0, amp);
        if (!first) out.push_back('&');
        std::size_t eq = field.find('=');
        // A field without '=' or with an empty value is copied unchanged: "user=a&flag&pass="
        // stays as it is even with "pass" declared.
        std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
        if (!value.empty() && !names.empty() &&
            (isSecretName(decodeLower(field.substr(0, eq)), names) || holdsSecretMarker(decodeLower(value), names)))
            out.append(field.substr(0, eq + 1)).append(kMask);
        else
            out.append(field);
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return out;
}

std::string bodyForLog(std::string_view body) {
    std::size_t kept = body.size();
    if (kept > kLoggedValueLimit) {
        kept = kLoggedValueLimit;
        // Back to the start of a UTF-8 character.
        while (kept > 0 && (static_cast<unsigned char>(body[kept]) & 0xC0) == 0x80) --kept;
    }
    std::string shown = escapeControls(utf8ToGbk(maskSecretFields(body.substr(0, kept), *secretFieldNames())), false);
    if (kept < body.size()) shown += leftOutNote(body.size() - kept);
    return shown;
}

}  // namespace raven
