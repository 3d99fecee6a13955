/*
 * Drives the SMTP reply reader and command sender over a local socket pair while a thread acts as
 * the server. Most tests script the server's bytes and their timing with play, then check the
 * returned text, its code and whatever was written to the page, which lands in captured. Bytes
 * left after one reply are kept for the next, so the looping tests call forget_replies before each
 * case and join the thread before starting another.
 */
#include "smtp/reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "form/page.h"
#include "settings.h"
#include "smtp/command.h"

using namespace std::string_literals;

namespace {

// The pointer is the one given to Page as its last argument, so it must be the address of a
// std::string.
void capture(void* to, std::string_view bytes) {
    static_cast<std::string*>(to)->append(bytes);
}

// A socket pair whose far end plays the server: it sends each chunk after a
// pause, so that the chunks arrive as separate receives.
class ReplyTest : public ::testing::Test {
  protected:
    // For server, -1 means there is nothing to close at the end of the test.
    int client = -1, server = -1;
    std::string captured;
    Page page{capture, capture, &captured};
    // As a request makes it: the build's time-out and trace.
    Dialogue dialogue{-1, page, settings::built_in.timeout, settings::built_in.debug_on};
    std::thread peer;

    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        server = fds[1];
        ::fcntl(client, F_SETFL, O_NONBLOCK);
        // The dialogue is built before the sockets exist, with -1 as its descriptor, so the real
        // one is put in here.
        dialogue.channel.fd = client;
        forget_replies(dialogue);
    }
    void TearDown() override {
        // The thread writes to server, so it is joined before the descriptors close; destroying a
        // thread still joinable would also end the program.
        if (peer.joinable()) peer.join();
        ::close(client);
        if (server >= 0) ::close(server);
    }
    // The pause comes before each chunk, the first included. The lambda copies its arguments
    // because it runs on after this call returns. Call finish_play before playing again: assigning
    // to a joinable thread terminates the program.
    void play(std::vector<std::string> chunks, int pause_ms = 100, bool close_after = false) {
        peer = std::thread([this, chunks, pause_ms, close_after] {
            for (const std::string& chunk : chunks) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                ASSERT_EQ(::write(server, chunk.data(), chunk.size()),
                          static_cast<ssize_t>(chunk.size()));
            }
            // Only the sending side is shut, which gives the client its end of stream and leaves
            // the descriptor for TearDown to close.
            if (close_after) ::shutdown(server, SHUT_WR);
        });
    }
    void finish_play() {
        if (peer.joinable()) peer.join();
    }
    // Takes what has already arrived and stops instead of waiting for more, so call it once the
    // client has finished sending.
    std::string from_server() {
        std::string got;
        char block[512];
        for (ssize_t n; (n = ::recv(server, block, sizeof block, MSG_DONTWAIT)) > 0;)
            got.append(block, static_cast<std::size_t>(n));
        return got;
    }
    std::string_view reply() { return read_reply(dialogue, deadline_after(2)); }
};

}  // namespace

// A reply is its lines up to the one that ends it, however it is cut up.
TEST_F(ReplyTest, WholeRepliesFromPieces) {
    // A '-' after the code means more lines follow; a blank or nothing there ends the reply. The
    // code is that of the last line, so 250-a, 250-b, 554 c gives 554. NUL bytes are dropped, and
    // a reply without a number has code 0.
    struct Case {
        std::vector<std::string> chunks;
        std::string reply;
        long code;
    } const cases[] = {
        {{"250 ok\r\n"}, "250 ok\r\n", 250},
        {{"2", "50 queued\r\n"}, "250 queued\r\n", 250},
        {{"250 ok\r", "\n"}, "250 ok\r\n", 250},
        {{"220-mx.test\r\n", "220 ready\r\n"}, "220-mx.test\r\n220 ready\r\n", 220},
        {{"250-a\r\n250-b\r\n250 c\r\n"}, "250-a\r\n250-b\r\n250 c\r\n", 250},
        {{"250-a\r\n", "250-b\r\n", "554 c\r\n"}, "250-a\r\n250-b\r\n554 c\r\n", 554},
        {{"250\r\n"}, "250\r\n", 250},
        {{" ", "\n", "250 ok\r\n"}, " \n250 ok\r\n", 250},
        {{"\0\0"s,
          "25\0"s
          "0 ok\r\n"},
         "250 ok\r\n",
         250},
        {{"\r\n"}, "\r\n", 0},
        {{"250 a\n", "554 b\r\n"}, "250 a\n554 b\r\n", 250},  // a bare LF ends no line
    };
    for (const Case& c : cases) {
        forget_replies(dialogue);
        play(c.chunks, 20);
        const std::string got(reply());
        finish_play();
        EXPECT_EQ(got, c.reply) << c.chunks.size() << " pieces";
        EXPECT_EQ(reply_code(got), c.code) << got;
    }
    EXPECT_EQ(captured, "");
}

