#include "smtp/submission.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <optional>

#include "form/page.h"
#include "form/text.h"
#include "mail/message.h"
#include "smtp/command.h"
#include "smtp/connection.h"
#include "smtp/extensions.h"
#include "smtp/kept_relay.h"
#include "smtp/relay.h"
#include "smtp/reply.h"
#include "smtp/tls.h"
#include "smtp/transaction.h"

namespace {

constexpr std::string_view HIDDEN = "xxxxxx\r\n";

// The failure line; nothing more goes to the server. A failed handshake
// may pass; what the relay does not offer, or a login it refuses, will not.
Report refused(const Dialogue& dialogue, std::string_view line, bool temporary = false) {
    page_write(dialogue.page, std::string(line) + "<br>\n");
    Report report = report_of(dialogue, false);
    report.temporary = report.temporary || temporary;
    return report;
}

long code_of(Dialogue& dialogue, std::string_view command, std::string_view shown = {}) {
    send_command(dialogue, command, shown);
    return dialogue.last_code;
}

// EHLO and what the reply offers; none when the server refuses it.
bool hello(Dialogue& dialogue, Extensions& offered) {
    const std::string_view reply =
        send_command(dialogue, "EHLO " + ehlo_identity(dialogue.channel.fd) + "\r\n");
    if (dialogue.last_code != 250) return false;
    offered = ehlo_extensions(reply);
    return true;
}

// An OAuth 2.0 access token: XOAUTH2 when offered, else OAUTHBEARER. A
// refusal may come as a 334 challenge (base64 JSON of the error), which the
// mechanism answers with its empty response before the final 5xx.
const char* log_in_with_token(Dialogue& dialogue, const Extensions& offered, std::string_view user,
                              std::string_view token) {
    const bool xoauth2 = offered.auth_xoauth2;
    if (!xoauth2 && !offered.auth_oauthbearer) return "Login not offered!";
    const std::string command = xoauth2
                                    ? "AUTH XOAUTH2 " + auth_xoauth2(user, token) + "\r\n"
                                    : "AUTH OAUTHBEARER " + auth_oauthbearer(user, token) + "\r\n";
    long code = code_of(dialogue, command,
                        xoauth2 ? "AUTH XOAUTH2 xxxxxx\r\n" : "AUTH OAUTHBEARER xxxxxx\r\n");
    if (code == 334) code_of(dialogue, xoauth2 ? "\r\n" : "AQ==\r\n");
    return code == 235 ? nullptr : "Login refused!";
}

// AUTH PLAIN when offered, else AUTH LOGIN (its user and password in turn);
// the trace shows neither.
const char* log_in(Dialogue& dialogue, const Extensions& offered, std::string_view user,
                   std::string_view password) {
    if (offered.auth_plain) {
        const long code = code_of(dialogue, "AUTH PLAIN " + auth_plain(user, password) + "\r\n",
                                  "AUTH PLAIN xxxxxx\r\n");
        return code == 235 ? nullptr : "Login refused!";
    }
    if (!offered.auth_login) return "Login not offered!";
    const bool accepted = code_of(dialogue, "AUTH LOGIN\r\n") == 334 &&
                          code_of(dialogue, base64_line(user) + "\r\n", HIDDEN) == 334 &&
                          code_of(dialogue, base64_line(password) + "\r\n", HIDDEN) == 235;
    return accepted ? nullptr : "Login refused!";
}

// The relay's offer as the transaction takes it.
Envelope envelope_of(const Extensions& offered, bool reset_first) {
    Envelope envelope{offered.eight_bit_mime, !offered.eight_bit_mime};
    envelope.submission = true;
    envelope.pipelining = offered.pipelining;
    envelope.chunking = offered.chunking;
    envelope.reset_first = reset_first;
    return envelope;
}

// Greeting, EHLO, TLS and the login: none when the dialogue may send the
// message, else the report of the failure. A refused EHLO still gets QUIT;
// after a failure with its own line (written) nothing more is sent.
std::optional<Report> open_session(Dialogue& dialogue, TlsSession& tls, const RelayAddress& relay,
                                   TlsMode mode, const Settings& settings, TlsReuse* reuse,
                                   std::string_view token, Extensions& offered, bool& say_quit) {
    say_quit = false;
    const std::string session_key =
        reuse ? tls_session_key(relay, settings.user, settings.password, settings.ca)
              : std::string();
    const auto secure = [&] {
        return start_tls(dialogue, tls, relay, settings.ca, reuse, session_key);
    };
    if (mode == TlsMode::implicit && !secure()) return refused(dialogue, "TLS failed!", true);
    read_reply(dialogue, reply_deadline(dialogue));
    say_quit = true;
    if (!hello(dialogue, offered)) return report_of(dialogue, false);
    say_quit = false;
    if (mode == TlsMode::starttls) {
        if (!offered.starttls) return refused(dialogue, "TLS not offered!");
        if (code_of(dialogue, "STARTTLS\r\n") != 220) return refused(dialogue, "TLS failed!", true);
        // RFC 3207: nothing the server sent before the handshake counts.
        forget_replies(dialogue);
        if (!secure()) return refused(dialogue, "TLS failed!", true);
        say_quit = true;
        if (!hello(dialogue, offered)) return report_of(dialogue, false);
        say_quit = false;
    }
    if (settings.user.empty()) return std::nullopt;
    const char* failure = token.empty()
                              ? log_in(dialogue, offered, settings.user, settings.password)
                              : log_in_with_token(dialogue, offered, settings.user, token);
    if (!failure) return std::nullopt;
    Report report = refused(dialogue, failure);
    report.login_refused = std::string_view(failure) == "Login refused!";
    return report;
}

// As Postfix ends a session: QUIT, its reply not waited for. A server that
// may be waiting for the text of a refused message, or a dialogue the web
// server gave up on, gets a reset instead, so that it drops the message.
void leave(Dialogue& dialogue) {
    if (dialogue.data_pending || dialogue_abandoned(dialogue)) {
        reset_connection(dialogue.channel.fd);
        return;
    }
    static_cast<void>(send_only(dialogue, "QUIT\r\n"));
}

// The report of the message, settled before QUIT (what QUIT meets changes
// nothing); then the connection kept for keep seconds when it may be (the
// message taken and nothing from the server beyond its reply), else left.
Report after_message(Dialogue& dialogue, bool accepted, const Settings& settings,
                     std::unique_ptr<KeptRelay> relay, RelayKeeper* keeper, long keep) {
    Report report = report_of(dialogue, accepted);
    report.login = !settings.user.empty();
    if (keep > 0 && accepted && dialogue.filled == dialogue.taken) {
        ++relay->messages;
        keep_relay(*keeper, std::move(relay), keep);
    } else {
        leave(dialogue);
    }
    return report;
}

// The message on a kept connection, RSET first; none when it must go on a
// new connection instead: the relay closed this one, or failed it before
// the message's end went out (never after: it may have been taken). The
// lines of an attempt that is not the answer's are set aside.
std::optional<Report> send_on_kept(RelayKeeper& keeper, const Settings& settings,
                                   const Transaction& transaction, Page& page, long keep) {
    std::unique_ptr<KeptRelay> relay = std::move(keeper.kept);
    KeptPage lines;
    KeptPage* const outer = page.keeping;
    page.keeping = &lines;
    Dialogue dialogue(relay->socket.fd, page, settings.timeout, settings.debug_on);
    dialogue.keep_reply = !settings.log.empty() || !settings.archive.empty();
    dialogue.channel.tls = relay->tls.session;
    const bool accepted = run_transaction(dialogue, transaction, envelope_of(relay->offered, true));
    page.keeping = outer;
    const bool gone = dialogue.broken || dialogue.last_code == 421;
    if (!accepted && gone && !dialogue.message_out && !dialogue_abandoned(dialogue))
        return std::nullopt;
    for (const std::string& piece : lines) page_write_converted(page, piece);
    return after_message(dialogue, accepted, settings, std::move(relay), &keeper, keep);
}

// Seconds a worker keeps its connection after a message; 0: none.
long keep_seconds(const Settings& settings, const RelayKeeper* keeper) {
    return keeper
               ? static_cast<long>(text::whole_number(settings.relay_keep, KEPT_RELAY_SECONDS_MOST))
               : 0;
}

}  // namespace

