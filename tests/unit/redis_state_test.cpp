// The shared store against a real Redis (Debian's redis-server), started
// for the tests on a Unix socket of their own, with a password and an ACL
// user kept to the site's keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "settings/check.h"
#include "state/rate_limit.h"
#include "state/redis.h"
#include "state/used.h"

namespace {

class RedisState : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char name[] = "/tmp/vestrano-redis-XXXXXX";
        dir_ = ::mkdtemp(name);
        socket_ = dir_ + "/redis.sock";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(),
                     "--save", "", "--appendonly", "no", "--requirepass", "root-secret", "--user",
                     "forms", "on", ">forms-secret", "~site:*", "~other:*", "+@all", "--dir",
                     dir_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200 && ::access(socket_.c_str(), F_OK) != 0; ++i) ::usleep(20000);
    }
    static void TearDownTestSuite() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        if (std::system(("rm -rf " + dir_).c_str()) != 0) ADD_FAILURE() << "not removed: " << dir_;
    }
    static std::string url(const std::string& login = "forms:forms-secret@") {
        return "redis+unix://" + login + socket_;
    }
    static std::string dir_, socket_;
    static pid_t pid_;
};

std::string RedisState::dir_, RedisState::socket_;
pid_t RedisState::pid_ = -1;

using Kind = RateVerdict::Kind;

TEST_F(RedisState, CountsExactlyAndTakesBack) {
    ASSERT_EQ(::access(socket_.c_str(), F_OK), 0) << "redis-server did not start";
    const std::string place = url();
    const StateStore store(place, "site:", 2000);
    const RateLimit limit{2, 60};
    const std::time_t t = 1800000000;
    EXPECT_EQ(count_form(store, limit, "192.0.2.1", t).kind, Kind::allowed);
    EXPECT_EQ(count_form(store, limit, "192.0.2.1", t + 1).kind, Kind::allowed);
    const RateVerdict over = count_form(store, limit, "192.0.2.1", t + 2);
    EXPECT_EQ(over.kind, Kind::limited);
    EXPECT_EQ(over.retry_after, 58);
    // A form taken back leaves room for one more.
    uncount_form(store, limit, "192.0.2.1", t + 1, t + 3);
    EXPECT_EQ(count_form(store, limit, "192.0.2.1", t + 4).kind, Kind::allowed);
    EXPECT_EQ(count_form(store, limit, "192.0.2.1", t + 5).kind, Kind::limited);
    // The oldest has left the period.
    EXPECT_EQ(count_form(store, limit, "192.0.2.1", t + 61).kind, Kind::allowed);
    // An IPv6 address counts by its /64, however it is written.
    EXPECT_EQ(count_form(store, limit, "2001:db8::1", t).kind, Kind::allowed);
    EXPECT_EQ(count_form(store, limit, "2001:db8:0:0:ffff::2", t).kind, Kind::allowed);
    EXPECT_EQ(count_form(store, limit, "2001:db8::3%eth0", t).kind, Kind::limited);
    // Another site's prefix counts apart.
    const StateStore other(place, "other:", 2000);
    EXPECT_EQ(count_form(other, limit, "192.0.2.1", t + 5).kind, Kind::allowed);
}

TEST_F(RedisState, UsesOnceUntilItExpires) {
    const std::string place = url();
    const StateStore store(place, "site:", 2000);
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(use_once(store, "sig-a", now + 600, now), FirstUse::first);
    EXPECT_EQ(use_once(store, "sig-a", now + 600, now), FirstUse::again);
    EXPECT_EQ(use_once(store, "sig-b", now + 600, now), FirstUse::first);
    EXPECT_EQ(use_once(store, "sig-c", now + 1, now), FirstUse::first);
    ::sleep(2);
    EXPECT_EQ(use_once(store, "sig-c", now + 600, now), FirstUse::first);
}

TEST_F(RedisState, UnavailableIsNeverAllowed) {
    const RateLimit limit{2, 60};
    const std::time_t now = std::time(nullptr);
    for (const std::string& place :
         {url("forms:wrong@"), url(""), "redis+unix://" + dir_ + "/none.sock",
          std::string("redis://forms:forms-secret@127.0.0.1:1/0")}) {
        const StateStore store(place, "site:", 500);
        EXPECT_EQ(count_form(store, limit, "192.0.2.1", now).kind, Kind::unavailable) << place;
        EXPECT_EQ(use_once(store, "sig-z", now + 600, now), FirstUse::unavailable) << place;
    }
    // The ACL user may not touch another prefix's keys.
    const std::string place = url();
    const StateStore outside(place, "elsewhere:", 500);
    EXPECT_EQ(count_form(outside, limit, "192.0.2.1", now).kind, Kind::unavailable);
}

TEST(RedisPlace, ReadsTheUrls) {
    const std::optional<RedisPlace> tcp = redis_place("redis://forms:p%40ss@redis.example:6380/2");
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->host, "redis.example");
    EXPECT_EQ(tcp->port, 6380);
    EXPECT_EQ(tcp->user, "forms");
    EXPECT_EQ(tcp->password, "p@ss");
    EXPECT_EQ(tcp->db, 2);
    const std::optional<RedisPlace> bare = redis_place("redis://[::1]");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "::1");
    EXPECT_EQ(bare->port, 6379);
    const std::optional<RedisPlace> unix_socket =
        redis_place("redis+unix://:secret@/run/redis/redis.sock?db=3");
    ASSERT_TRUE(unix_socket);
    EXPECT_EQ(unix_socket->path, "/run/redis/redis.sock");
    EXPECT_EQ(unix_socket->password, "secret");
    EXPECT_EQ(unix_socket->db, 3);
    for (const char* bad :
         {"redis://", "redis://host:0", "redis://host:99999", "redis://host/x", "redis://user@host",
          "redis+unix://relative.sock", "redis+unix:///s.sock?database=1", "redis://ho st"})
        EXPECT_FALSE(redis_place(bad)) << bad;
    EXPECT_EQ(state_shown("redis://forms:p%40ss@redis.example:6380/2"),
              "redis://forms:(not shown)@redis.example:6380/2");
    EXPECT_EQ(state_shown("/var/lib/vestrano"), "/var/lib/vestrano");
    EXPECT_NE(setting_problem("state", "redis://host:0"), "");
    EXPECT_EQ(setting_problem("state", "redis://host:6379/0"), "");
}

}  // namespace
