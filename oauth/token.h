// An OAuth 2.0 access token for the relay's login, from the token endpoint
// (RFC 6749): the client-credentials grant, or the refresh-token grant.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "https/client.h"
#include "settings.h"

struct AccessToken {
    std::string value;
    std::time_t expires = 0;  // when the endpoint said it ends
};

// The token of the endpoint's JSON answer at now: access_token, and
// expires_in seconds (an hour when it says none); none without a token.
std::optional<AccessToken> token_of_answer(std::string_view json, std::time_t now);

// The form the endpoint is posted for the settings' grant.
std::string token_request(const Settings& settings);

struct TokenResult {
    // got; temporary: no answer, a late one, a 5xx, no token in it (may
    // pass); refused: the endpoint refused the client or the grant (4xx).
    enum class Kind { got, temporary, refused } kind = Kind::temporary;
    AccessToken token;
    std::string why;  // for a trace: the status or the client's outcome
};

// How long the endpoint is waited for (the settings' timeout when shorter).
inline constexpr long TOKEN_ENDPOINT_SECONDS = 10;

// Asks the endpoint for a token, through the HTTPS client.
TokenResult fetch_token(const Settings& settings, const HttpsCall& call, std::time_t now);
