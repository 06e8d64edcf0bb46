/*
 * Keeps the declared secret field names as an immutable list behind a shared pointer. A
 * declaration copies the current list under the lock, adds its new names and swaps the pointer, so
 * a snapshot a reader holds never changes under it.
 */
#include "host/http/secret_field_names.h"

#include <algorithm>
#include <mutex>

namespace raven {
namespace {

struct Registry {
    std::mutex lock;  // guards current; a snapshot once handed out is never changed
    std::shared_ptr<const SecretFieldNames> current = std::make_shared<const SecretFieldNames>();
};

Registry &registry() {
    static Registry r;
    return r;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

void declareSecretFields(std::string_view commaSeparated) {
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    auto next = std::make_shared<SecretFieldNames>(*r.current);
    for (;;) {
        std::size_t comma = commaSeparated.find(',');
        std::string name = lowered(trimmed(commaSeparated.substr(0, comma)));
        // Each name is trimmed of blanks and tabs, lower-cased in ASCII, and kept only if it is
        // new.
        if (!name.empty() && std::find(next->begin(), next->end(), name) == next->end()) next->push_back(name);
        if (comma == std::string_view::npos) break;
        commaSeparated.remove_prefix(comma + 1);
    }
    // A declaration that adds nothing, such as " Key, key ,," once "key" is declared, leaves the
    // current snapshot in place.
    if (next->size() != r.current->size()) r.current = std::move(next);
}

std::shared_ptr<const SecretFieldNames> secretFieldNames() {
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    return r.current;
}

}  // namespace raven
