// The owning descriptor and the complete write.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/fd.h"

namespace vellora {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, TheLastOwnerClosesItOnce) {
  const int raw = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    { UniqueFd gone(std::move(first)); }  // an empty owner closes nothing
    EXPECT_TRUE(is_open(raw));
    EXPECT_TRUE(write_all(second.get(), "x"));
  }
  EXPECT_FALSE(is_open(raw));

  // A failed open handed to reset can still be described afterwards.
  UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  held.reset(::open("/no/such/file", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(held);

  // Closing twice: the second close has nothing to close and is no error.
  UniqueFd once(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(once.close());
  EXPECT_TRUE(once.close());
}

TEST(WriteAllTest, DeliversEverythingOrTheSystemsReason) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  EXPECT_TRUE(write_all(write_end.get(), "hello"));
  EXPECT_TRUE(write_all(write_end.get(), ""));
  ASSERT_TRUE(write_end.close());
  char buffer[16];
  EXPECT_EQ(::read(read_end.get(), buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto written = write_all(full.get(), "data");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), os_error_text(ENOSPC));

  auto closed_fd = write_all(-1, "data");
  ASSERT_FALSE(closed_fd);
  EXPECT_EQ(closed_fd.error().message(), os_error_text(EBADF));
}

}  // namespace
}  // namespace vellora
