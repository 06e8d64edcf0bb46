// Keys at rest and keys compared: set-keys and authorisation codes are kept in
// data.db as salted PBKDF2 hashes; rows written in the clear by older files
// still verify. Every comparison of a presented key runs in constant time.
#pragma once

#include <string>
#include <string_view>

namespace raven::linkwisp {

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" of key, with a fresh salt.
// Empty when the random source or the hash fails, and for a key holding a zero
// byte: HMAC pads its key with zero bytes, so "k" and "k\0" would hash alike.
std::string hashKey(std::string_view key);

// True when key matches stored: a hash made by hashKey, or (older rows) the
// key itself in the clear. An empty key never matches, nor one holding a zero
// byte (no stored key has one; see hashKey).
bool verifyKey(std::string_view stored, std::string_view key);

// Equality whose time depends on neither the contents nor the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// True when key equals one whole entry of the comma-terminated list; empty
// entries (and an empty key) match nothing. Every entry is compared.
bool isSuperPassword(std::string_view superPassword, std::string_view key);

// What logs show instead of a secret: empty stays empty, anything else "******".
std::string maskSecret(std::string_view secret);

}  // namespace raven::linkwisp
