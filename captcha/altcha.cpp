/*
 * Issues a signed proof-of-work challenge and checks the solution a form posts back. Nothing is
 * kept between the two: what the check needs travels in the challenge's parameters, bound to the
 * secret by an HMAC. Both directions share one JSON form and one key derivation, so changing
 * either for one side alone makes good solutions fail. The check puts the costly derivation last,
 * after expiry and signature. Single use is left to the caller, who gets the signature and expiry
 * for it. Built without OpenSSL, no challenge is issued and none verifies.
 */
#include "captcha/altcha.h"

#include <sys/random.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "form/text.h"
#include "form/transfer_encoding.h"
#include "smtp/tls.h"

#if VESTRANO_OPENSSL
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif

namespace {

using Json = nlohmann::json;

// Seconds from issue to expiry. It must not exceed EXPIRY_MOST, or our own fresh challenges would
// be refused as bad-expiry.
constexpr long LIFETIME = 600;
constexpr long EXPIRY_MOST = 86400;
// In bytes: half of it, 16 bytes or 32 hex digits, becomes the prefix. It is also the length
// assumed when a challenge names none.
constexpr std::size_t KEY_LENGTH = 32;

// Lower-case hex of whole bytes, as the solvers write it.
bool bytes_of_hex(std::string_view hex, std::string& bytes) {
    // An odd digit count makes no whole bytes. An empty string passes and gives none, so a caller
    // that needs bytes tests for that itself.
    if (hex.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int pair = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            // Upper-case digits give -1 and refuse the whole string; "6f" gives 6 * 16 + 15 = 111.
            // After a refusal, bytes may hold a decoded part and must not be used.
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0) return false;
            pair = pair * 16 + v;
        }
        bytes.push_back(static_cast<char>(pair));
    }
    return true;
}

// JSON.stringify of an object with its keys sorted: nlohmann's objects
// keep their keys in order, and its compact dump writes what JavaScript's does.
std::string canonical(const Json& value) {
    // The indent of -1 asks for the compact form. With replace, invalid UTF-8 is written as
    // U+FFFD, where the default handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

#if VESTRANO_OPENSSL

// No configuration file, as for TLS: every request would read it.
bool crypto_ready() {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // The sizes go first because CRYPTO_memcmp takes one length for both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The key of a counter: the algorithm's rounds over the salt and the nonce
// followed by the counter's four bytes, high byte first. Empty for an
// algorithm the widget's bundle does not solve.
std::string derived_key(std::string_view algorithm, long cost, std::size_t length,
                        const std::string& salt, const std::string& nonce, std::uint32_t counter) {
    std::string password = nonce;
    // Counter 1000 is 0x000003E8, so the bytes 00 00 03 E8 follow the nonce.
    for (int shift = 24; shift >= 0; shift -= 8)
        password.push_back(static_cast<char>((counter >> shift) & 0xFF));
    const auto md = [](std::string_view name) -> const EVP_MD* {
        if (name == "SHA-256") return EVP_sha256();
        if (name == "SHA-384") return EVP_sha384();
        if (name == "SHA-512") return EVP_sha512();
        return nullptr;
    };
    // Holds 256 bytes, four of the longest digests. A longer key is refused below, before anything
    // is written.
    unsigned char key[EVP_MAX_MD_SIZE * 4];
    if (length == 0 || length > sizeof key || cost < 1 || !crypto_ready()) return {};
    constexpr std::string_view PBKDF2 = "PBKDF2/";
    // "PBKDF2/SHA-256" leaves "SHA-256" for md. A name shorter than the prefix is merely unequal,
    // since substr cuts at the end.
    if (algorithm.substr(0, PBKDF2.size()) == PBKDF2) {
        const EVP_MD* digest = md(algorithm.substr(PBKDF2.size()));
        // OpenSSL takes the rounds as an int, so a larger cost must be refused before the cast.
        if (!digest || cost > INT32_MAX ||
            PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), static_cast<int>(cost), digest,
                              static_cast<int>(length), key) != 1)
            return {};
        return std::string(reinterpret_cast<const char*>(key), length);
    }
    // SHA-*: the digest of salt and password, then of each digest, cost times.
    const EVP_MD* digest = md(algorithm);
    if (!digest) return {};
    std::string data = salt + password;
    unsigned int size = 0;
    // Only the first round sees the salt and password; cost 3 gives H(H(H(salt + password))). A
    // cost below 1 was refused above, so the undigested input is never returned.
    for (long i = 0; i < cost; ++i) {
        if (EVP_Digest(data.data(), data.size(), key, &size, digest, nullptr) != 1) return {};
        data.assign(reinterpret_cast<const char*>(key), size);
    }
    // A digest shorter than length comes back whole: SHA-256 asked for 64 bytes gives 32.
    return data.substr(0, length);
}

