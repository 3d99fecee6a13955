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
#include "smtp/command.h"

namespace {

std::string captured;
void capture(std::string_view bytes) {
    captured.append(bytes);
}

// A socket pair whose far end plays the server: it sends each chunk after a
// pause, so that the chunks arrive as separate receives.
class ReplyTest : public ::testing::Test {
  protected:
    int client = -1, server = -1;
    PageSink previous = nullptr;
    std::thread peer;

    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        server = fds[1];
        ::fcntl(client, F_SETFL, O_NONBLOCK);
        captured.clear();
        previous = page_set_sink(capture);
    }
    void TearDown() override {
        if (peer.joinable()) peer.join();
        page_set_sink(previous);
        ::close(client);
        if (server >= 0) ::close(server);
    }
    void play(std::vector<std::string> chunks, bool close_after = false) {
        peer = std::thread([this, chunks, close_after] {
            for (const std::string& chunk : chunks) {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                ASSERT_EQ(::write(server, chunk.data(), chunk.size()),
                          static_cast<ssize_t>(chunk.size()));
            }
            if (close_after) {
                ::close(server);
                server = -1;
            }
        });
    }
    std::string from_server() {
        std::string got;
        char block[512];
        for (ssize_t n; (n = ::recv(server, block, sizeof block, MSG_DONTWAIT)) > 0;)
            got.append(block, static_cast<std::size_t>(n));
        return got;
    }
};

}  // namespace

TEST_F(ReplyTest, BlankChunksAreSkipped) {
    play({" ", "\n", std::string("\0junk", 5), "220 ready\r\n"});
    EXPECT_EQ(leer(client), "220 ready\r\n");
    EXPECT_EQ(captured, "");
}

TEST_F(ReplyTest, CrLfAloneIsNotBlank) {
    play({"\r\n"});
    EXPECT_EQ(leer(client), "\r\n");
}

TEST_F(ReplyTest, ClosedConnectionIsErrorWithoutPageLine) {
    play({}, true);
    EXPECT_EQ(leer(client), "ERROR");
    EXPECT_EQ(leer(client), "ERROR");
    EXPECT_EQ(captured, "");
}

TEST_F(ReplyTest, SilenceIsTimeoutAfterTheServerTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(leer(client), "TIMEOUT");
    // Built with a time-out of 2 s: strictly more than 2 whole seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ReplyTest, ReplyLongerThanTheBufferComesInChunks) {
    const std::string big(6000, 'x');
    ASSERT_EQ(::write(server, big.data(), big.size()), 6000);
    EXPECT_EQ(leer(client).size(), 4095u);
    EXPECT_EQ(leer(client).size(), 6000u - 4095u);
}

TEST_F(ReplyTest, CommandLineWaitsForALineEnd) {
    play({"25", "0 ok\r\n"});
    EXPECT_EQ(comunicalinea(client, "HELO no\r\n"), "0 ok\r\n");
    EXPECT_EQ(from_server(), "HELO no\r\n");
}

TEST_F(ReplyTest, CommandLineTakesAMultiLineChunkWhole) {
    play({"250-a\r\n250 b\r\n"});
    EXPECT_EQ(comunicalinea(client, "HELO x\r\n"), "250-a\r\n250 b\r\n");
}

TEST_F(ReplyTest, CommandTakesTheFirstChunkWhateverItIs) {
    play({"221"});
    EXPECT_EQ(comunica(client, "QUIT\r\n"), "221");
}

TEST_F(ReplyTest, SendToClosedPeerWritesOneSocketErrorLine) {
    ::close(server);
    server = -1;
    EXPECT_EQ(comunicalinea(client, "HELO x\r\n"), "ERROR");
    EXPECT_EQ(captured, "Socket error!<br>\r\n");
}

TEST_F(ReplyTest, LargeCommandGoesOutWhole) {
    const std::string message(1 << 20, 'm');
    std::string got;
    peer = std::thread([&] {
        char block[65536];
        while (got.size() < message.size()) {
            const ssize_t n = ::read(server, block, sizeof block);
            if (n <= 0) break;
            got.append(block, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::write(server, "250 ok\r\n", 8);
    });
    EXPECT_EQ(comunicalinea(client, message), "250 ok\r\n");
    peer.join();
    EXPECT_EQ(got.size(), message.size());
    EXPECT_EQ(captured, "");
}