std::string ehlo_identity(int fd) {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && is_dot_atom_text(host)) return host;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    char text[INET6_ADDRSTRLEN] = "127.0.0.1";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (local.ss_family == AF_INET6) {
            const auto& six = reinterpret_cast<const sockaddr_in6&>(local);
            if (::inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text))
                return std::string("[IPv6:") + text + "]";
        } else {
            const auto& four = reinterpret_cast<const sockaddr_in&>(local);
            static_cast<void>(::inet_ntop(AF_INET, &four.sin_addr, text, sizeof text));
        }
    }
    return std::string("[") + text + "]";
}

Report send_through_relay(const Settings& settings, const Transaction& transaction, Page& page,
                          TlsReuse* reuse, std::string_view token, RelayKeeper* keeper) {
    const TlsMode mode = tls_mode(settings.tls).value_or(TlsMode::starttls);
    const std::optional<RelayAddress> relay = relay_address(settings.relay, mode);
    Report not_connected;
    not_connected.temporary = true;
    if (!relay) {
        page_write(page, "Could not get IP address<br>");
        return not_connected;
    }
    const long keep = keep_seconds(settings, keeper);
    const std::string key =
        keep > 0 ? kept_relay_key(settings.relay, settings.tls, settings.user, settings.password,
                                  settings.oauth_token_url, settings.ca)
                 : std::string();
    if (keep == 0 && keeper) close_kept_relay(*keeper);
    if (keep > 0 && usable_relay(*keeper, key))
        if (std::optional<Report> report = send_on_kept(*keeper, settings, transaction, page, keep))
            return *report;
    auto fresh = std::make_unique<KeptRelay>();
    fresh->socket = connect_relay(*relay, deadline_after(settings.timeout), page);
    if (!fresh->socket.valid()) return not_connected;
    fresh->opened = deadline_after(0);
    Dialogue dialogue(fresh->socket.fd, page, settings.timeout, settings.debug_on);
    dialogue.keep_reply = !settings.log.empty() || !settings.archive.empty();
    bool say_quit = false;
    if (std::optional<Report> failed = open_session(dialogue, fresh->tls, *relay, mode, settings,
                                                    reuse, token, fresh->offered, say_quit)) {
        if (say_quit) leave(dialogue);
        return *failed;
    }
    const bool accepted =
        run_transaction(dialogue, transaction, envelope_of(fresh->offered, false));
    fresh->key = key;
    return after_message(dialogue, accepted, settings, std::move(fresh), keeper, keep);
}