#else

bool equal_in_constant_time(std::string_view, std::string_view) {
    return false;
}
std::string derived_key(std::string_view, long, std::size_t, const std::string&, const std::string&,
                        std::uint32_t) {
    return {};
}
#endif

// The kernel's random bytes: OpenSSL's generator would cost a request more
// to set up than the challenge's whole work.
bool random_bytes(unsigned char* bytes, std::size_t n) {
    // A short count is a failure like an error, so no caller works with a partly filled buffer.
    return ::getrandom(bytes, n, 0) == static_cast<ssize_t>(n);
}

AltchaCheck refused(std::string why) {
    AltchaCheck check;
    check.why = std::move(why);
    return check;
}

// Null for a missing member and for a value that is no object, so the check needs no type test
// before each lookup. The pointer leads into object, which must outlive it.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The view is into the JSON value's own string and lasts no longer than that value.
std::string_view string_of(const Json* value) {
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                       : std::string_view{};
}

}  // namespace

std::optional<std::string> altcha_challenge(std::string_view secret, std::time_t now,
                                            const AltchaWork& work) {
    // One draw serves three uses: bytes 0 to 15 the nonce, 16 to 31 the salt, 32 to 35 the
    // counter.
    unsigned char random[36];
    if (secret.empty() || !random_bytes(random, sizeof random)) return std::nullopt;
    const std::string nonce(reinterpret_cast<const char*>(random), 16);
    const std::string salt(reinterpret_cast<const char*>(random + 16), 16);
    std::uint32_t draw = 0;
    for (int i = 32; i < 36; ++i) draw = draw << 8 | random[i];
    // Both ends are included: with 1000 and 4000, draw % 3001 adds 0 to 3000. The most must not be
    // below the fewest.
    const std::uint32_t counter =
        static_cast<std::uint32_t>(work.fewest + draw % (work.most - work.fewest + 1));
    // As altcha-lib's deterministic mode: the solver looks for the counter
    // whose key begins with the first half of this one.
    const std::string key =
        derived_key("PBKDF2/SHA-256", work.cost, KEY_LENGTH, salt, nonce, counter);
    if (key.empty()) return std::nullopt;
    Json parameters = Json::object();
    parameters["algorithm"] = "PBKDF2/SHA-256";
    parameters["cost"] = work.cost;
    parameters["expiresAt"] = static_cast<long long>(now + LIFETIME);
    parameters["keyLength"] = KEY_LENGTH;
    parameters["keyPrefix"] = text::hex(std::string_view(key).substr(0, KEY_LENGTH / 2));
    const std::string_view drawn(reinterpret_cast<const char*>(random), sizeof random);
    parameters["nonce"] = text::hex(drawn.substr(0, 16));
    parameters["salt"] = text::hex(drawn.substr(16, 16));
    // Signed before the parameters are moved into the challenge. A parameter added or changed
    // after this line would fail the check.
    const std::string signature = hmac_sha256_hex(secret, canonical(parameters));
    if (signature.empty()) return std::nullopt;
    Json challenge = Json::object();
    challenge["parameters"] = std::move(parameters);
    challenge["signature"] = signature;
    return canonical(challenge);
}

