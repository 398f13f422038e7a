// The producer's half of the Matroska writer when its processes cannot be started.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/current_writer.h"
#include "capture/writer/avi.h"
#include "capture/writer/writer_status.h"
#include "capture/zmbv_mkv/zmbv_mkv.h"

namespace {

// While alive, every descriptor slot of the process is taken, so pipe() fails with EMFILE.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = dup(2);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

unsigned char* Copy(const std::vector<unsigned char>& v) {
  auto* p = static_cast<unsigned char*>(std::malloc(v.size()));
  std::memcpy(p, v.data(), v.size());
  return p;
}

// Without its pipes the writer reports the failure once and drops what it is
// given (freeing it), instead of encoding in the producer without a file.
TEST(MkvProducer, PipeFailureDropsFramesAndReports) {
  ResetCaptureStateForTesting();
  VIDEO_CMD = "MKV:/dev/null";
  INPUT_BPP = 16;
  testing::internal::CaptureStderr();
  // One writer with descriptors to spare first (whether it gets as far as
  // slackwell does not matter): the sanitizers check the object's type once
  // here, as that check itself needs a free descriptor.
  delete new ZMBV_MKV();
  testing::internal::GetCapturedStderr();
  ResetCaptureStateForTesting();
  VIDEO_CMD = "MKV:/dev/null";
  testing::internal::CaptureStderr();
  AVI* w;
  {
    NoFreeDescriptors full;
    w = new ZMBV_MKV();
  }
  const std::vector<unsigned char> frame(4 * 2 * 2, 0x21), audio(441 * 4, 0x11);
  for (int i = 0; i < 3; ++i) {
    w->VideoPtr(4, 2, 419430400, Copy(frame));
    w->AudioPtr(44100, 16, 2, Copy(audio), 441);
  }
  delete w;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(WriterFailureStatus(), 1);
  EXPECT_NE(err.find("pipe: "), std::string::npos) << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << "nothing may be encoded here:\n" << err;
  EXPECT_EQ(err.find("Begins"), std::string::npos) << err;
  ResetCaptureStateForTesting();
}

}  // namespace
