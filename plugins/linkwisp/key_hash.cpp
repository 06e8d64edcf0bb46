#include "plugins/linkwisp/key_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <vector>

namespace raven::linkwisp {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr int kIterations = 100000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

std::string toHex(const unsigned char *data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
    return out;
}

bool fromHex(std::string_view hex, std::vector<unsigned char> &out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) return false;
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

bool pbkdf2(std::string_view key, const unsigned char *salt, std::size_t saltSize, int iterations,
            unsigned char *out, std::size_t outSize) {
    return PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt, static_cast<int>(saltSize),
                             iterations, EVP_sha256(), static_cast<int>(outSize), out) == 1;
}

// Splits "scheme$iterations$salt$hash"; false when stored is not of that form.
bool parseHashed(std::string_view stored, int &iterations, std::vector<unsigned char> &salt,
                 std::vector<unsigned char> &hash) {
    if (stored.substr(0, kScheme.size() + 1) != std::string(kScheme) + "$") return false;
    stored.remove_prefix(kScheme.size() + 1);
    std::size_t a = stored.find('$');
    if (a == std::string_view::npos) return false;
    std::size_t b = stored.find('$', a + 1);
    if (b == std::string_view::npos) return false;
    auto [end, ec] = std::from_chars(stored.data(), stored.data() + a, iterations);
    if (ec != std::errc() || end != stored.data() + a || iterations < 1) return false;
    return fromHex(stored.substr(a + 1, b - a - 1), salt) && fromHex(stored.substr(b + 1), hash) &&
           !salt.empty() && !hash.empty();
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

std::string hashKey(std::string_view key) {
    if (key.find('\0') != std::string_view::npos) return {};
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return {};
    if (!pbkdf2(key, salt, sizeof salt, kIterations, hash, sizeof hash)) return {};
    return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + toHex(salt, sizeof salt) + "$" +
           toHex(hash, sizeof hash);
}

bool verifyKey(std::string_view stored, std::string_view key) {
    if (key.empty() || key.find('\0') != std::string_view::npos) return false;
    int iterations = 0;
    std::vector<unsigned char> salt, hash;
    if (!parseHashed(stored, iterations, salt, hash)) return constantTimeEquals(stored, key);
    std::vector<unsigned char> computed(hash.size());
    if (!pbkdf2(key, salt.data(), salt.size(), iterations, computed.data(), computed.size())) return false;
    return CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Digests have one length whatever the inputs, so neither length nor
    // contents shape the comparison time.
    auto da = sha256(a);
    auto db = sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool isSuperPassword(std::string_view superPassword, std::string_view key) {
    if (key.empty()) return false;
    bool found = false;
    std::size_t start = 0;
    while (start < superPassword.size()) {
        std::size_t comma = superPassword.find(',', start);
        if (comma == std::string_view::npos) comma = superPassword.size();
        std::string_view entry = superPassword.substr(start, comma - start);
        if (!entry.empty() && constantTimeEquals(entry, key)) found = true;
        start = comma + 1;
    }
    return found;
}

std::string maskSecret(std::string_view secret) { return secret.empty() ? std::string() : std::string("******"); }

}  // namespace raven::linkwisp
