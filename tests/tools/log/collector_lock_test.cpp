// The collector's lock as the tool's other commands see it: who holds it,
// and removing the log queue only while no collector reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kez_test.h"
#include "log_queue.h"
#include "queue.h"

namespace {

using kez::tool::CollectorLock;
using kez::tool::kCollectorLockPath;
using kez::tool::kLogQueueName;

bool queue_exists() {
    mqd_t q = mq_open(kLogQueueName, O_RDONLY);
    if (q == static_cast<mqd_t>(-1)) return false;
    mq_close(q);
    return true;
}

class CollectorLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        unlink(kCollectorLockPath);
        mq_unlink(kLogQueueName);
    }
    void TearDown() override {
        unlink(kCollectorLockPath);
        mq_unlink(kLogQueueName);
    }
    // A queue of two small messages, as the collector would have created it.
    static void make_queue() {
        mqd_t q = kez::test::make_log_queue(2, O_RDONLY, 16);
        ASSERT_NE(q, static_cast<mqd_t>(-1)) << std::strerror(errno);
        mq_close(q);
    }
};

TEST_F(CollectorLockTest, NoCollectorWithoutALockFileOrWhileNoneHoldsIt) {
    EXPECT_EQ(kez::tool::running_collector(), -1);
    make_queue();
    EXPECT_TRUE(kez::tool::unlink_unless_collected());
    EXPECT_FALSE(queue_exists());

    // A collector ran and ended: its file stays, unlocked.
    { CollectorLock gone = CollectorLock::take(); }
    EXPECT_EQ(kez::tool::running_collector(), -1);
    make_queue();
    EXPECT_TRUE(kez::tool::unlink_unless_collected());
    EXPECT_FALSE(queue_exists());
}

TEST_F(CollectorLockTest, ARunningCollectorIsNamedAndKeepsItsQueue) {
    CollectorLock lock = CollectorLock::take();
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(kez::tool::running_collector(), getpid());
    make_queue();
    EXPECT_FALSE(kez::tool::unlink_unless_collected());
    EXPECT_TRUE(queue_exists());
    // The look left the lock as it was.
    EXPECT_EQ(kez::tool::running_collector(), getpid());
}

TEST_F(CollectorLockTest, ALockFileThatCannotBeLookedAtCountsAsHeld) {
    // A link in place of the file is not followed.
    ASSERT_EQ(symlink("/tmp/kez-not-the-lock", kCollectorLockPath), 0) << std::strerror(errno);
    make_queue();
    EXPECT_FALSE(kez::tool::unlink_unless_collected());
    EXPECT_TRUE(queue_exists());
}

}  // namespace
