// The Standard Webhooks signature (v1): an HMAC-SHA256 of
// "id.timestamp.body", keyed with the secret's bytes, in base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The key of a "whsec_BASE64" secret: its bytes once "whsec_" is stripped
// and the rest base64-decoded; none for a secret that is not one.
std::optional<std::string> hook_key(std::string_view secret);

// "v1," and the signature of the message.
std::string hook_signature(std::string_view key, std::string_view id, std::string_view timestamp,
                           std::string_view body);
