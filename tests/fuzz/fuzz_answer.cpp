// What an HTTPS service may send back: the HTTP answer (whole, cut at any
// byte, with the connection closed or not), the vendor's JSON in it, a token
// endpoint's JSON, and an ALTCHA payload a visitor may post. Never a crash, never a body over the
// limit, never a verified payload forged from nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "captcha/altcha.h"
#include "captcha/vendor.h"
#include "https/answer.h"
#include "mail/base64.h"
#include "oauth/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const bool closed : {false, true}) {
        const HttpAnswer answer = parse_answer(input, closed);
        if (answer.body.size() > ANSWER_MOST) std::abort();
        if (answer.state == HttpAnswer::State::complete) {
            VendorRules rules;
            rules.referers = "example.com";
            rules.action = "contact";
            static_cast<void>(judge_vendor_answer(answer.body, rules));
        }
        // The same bytes cut in two halves: the first is never more whole.
        const HttpAnswer half = parse_answer(input.substr(0, size / 2), false);
        if (half.state == HttpAnswer::State::complete &&
            answer.state == HttpAnswer::State::incomplete)
            std::abort();
    }
    static_cast<void>(judge_vendor_answer(input, VendorRules{}));
    // A token endpoint's answer: a token never holds what would end its SASL string.
    if (const auto token = token_of_answer(input, 1798200000))
        if (token->value.empty() || token->value.find_first_of("\x01\r\n") != std::string::npos)
            std::abort();
    if (check_altcha(input, "fuzzing key", 1798200000).verified) std::abort();
    // The same bytes as the JSON of a payload, so that the fuzzer reaches its
    // parse and its checks (deep nesting, huge numbers) without base64.
    std::string payload;
    append_base64(payload, input);
    if (check_altcha(payload, "fuzzing key", 1798200000).verified) std::abort();
    return 0;
}
