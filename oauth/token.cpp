/*
 * Turns the settings into a form post and the endpoint's reply into one of three outcomes.
 * fetch_token posts the body from token_request, sorts out transport failures and statuses first,
 * and hands only a 200's body to token_of_answer. Expiry counts from the now the caller passed in,
 * not from when the reply came.
 */
#include "oauth/token.h"

#include <nlohmann/json.hpp>

#include "form/text.h"

namespace {

constexpr long DEFAULT_LIFETIME = 3600;

TokenResult result(TokenResult::Kind kind, std::string why) {
    TokenResult r;
    r.kind = kind;
    r.why = std::move(why);
    return r;
}

}  // namespace

std::optional<AccessToken> token_of_answer(std::string_view json, std::time_t now) {
    if (!text::json_nesting_within(json, text::JSON_NESTING_MOST)) return std::nullopt;
    // Parsed with exceptions off: broken JSON comes back as a discarded value, tested next,
    // instead of a throw.
    const nlohmann::json answer = nlohmann::json::parse(json, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
    const auto token = answer.find("access_token");
    if (token == answer.end() || !token->is_string() ||
        token->get_ref<const std::string&>().empty())
        return std::nullopt;
    const std::string& value = token->get_ref<const std::string&>();
    // What goes into the SASL string must not end it early or break its line.
    if (value.find_first_of("\x01\r\n") != std::string::npos) return std::nullopt;
    long lifetime = DEFAULT_LIFETIME;
    const auto expires_in = answer.find("expires_in");
    // The upper bound comes before the cast, since converting a double too large for long is
    // undefined. Zero, negative or huge numbers keep the default hour.
    if (expires_in != answer.end() && expires_in->is_number() && expires_in->get<double>() > 0 &&
        expires_in->get<double>() < 1e9)
        lifetime = static_cast<long>(expires_in->get<double>());
    // Some endpoints (Microsoft's v1) give it as a string of digits.
    if (expires_in != answer.end() && expires_in->is_string()) {
        const std::string& digits = expires_in->get_ref<const std::string&>();
        // At most nine digits, 999999999, fit a long, so stol cannot throw; "3599" is taken, while
        // "-5" or an empty string keeps the hour.
        if (!digits.empty() && digits.size() < 10 &&
            digits.find_first_not_of("0123456789") == std::string::npos)
            lifetime = std::stol(digits);
    }
    return AccessToken{value, now + lifetime};
}

std::string token_request(const Settings& settings) {
    std::string body;
    if (settings.oauth_refresh_token.empty()) {
        append_form_field(body, "grant_type", "client_credentials");
    } else {
        append_form_field(body, "grant_type", "refresh_token");
        append_form_field(body, "refresh_token", settings.oauth_refresh_token);
    }
    append_form_field(body, "client_id", settings.oauth_client_id);
    // A client without a secret sends no such field at all, rather than an empty one.
    if (!settings.oauth_client_secret.empty())
        append_form_field(body, "client_secret", settings.oauth_client_secret);
    if (!settings.oauth_scope.empty()) append_form_field(body, "scope", settings.oauth_scope);
    return body;
}

TokenResult fetch_token(const Settings& settings, const HttpsCall& call, std::time_t now) {
    const HttpsResult asked = https_post(settings.oauth_token_url, token_request(settings), call);
    if (asked.outcome != HttpsResult::Outcome::answered)
        return result(TokenResult::Kind::temporary, std::string(outcome_word(asked.outcome)));
    const int status = asked.answer.status;
    // A 400 counts as refused, a 503 or a 302 as temporary.
    if (status != 200)
        return result(status >= 400 && status < 500 ? TokenResult::Kind::refused
                                                    : TokenResult::Kind::temporary,
                      "status " + std::to_string(status));
    std::optional<AccessToken> token = token_of_answer(asked.answer.body, now);
    // A 200 with broken JSON, or with a token that holds a line break, ends here too.
    if (!token) return result(TokenResult::Kind::temporary, "no access_token");
    TokenResult got = result(TokenResult::Kind::got, {});
    got.token = std::move(*token);
    return got;
}
