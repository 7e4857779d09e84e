// The file test: whether a path can be opened for reading.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fds.h"
#include "kez_test.h"

namespace {

class DoesFileExist : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kez-helpers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const std::string &f : files) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string make_file(const char *name, mode_t mode) {
        std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            std::fputs("x", f);
            std::fclose(f);
        }
        chmod(path.c_str(), mode);
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(DoesFileExist, MissingAndReadableLeaveNoDescriptorOpen) {
    const std::string readable = make_file("readable", 0644);
    const int before = kez::test::open_fds();
    ASSERT_GT(before, 0u);
    EXPECT_EQ(does_file_exist((dir + "/missing").c_str()), 0);
    EXPECT_EQ(does_file_exist((dir + "/missing/below").c_str()), 0);
    EXPECT_EQ(does_file_exist(""), 0);
    EXPECT_EQ(does_file_exist(nullptr), 0);
    EXPECT_EQ(does_file_exist(readable.c_str()), 1);
    EXPECT_EQ(does_file_exist(readable.c_str()), 1);
    EXPECT_EQ(kez::test::open_fds(), before);
}

// A FIFO can be opened for reading whether or not a writer has it open: the
// test answers at once, without waiting for a writer, and leaves no reader.
TEST_F(DoesFileExist, FifoWithoutAWriterAnswersAtOnce) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    files.push_back(fifo);
    std::atomic<bool> done{false}, rescued{false};
    // Frees a test that waits for a writer, after about 30 seconds.
    std::thread rescue([&] {
        for (int i = 0; i < 3000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (!done) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                rescued = true;
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const int before = kez::test::open_fds();
    const int32_t result = does_file_exist(fifo.c_str());
    done = true;
    rescue.join();
    EXPECT_FALSE(rescued) << "waited for a writer";
    EXPECT_EQ(1, result);
    EXPECT_EQ(kez::test::open_fds(), before);
    errno = 0;
    EXPECT_EQ(-1, open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) << "a reader was left open";
    EXPECT_EQ(ENXIO, errno);
}

// While it lives, this thread works without the capabilities that let root
// (also the root of the test's user namespace) read any file, so that a file
// without read permission is unreadable to it as to any other user.
class WithoutReadOverride {
public:
    WithoutReadOverride() {
        ok_ = syscall(SYS_capget, &head_, saved_) == 0;
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            dropped[cap / 32].effective &= ~(1u << (cap % 32));
        ok_ = ok_ && syscall(SYS_capset, &head_, dropped) == 0;
    }
    ~WithoutReadOverride() {
        if (ok_) syscall(SYS_capset, &head_, saved_);
    }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool ok_ = false;
};

TEST_F(DoesFileExist, UnreadableFileIsZero) {
    const std::string unreadable = make_file("unreadable", 0);
    WithoutReadOverride unprivileged;
    ASSERT_TRUE(unprivileged.ok()) << std::strerror(errno);
    const int fd = open(unreadable.c_str(), O_RDONLY);
    ASSERT_LT(fd, 0) << "the file is still readable: nothing would be tested";
    const int before = kez::test::open_fds();
    EXPECT_EQ(does_file_exist(unreadable.c_str()), 0);
    EXPECT_EQ(kez::test::open_fds(), before);
}

}  // namespace
