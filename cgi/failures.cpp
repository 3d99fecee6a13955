/*
 * Maps a line of the mail dialogue to its entry in a fixed table of failures, comparing only the
 * start of the line.
 */
#include "cgi/failures.h"

#include <algorithm>
#include <iterator>

namespace {

// The lines smtp/ writes into the page, each in its place there.
constexpr Failure DIALOGUE_FAILURES[] = {
    {"Could not get IP address", "not-resolved", 502},
    {"Error connecting to socket!", "no-connection", 502},
    {"Invalid Socket!", "no-socket", 500},
    {"Socket error!", "connection-failed", 502},
    {"TLS not offered!", "tls-not-offered", 502},
    {"TLS failed!", "tls-failed", 502},
    {"Login not offered!", "login-not-offered", 502},
    {"Login refused!", "login-refused", 502},
    {"Reply too long!", "reply-too-long", 502},
};

}  // namespace

// Text after the listed words doesn't matter, but a line shorter than an entry can't match it. The
// pointer is into the static table, so it stays valid; nullptr means no listed failure.
const Failure* dialogue_failure(std::string_view line) {
    const auto* const found =
        std::find_if(std::begin(DIALOGUE_FAILURES), std::end(DIALOGUE_FAILURES),
                     [line](const Failure& f) { return line.substr(0, f.line.size()) == f.line; });
    return found == std::end(DIALOGUE_FAILURES) ? nullptr : found;
}