AltchaCheck check_altcha(std::string_view payload, std::string_view secret, std::time_t now) {
    const std::optional<std::string> decoded = base64_decoded(payload);
    if (!decoded) return refused("not-base64");
    // Bounded before parsing, because dumping the parameters again recurses once for each level.
    if (!text::json_nesting_within(*decoded, text::JSON_NESTING_MOST)) return refused("bad-json");
    // Parsing without exceptions gives a discarded value for malformed text. That is no object, so
    // it ends as no-challenge below.
    const Json posted = Json::parse(*decoded, nullptr, false);
    const Json* challenge = member(posted, "challenge");
    const Json* solution = member(posted, "solution");
    const Json* parameters = challenge ? member(*challenge, "parameters") : nullptr;
    if (!parameters || !parameters->is_object() || !solution) return refused("no-challenge");
    const Json* expires = member(*parameters, "expiresAt");
    if (!expires || !expires->is_number()) return refused("no-expiry");
    // Compared as doubles, so that a number too large for time_t is refused before it is ever
    // converted. An expiry equal to now still passes.
    if (expires->get<double>() < static_cast<double>(now)) return refused("expired");
    // It is remembered until then: no further than a day ahead (ours are
    // ten minutes), which also keeps it a time.
    if (expires->get<double>() > static_cast<double>(now + EXPIRY_MOST))
        return refused("bad-expiry");
    const std::string_view signature = string_of(member(*challenge, "signature"));
    // Computed over the posted parameters written out afresh, so their key order and spacing do
    // not matter but a changed value does. What is read from the parameters after this check is
    // what the secret signed.
    const std::string expected = hmac_sha256_hex(secret, canonical(*parameters));
    if (signature.empty() || expected.empty() || !equal_in_constant_time(signature, expected))
        return refused("bad-signature");
    const Json* counter = member(*solution, "counter");
    const std::string_view key_hex = string_of(member(*solution, "derivedKey"));
    std::string key;
    // The counter must fit the four bytes that derived_key appends: 4294967296 would wrap to 0 in
    // the cast below.
    if (!counter || !counter->is_number_unsigned() ||
        counter->get<unsigned long long>() > UINT32_MAX || key_hex.empty() ||
        !bytes_of_hex(key_hex, key))
        return refused("bad-solution");
    const Json* cost = member(*parameters, "cost");
    const Json* length = member(*parameters, "keyLength");
    std::string salt, nonce;
    if (!cost || !cost->is_number_unsigned() ||
        !bytes_of_hex(string_of(member(*parameters, "salt")), salt) ||
        !bytes_of_hex(string_of(member(*parameters, "nonce")), nonce))
        return refused("bad-challenge");
    const std::size_t key_length =
        length && length->is_number_unsigned() ? length->get<std::size_t>() : KEY_LENGTH;
    // The cost is capped before the cast to long. A cost of 0 or an oversized key length makes
    // derived_key return an empty key, refused below as bad-solution.
    const std::string again = derived_key(
        string_of(member(*parameters, "algorithm")),
        static_cast<long>(std::min<unsigned long long>(cost->get<unsigned long long>(), INT32_MAX)),
        key_length, salt, nonce, static_cast<std::uint32_t>(counter->get<unsigned long long>()));
    // The prefix as hex, so that an odd length compares as the widget does.
    std::string prefix(string_of(member(*parameters, "keyPrefix")));
    // Only A to F change, so "AB3" becomes "ab3"; any other character stays and fails the
    // comparison.
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](char c) {
        return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    });
    const std::string again_hex = text::hex(again);
    // Two separate proofs: the posted key is the one this counter gives, and that key begins with
    // the prefix sought. A prefix longer than the key cannot match.
    if (again.empty() || prefix.empty() || !equal_in_constant_time(again_hex, key_hex) ||
        again_hex.compare(0, prefix.size(), prefix) != 0)
        return refused("bad-solution");
    AltchaCheck check;
    check.verified = true;
    // Copied, because the view points into posted, which ends with this function.
    check.signature = std::string(signature);
    check.expires = static_cast<std::time_t>(expires->get<double>());
    return check;
}
