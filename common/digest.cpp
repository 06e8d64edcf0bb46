/*
 * Computes a lower-case hex MD5 digest and a padded Base64 encoding of raw bytes, both through
 * OpenSSL's one-shot EVP calls.
 */
#include "common/digest.h"

#include <openssl/evp.h>

namespace raven {

std::string md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first, so byte 0xA5 gives "a5"; a 16-byte MD5 digest yields 32 characters.
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0F]);
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    // Room for four characters per started group of three bytes: 4 input bytes give 4 * ((4 + 2) /
    // 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

}  // namespace raven
