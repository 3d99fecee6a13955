/*
 * Maps a line the mail dialogue wrote to the code, status and log word that belong to it, by
 * searching a fixed table.
 */
#include "answer/failures.h"

#include <algorithm>
#include <iterator>

namespace {

// The lines smtp/ writes into the page, each in its place there.
constexpr Failure DIALOGUE_FAILURES[] = {
    {"Could not get IP address", "not-resolved", 502, "failed"},
    {"Error connecting to socket!", "no-connection", 502, "failed"},
    {"Invalid Socket!", "no-socket", 500, "failed"},
    {"Socket error!", "connection-failed", 502, "failed"},
    {"TLS not offered!", "tls-not-offered", 502, "failed"},
    {"TLS failed!", "tls-failed", 502, "failed"},
    {"Login not offered!", "login-not-offered", 502, "failed"},
    {"Login refused!", "login-refused", 502, "failed"},
    {"Token not obtained!", "token-failed", 502, "failed"},
    {"Reply too long!", "reply-too-long", 502, "failed"},
};

}  // namespace

// Compares only the beginning, so "Socket error!:104" finds "Socket error!"; a line shorter than
// an entry cannot match it. The result points into the static table and stays valid throughout.
const Failure* dialogue_failure(std::string_view line) {
    const auto* const found =
        std::find_if(std::begin(DIALOGUE_FAILURES), std::end(DIALOGUE_FAILURES),
                     [line](const Failure& f) { return line.substr(0, f.line.size()) == f.line; });
    return found == std::end(DIALOGUE_FAILURES) ? nullptr : found;
}
