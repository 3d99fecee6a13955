/*
 * Checks how a request is taken in: its environment variables, the identity of the requester, the
 * POST body and the directory of the running program. Environment and read_post supply an
 * environment block and an input pipe, so the tests leave the process's own untouched. What
 * read_environment returns holds views of the block's strings, so the Environment must outlive any
 * use of them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "request/cycle.h"
#include "request/environment.h"
#include "request/form_input.h"

namespace {

// An environment block as the process gets it.
struct Environment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;
    // The pointers are taken after the strings reach their final place, since a short string may
    // keep its characters inside itself. For the same reason, neither change entries afterwards
    // nor copy the struct.
    explicit Environment(std::vector<std::string> e) : entries(std::move(e)) {
        for (std::string& entry : entries) pointers.push_back(entry.data());
        pointers.push_back(nullptr);
    }
    char* const* get() const { return pointers.data(); }
};

// Runs the POST reader on a pipe that holds the body, then reports the query
// and how many bytes of the input are left unread.
struct PostResult {
    std::string query;
    std::size_t left;
};
PostResult read_post(const std::string& body, long content_length,
                     std::size_t max_form = 10 << 20) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, so a body such as the 300000-byte one must be written while
    // the reader is already at work.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < body.size()) {
            // A write may accept only part of the bytes; done marks where the next one starts.
            const ssize_t n = ::write(fds[1], body.data() + done, body.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    // No value means the body was over max_form, reported as "(too large)" to tell it from an
    // empty body.
    const std::optional<std::string> raw =
        read_body(descriptor_body(fds[0]), content_length, max_form);
    PostResult result{raw ? body_as_text(*raw) : "(too large)", 0};
    char block[4096];
    // Reading on to end of file counts the leftovers and also frees a writer blocked on a full
    // pipe, so the join below can return.
    for (ssize_t n; (n = ::read(fds[0], block, sizeof block)) > 0;)
        result.left += static_cast<std::size_t>(n);
    writer.join();
    ::close(fds[0]);
    return result;
}

}  // namespace

TEST(Environment, NamesMatchWithoutRegardToCase) {
    const Environment env({"request_method=GET", "Query_String=a=1", "EMPTY=", "NOEQUALS"});
    EXPECT_STREQ(environment_value(env.get(), "REQUEST_METHOD"), "GET");
    EXPECT_STREQ(environment_value(env.get(), "QUERY_STRING"), "a=1");
    EXPECT_STREQ(environment_value(env.get(), "EMPTY"), "");
    EXPECT_EQ(environment_value(env.get(), "NOEQUALS"), nullptr);
    EXPECT_EQ(environment_value(env.get(), "CONTENT_LENGTH"), nullptr);
    // An exact name wins even when an entry differing only in letter case comes first.
    const Environment both({"to=loose", "TO=exact"});
    EXPECT_STREQ(environment_value(both.get(), "TO"), "exact");
    // Only the whole name before the first '=' counts.
    const Environment near({"TOO=longer", "T=shorter", "T", "TO", "tO=first", "To=second"});
    // With no exact "TO=" entry, the first match that ignores case is taken; a bare "TO" has no
    // '=' and is passed over.
    EXPECT_STREQ(environment_value(near.get(), "TO"), "first");
}

TEST(Environment, ReadOnceAsEachLookupWouldFindIt) {
    const Environment env({"request_method=post", "REQUEST_METHOD=POST", "Query_String=a=1",
                           "HTTP_ORIGIN=", "http_referer=https://example.com/",
                           "HTTP_REFERER=https://exact.example/", "CONTENT_LENGTH", "PATH=/bin",
                           "PATH_INFO=/altcha", "REMOTE_ADDR=", "VESTRANO_CONFIG="});
    // The exact REQUEST_METHOD and HTTP_REFERER win over the earlier lower-case entries, while
    // Query_String is found for want of an exact one. CONTENT_LENGTH without '=' counts as absent
    // and reads as empty.
    const RequestEnvironment read = read_environment(env.get());
    EXPECT_EQ(read.method, std::optional<std::string_view>("POST"));
    EXPECT_EQ(read.query, std::optional<std::string_view>("a=1"));
    EXPECT_EQ(read.referer, std::optional<std::string_view>("https://exact.example/"));
    EXPECT_EQ(read.path_info, "/altcha");
    // Present but empty is not absent.
    EXPECT_EQ(read.origin, std::optional<std::string_view>(""));
    EXPECT_EQ(read.client, std::optional<std::string_view>(""));
    EXPECT_EQ(read.content_length, "");
    EXPECT_EQ(read.content_type, "");
    EXPECT_EQ(read.accept, "");
    // An empty VESTRANO_CONFIG names no file: the build's, which the tests' has none of.
    EXPECT_EQ(read.settings_file, nullptr);
    const RequestEnvironment none = read_environment(Environment({}).get());
    EXPECT_FALSE(none.method || none.query || none.origin || none.referer || none.client);
}

TEST(Environment, RequesterIdentity) {
    // An empty REMOTE_USER falls through to the address. An address that is present but empty is
    // returned as it is; "no" appears only when there is none.
    struct Case {
        std::vector<std::string> env;
        std::string expected;
    } const cases[] = {
        {{"REMOTE_USER=ann", "REMOTE_ADDR=10.0.0.1"}, "ann"},
        {{"REMOTE_USER=", "REMOTE_ADDR=10.0.0.1"}, "10.0.0.1"},
        {{"REMOTE_USER="}, "no"},
        {{"REMOTE_ADDR="}, ""},
        {{}, "no"},
        {{"remote_addr=::1"}, "::1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requester_identity(read_environment(Environment(c.env).get())), c.expected);
}

TEST(PostBody, ReadsOneLineAsTextAndConsumesTheBody) {
    // The text ends with the first line feed, or before a 0x1A byte, and drops carriage returns,
    // yet the input is consumed up to content_length: "TO=a\nrest=1" leaves 0 bytes. Of 5000 bytes
    // with a length of 4095, 905 stay unread. A length of 0 or -1 reads nothing.
    struct Case {
        std::string body;
        long content_length;
        std::string query;
        std::size_t left;
    } const cases[] = {
        {"TO=a&b=c", 8, "TO=a&b=c", 0},
        {"TO=a&b=cEXTRA", 8, "TO=a&b=c", 5},
        {"TO=a\nrest=1", 11, "TO=a\n", 0},
        {"TO=a\r\nx", 7, "TO=a\n", 0},
        {"T\rO=a", 5, "TO=a", 0},
        {"TO=a\x1A"
         "b=1",
         8, "TO=a", 0},
        {"TO=a\0b=1", 8, "TO=a", 0},
        {"short", 100, "short", 0},
        {"TO=a", 0, "", 4},
        {"TO=a", -1, "", 4},
        // The whole form, however long, and never past CONTENT_LENGTH.
        {std::string(5000, 'x'), 5000, std::string(5000, 'x'), 0},
        {std::string(5000, 'x'), 4095, std::string(4095, 'x'), 905},
        {std::string(300000, 'y'), 200000, std::string(200000, 'y'), 100000},
        {"", 10, "", 0},
    };
    for (const Case& c : cases) {
        const PostResult r = read_post(c.body, c.content_length);
        EXPECT_EQ(r.query, c.query) << c.body.substr(0, 20);
        EXPECT_EQ(r.left, c.left) << c.body.substr(0, 20);
    }
}

TEST(PostBody, OverTheLargestFormIsDrainedAndRefused) {
    // The limit is inclusive: 8 bytes pass a limit of 8.
    EXPECT_EQ(read_post("TO=a&b=c", 8, 8).query, "TO=a&b=c");
    // Here 9 + 70000 bytes make the 70009 announced, and all are read although the form is
    // refused.
    const PostResult over = read_post("TO=a&b=cd" + std::string(70000, 'z'), 70009, 8);
    EXPECT_EQ(over.query, "(too large)");
    EXPECT_EQ(over.left, 0u);
}

TEST(ProgramDirectory, IsTheDirectoryOfTheRunningFile) {
    const std::string dir = program_directory("ignored");
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_EQ(dir.back(), '/');
    // Appending a file name to the result must work as it stands, hence the closing slash; the
    // test binary has to be called unit_tests.
    EXPECT_EQ(::access((dir + "unit_tests").c_str(), X_OK), 0) << dir;
}