// The same reply cut at every byte position gives the same reply.
TEST_F(ReplyTest, CutAtEveryPosition) {
    const std::string whole = "250-mx.test\r\n250-SIZE 10\r\n250 8BITMIME\r\n";
    // Starting at 1 and stopping short of the size keeps both pieces non-empty.
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        forget_replies(dialogue);
        play({whole.substr(0, cut), whole.substr(cut)}, 5);
        const std::string got(reply());
        finish_play();
        EXPECT_EQ(got, whole) << "cut at " << cut;
    }
}

// What comes after a reply is the start of the next one.
TEST_F(ReplyTest, BytesAfterAReplyBeginTheNext) {
    // The first chunk holds two whole replies and the head of a third, which must be joined to
    // "wo" from the second chunk.
    play({"220 hi\r\n250 one\r\n250-t", "wo\r\n250 two\r\n"});
    EXPECT_EQ(reply(), "220 hi\r\n");
    EXPECT_EQ(reply(), "250 one\r\n");
    EXPECT_EQ(reply(), "250-two\r\n250 two\r\n");
}

TEST_F(ReplyTest, ClosedConnectionIsErrorWithoutPageLine) {
    // An unfinished line is no reply once the stream ends, and asking again gives the same error.
    play({"250 partial"}, 10, true);
    EXPECT_EQ(reply(), "ERROR");
    EXPECT_EQ(reply(), "ERROR");
    EXPECT_EQ(captured, "");
}

// The deadline holds however the bytes drip in.
TEST_F(ReplyTest, DripIsTimeoutAtTheDeadline) {
    const auto start = std::chrono::steady_clock::now();
    // A reader that began its wait anew at each byte would last until the drips stop, far past the
    // one second allowed.
    play(std::vector<std::string>(12, "2"), 250);  // 3 s of drips
    EXPECT_EQ(read_reply(dialogue, deadline_after(1)), "TIMEOUT");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(990));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(ReplyTest, ReplyLongerThanAnyServerSendsIsError) {
    // Each line has 66 bytes, so the flood ends at 70026, all of them continuation lines that
    // never finish the reply.
    std::string flood;
    while (flood.size() < 70000) flood += "250-" + std::string(60, 'x') + "\r\n";
    peer = std::thread([this, flood] {
        ::send(server, flood.data(), flood.size(), MSG_NOSIGNAL);
        ::send(server, "250 ok\r\n", 8, MSG_NOSIGNAL);
    });
    EXPECT_EQ(reply(), "ERROR");
}

TEST_F(ReplyTest, CodeOfTheLastLine) {
    EXPECT_EQ(reply_code("250 ok\r\n"), 250);
    EXPECT_EQ(reply_code("250-first\r\n554 last\r\n"), 554);
    EXPECT_EQ(reply_code("  354 go\r\n"), 354);
    EXPECT_EQ(reply_code("ERROR"), 0);
    EXPECT_EQ(reply_code("TIMEOUT"), 0);
    EXPECT_EQ(reply_code("\r\n"), 0);
}

TEST_F(ReplyTest, CommandAndItsReply) {
    play({"25", "0 ok\r\n"});
    EXPECT_EQ(send_command(dialogue, "HELO no\r\n"), "250 ok\r\n");
    EXPECT_EQ(from_server(), "HELO no\r\n");
}

TEST_F(ReplyTest, SendToClosedPeerWritesOneSocketErrorLine) {
    ::close(server);
    // Keeps TearDown from closing the same descriptor again.
    server = -1;
    EXPECT_EQ(send_command(dialogue, "HELO x\r\n"), "ERROR");
    EXPECT_EQ(captured, "Socket error!<br>\r\n");
}

TEST_F(ReplyTest, LargeCommandGoesOutWhole) {
    // A mebibyte is more than a socket usually buffers, so the non-blocking client has to wait for
    // room and carry on after partial sends.
    const std::string message(1 << 20, 'm');
    std::string got;
    peer = std::thread([&] {
        char block[65536];
        while (got.size() < message.size()) {
            const ssize_t n = ::read(server, block, sizeof block);
            if (n <= 0) break;
            got.append(block, static_cast<std::size_t>(n));
            // The slow reading helps keep the buffer full.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(::write(server, "250 ok\r\n", 8), 8);
    });
    EXPECT_EQ(send_command(dialogue, message), "250 ok\r\n");
    // The thread appends to got, so it is looked at only after the join.
    peer.join();
    EXPECT_EQ(got.size(), message.size());
    EXPECT_EQ(captured, "");
}
