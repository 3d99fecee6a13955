#include "cgi/request.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cgi/origin.h"
#include "cgi/templates.h"
#include "form/decode.h"
#include "form/listing.h"
#include "form/page.h"
#include "form/text.h"
#include "settings.h"
#include "smtp/allow.h"
#include "smtp/connection.h"
#include "smtp/transaction.h"

namespace {

// The POST form query fills a buffer of 4096 with its NUL.
constexpr long POST_MAX = 4095;

std::string signature(std::string_view between) {
    std::string s(settings::program_name);
    s.append(between).append(settings::version).append(" build ").append(settings::build);
    return s;
}

void write_header() {
    page_write("Content-type: text/html\nPragma: no-cache\n\n\n");
}

void write_banner() {
    if (settings::debug_on) page_write("<b>" + signature(" Version ") + "</b><br>\n");
}

void write_closing_comment() {
    page_write("<!-- " + signature(" ") + " -->");
}

// The directory of the file that is running, so that its templates are found
// whatever the file is called.
void enter_program_directory(const char* argv0) {
    const std::string directory = program_directory(argv0);
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
        // Ignored: the templates are then looked for where the web server put us.
    }
}

std::optional<std::string> form_query(std::string_view metodo, char* const* envp, int input_fd) {
    if (text::equals_ignore_case(metodo, "POST")) {
        const char* length = environment_value(envp, "CONTENT_LENGTH");
        return read_post_query(input_fd, length ? text::leading_number(length, 10) : 0);
    }
    const char* query = environment_value(envp, "QUERY_STRING");
    if (!query) return std::nullopt;
    return std::string(query);
}

// Appends a chunk of input read as text: CRs dropped, the text ending after
// a line feed, at a Ctrl-Z or when wanted characters are in. True once ended.
bool append_text(std::string_view chunk, char* out, std::size_t& length, std::size_t wanted) {
    while (length < wanted && !chunk.empty()) {
        const std::string_view run = chunk.substr(0, wanted - length);
        std::size_t stop = run.size();
        for (const char special : {'\r', '\n', text::END_OF_TEXT})
            stop = std::min(stop, run.substr(0, stop).find(special));
        std::memcpy(out + length, run.data(), stop);
        length += stop;
        chunk.remove_prefix(stop);
        if (stop == run.size()) continue;  // nothing special in this run
        const char special = chunk.front();
        chunk.remove_prefix(1);
        if (special == text::END_OF_TEXT) return true;
        if (special == '\n') {
            out[length++] = '\n';
            return true;
        }  // a CR is dropped
    }
    return length == wanted;
}

void deliver(const Request& request) {
    if (!server_allowed(request.servidor)) {
        page_write("Server not allowed!<br>");
        return;
    }
    Socket socket = ConnectMailServerSocket(request.servidor);
    if (!socket.valid()) return;
    int on = settings::Lo;
    ::ioctl(socket.fd, FIONBIO, &on);
    const bool accepted = SendMail(socket.fd, request.mail);
    incluye(accepted ? "sent.html" : "error.html", *request.pQuery);
}

void look_up_fields(Request& request, char* const* envp) {
    const std::string& query = *request.pQuery;
    Mail& mail = request.mail;
    mail.username = requester_identity(envp);
    request.servidor = variable(query, "SERVER=");
    mail.dequien = variable(query, "FROM=");
    mail.paraquien = variable(query, "TO=");
    mail.asunto = variable(query, "SUBJECT=");
    mail.texto = inputvariablesen(query);
    // With a fixed sender FROM only fills Reply-To, which an empty one leaves out.
    if (mail.dequien.empty() && settings::sender.empty()) mail.dequien = "----";
}

// Every refusal comes before the mail; the visitor keeps what they typed.
void answer_form(Request& request, char* const* envp) {
    const std::string& query = *request.pQuery;
    // First, so that a post from a foreign page learns nothing more.
    if (!origin_allowed(envp)) {
        page_write("Referer not allowed!<br>\n");
        incluye("error.html", query);
        return;
    }
    look_up_fields(request, envp);
    if (request.mail.paraquien.empty()) {
        page_write("No recipet!<br>\n");
        incluye("error.html", query);
    } else if (!recipient_allowed(request.mail.paraquien)) {
        page_write("Recipient not allowed!<br>\n");
        incluye("error.html", query);
    } else if (honeypot_filled(query)) {
        // A robot is answered as a person would be, so it learns nothing.
        incluye("sent.html", query);
    } else {
        deliver(request);
    }
}

}  // namespace

const char* environment_value(char* const* envp, std::string_view name) {
    // The name is compared in place, byte by byte: most entries differ at
    // their first byte, and none need measuring. An entry matches when the
    // name's bytes are followed by its '='.
    const char* loose = nullptr;
    for (char* const* entry = envp; entry && *entry; ++entry) {
        const char* e = *entry;
        std::size_t i = 0;
        bool exact = true;
        for (; i < name.size() && e[i] != '\0'; ++i) {
            if (e[i] == name[i]) continue;
            if (text::upper(e[i]) != text::upper(name[i])) break;
            exact = false;
        }
        if (i < name.size() || e[i] != '=') continue;
        if (exact) return e + i + 1;
        if (!loose) loose = e + i + 1;
    }
    return loose;
}

std::string requester_identity(char* const* envp) {
    const char* user = environment_value(envp, "REMOTE_USER");
    if (user && *user) return user;
    const char* address = environment_value(envp, "REMOTE_ADDR");
    return address ? address : "no";
}

std::string read_post_query(int input_fd, long contleng) {
    if (contleng <= 0) return {};
    const long wanted = std::min(contleng, POST_MAX);
    char petpost[POST_MAX];
    std::size_t length = 0;
    bool query_done = false;
    long left = contleng;  // never read past the body
    char block[8192];
    while (left > 0) {
        const ssize_t n =
            ::read(input_fd, block, static_cast<std::size_t>(std::min<long>(left, sizeof block)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= n;
        if (!query_done)
            query_done = append_text(std::string_view(block, static_cast<std::size_t>(n)), petpost,
                                     length, static_cast<std::size_t>(wanted));
    }
    // The form query is a Text: it ends at its first NUL.
    const std::string_view query(petpost, length);
    return std::string(query.substr(0, query.find('\0')));
}

std::string program_directory(const char* argv0) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    std::string program = n > 0 && n < static_cast<ssize_t>(sizeof path)
                              ? std::string(path, static_cast<std::size_t>(n))
                              : std::string(argv0 ? argv0 : "");
    const std::size_t slash = program.rfind('/');
    if (slash == std::string::npos) return {};
    program.resize(slash + 1);
    return program;
}

int run_request(const char* argv0, char* const* envp, int input_fd) {
    write_header();
    enter_program_directory(argv0);
    write_banner();
    if (const char* metodo = environment_value(envp, "REQUEST_METHOD")) {
        Request request;
        request.pQuery = form_query(metodo, envp, input_fd);
        if (request.pQuery) answer_form(request, envp);
    }
    write_closing_comment();
    return 0;
}
