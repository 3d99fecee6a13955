// The answer page of one request, where every part of the program writes
// what the visitor must learn. A text stream: every "\n" goes out as
// "\r\n" (so a written "\r\n" goes out as "\r\r\n"). Unbuffered: each call
// reaches the web server at once, as one write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the page writer was given while a request kept its page, one piece
// per write, already converted.
using KeptPage = std::vector<std::string>;

// Where one request's bytes go: its page, and the lines for the web
// server's error log. to is what both functions write into.
using PageSink = void (*)(void* to, std::string_view bytes);

// The page of one request: made for it and dropped with it, so that
// nothing of one request's page reaches the next.
struct Page {
    PageSink out;
    PageSink errors;
    void* to = nullptr;
    // While set, the page's writes go into it instead of out: an answer that
    // is settled only at the end (JSON, a redirect) picks then what of the
    // page goes out. It belongs to the request.
    KeptPage* keeping = nullptr;
    // The web server's connection, when a hang-up on it abandons the
    // request; -1 for a CGI, whose web server says so with SIGTERM.
    int hangup = -1;
};

// The page of a CGI: standard output, and standard error for the log.
Page standard_page();

void page_write(Page& page, std::string_view text);

// Appends the text as the page writer sends it, for a page assembled first.
void append_page_text(std::string& out, std::string_view text);
// Sends bytes already converted by append_page_text.
void page_write_converted(Page& page, std::string_view bytes);

// A line for the web server's error log, never for the visitor.
void page_error(Page& page, std::string_view line);

// Writes all of the bytes to the descriptor, going on after a signal; false
// when a write failed (the page ignores that: a reader that went away,
// EPIPE, is not an error worth stopping for; a spool file does not).
bool write_all(int fd, std::string_view bytes);
