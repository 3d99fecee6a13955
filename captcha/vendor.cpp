/*
 * Posts a token to a vendor's verify service and judges the JSON that comes back. An exchange that
 * fails, or an answer that cannot be read, is unavailable; a readable answer that refuses the
 * token or breaks one of the rules is failed. Callers can so tell a bad token from a service in
 * trouble.
 */
#include "captcha/vendor.h"

#include <nlohmann/json.hpp>

#include "checks/allow.h"
#include "form/text.h"

namespace {

using Json = nlohmann::json;

CaptchaVerdict verdict(CaptchaVerdict::Kind kind, std::string errors) {
    return CaptchaVerdict{kind, std::move(errors)};
}

// Joins the codes in their order, so "a" and "b" give "a,b". Entries that are no strings are
// skipped, and a missing list gives "", so a failed verdict may carry no word.
std::string error_codes(const Json& answer) {
    std::string codes;
    const auto found = answer.find("error-codes");
    if (found == answer.end() || !found->is_array()) return codes;
    for (const Json& code : *found)
        if (code.is_string())
            codes.append(codes.empty() ? "" : ",").append(code.get_ref<const std::string&>());
    return codes;
}

// The named member when it is a string; "" else.
std::string_view string_member(const Json& answer, const char* name) {
    const auto found = answer.find(name);
    if (found == answer.end() || !found->is_string()) return {};
    return found->get_ref<const std::string&>();
}

}  // namespace

CaptchaVerdict judge_vendor_answer(std::string_view json, const VendorRules& rules) {
    if (!text::json_nesting_within(json, text::JSON_NESTING_MOST))
        return verdict(CaptchaVerdict::Kind::unavailable, "bad-json");
    const Json answer = Json::parse(json, nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
        return verdict(CaptchaVerdict::Kind::unavailable, "bad-json");
    const auto success = answer.find("success");
    // Without a true or false here the answer says nothing about the token, so it is not counted
    // as failed.
    if (success == answer.end() || !success->is_boolean())
        return verdict(CaptchaVerdict::Kind::unavailable, "bad-json");
    const std::string codes = error_codes(answer);
    if (!success->get<bool>()) return verdict(CaptchaVerdict::Kind::failed, codes);
    if (!rules.referers.empty()) {
        const std::string_view hostname = string_member(answer, "hostname");
        // With a list set, an answer that names no host fails too.
        if (hostname.empty() || !name_listed(rules.referers, hostname))
            return verdict(CaptchaVerdict::Kind::failed, "hostname-not-allowed");
    }
    const auto score = answer.find("score");
    // A score of another kind ("0.1", {"v": 0.1}) cannot be judged: with a
    // lowest score set, it fails closed.
    if (score != answer.end() && !score->is_number() && rules.score_set)
        return verdict(CaptchaVerdict::Kind::failed, "bad-score");
    // A score equal to the lowest passes: against 0.5, 0.5 is enough and 0.4 is not.
    if (score != answer.end() && score->is_number() && score->get<double>() < rules.lowest_score)
        return verdict(CaptchaVerdict::Kind::failed, "score-too-low");
    // A missing action reads as "" and so fails whenever one is required.
    if (!rules.action.empty() && string_member(answer, "action") != rules.action)
        return verdict(CaptchaVerdict::Kind::failed, "action-mismatch");
    return verdict(CaptchaVerdict::Kind::solved, codes);
}

std::string verify_request(std::string_view secret, std::string_view token,
                           std::string_view client) {
    std::string body;
    append_form_field(body, "secret", secret);
    append_form_field(body, "response", token);
    // With no client address known, the field is left out, not sent empty.
    if (!client.empty()) append_form_field(body, "remoteip", client);
    return body;
}

CaptchaVerdict ask_vendor(std::string_view url, std::string_view secret, std::string_view token,
                          std::string_view client, const VendorRules& rules,
                          const HttpsCall& call) {
    const HttpsResult result = https_post(url, verify_request(secret, token, client), call);
    if (result.outcome != HttpsResult::Outcome::answered)
        return verdict(CaptchaVerdict::Kind::unavailable,
                       std::string(outcome_word(result.outcome)));
    // The body of any other status is not parsed, so an error page cannot pass for a judgement of
    // the token.
    if (result.answer.status != 200)
        return verdict(CaptchaVerdict::Kind::unavailable,
                       "status-" + std::to_string(result.answer.status));
    return judge_vendor_answer(result.answer.body, rules);
}
