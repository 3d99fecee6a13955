/*
 * Turns a configured secret into raw key bytes and signs messages with them. hook_key comes first:
 * hook_signature expects its decoded result, and the secret's own text would give another
 * signature. Neither function keeps state between calls.
 */
#include "webhook/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

constexpr std::string_view PREFIX = "whsec_";

}  // namespace

std::optional<std::string> hook_key(std::string_view secret) {
    if (secret.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
    const std::string_view encoded = secret.substr(PREFIX.size());
    // EVP_DecodeBlock takes groups of four characters and gives three bytes for each, so other
    // lengths are refused; the cap also keeps the size within an int.
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return std::nullopt;
    std::string key(encoded.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()),
                                  static_cast<int>(encoded.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding's bytes as zeros.
    std::size_t size = static_cast<std::size_t>(n);
    // "YWI=" decodes to 3 bytes; its one "=" takes off 1, leaving "ab".
    for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i) --size;
    key.resize(size);
    if (key.empty()) return std::nullopt;
    return key;
}

std::string hook_signature(std::string_view key, std::string_view id, std::string_view timestamp,
                           std::string_view body) {
    std::string signed_text;
    signed_text.reserve(id.size() + timestamp.size() + body.size() + 2);
    signed_text.append(id).append(".").append(timestamp).append(".").append(body);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac,
              &size))
        return {};
    // A 32-byte digest needs 4 * (34 / 3) = 44 characters; EVP_EncodeBlock also writes a closing
    // zero, which lands on the string's own terminator.
    std::string out(std::size_t{4} * ((size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(size));
    return "v1," + out;
}
