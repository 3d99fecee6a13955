// The answer page on standard output, where every part of the program writes
// what the visitor must learn. A text stream: every "\n" goes out as
// "\r\n" (so a written "\r\n" goes out as "\r\r\n"). Unbuffered: each call
// reaches the web server at once, as one write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

void page_write(std::string_view text);

// Appends the text as the page writer sends it, for a page assembled first.
void append_page_text(std::string& out, std::string_view text);
// Sends bytes already converted by append_page_text.
void page_write_converted(std::string_view bytes);

// Where the converted bytes go: standard output unless a test says otherwise.
using PageSink = void (*)(std::string_view bytes);
PageSink page_set_sink(PageSink sink);

// What the page writer was given while a request kept its page, one piece
// per write, already converted.
using KeptPage = std::vector<std::string>;
// From here on the page's writes go into kept instead of out, until
// page_keep(nullptr): an answer that is settled only at the end (JSON, a
// redirect) picks then what of the page goes out. kept belongs to the
// request and outlives the keeping.
void page_keep(KeptPage* kept);

// Writes all of the bytes to the descriptor, going on after a signal; false
// when a write failed (the page ignores that: a reader that went away,
// EPIPE, is not an error worth stopping for; a spool file does not).
bool write_all(int fd, std::string_view bytes);
