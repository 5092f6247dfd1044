#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kesu::base {
namespace {

TEST(Fd, PipeEndsStayClearOfClosedStandardStreams) {
  // A process started with standard input closed gets 0 back from pipe2.
  UniqueFd saved(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved.ok());
  ::close(0);
  auto pipe = make_pipe();
  ASSERT_EQ(::dup2(saved.get(), 0), 0);
  ASSERT_TRUE(pipe);
  for (const UniqueFd* end : {&pipe->read, &pipe->write}) {
    EXPECT_GT(end->get(), 2);
    EXPECT_EQ(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  ASSERT_EQ(write_all(pipe->write.get(), "ok"), (std::expected<void, int>{}));
  char buffer[2];
  EXPECT_EQ(::read(pipe->read.get(), buffer, 2), 2);
}

}  // namespace
}  // namespace kesu::base
