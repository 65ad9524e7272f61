// The library's one whole-file reader, and the model runtime's file builder
// over it: what is not a regular file is refused at once, naming the file
// and what it is; sizes are checked before any allocation; allocation
// failures come back as statuses.
#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/ns_data.h"
#include "tests/platform/temp_dir.h"
#include "tflite/model.h"

namespace {

using ::testing::HasSubstr;

// Runs `call` on a thread of its own and gives its status, or nothing when
// it has not returned within `limit`: a read that blocks fails its test
// instead of hanging the suite (the thread is then left behind).
std::optional<absl::Status> WithinTimeLimit(std::function<absl::Status()> call,
                                            std::chrono::seconds limit) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<absl::Status> status;
  };
  auto state = std::make_shared<State>();
  std::thread([state, call = std::move(call)] {
    absl::Status status = call();
    std::lock_guard<std::mutex> lock(state->mu);
    state->status = std::move(status);
    state->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait_for(lock, limit, [&] { return state->status.has_value(); });
  if (!state->status.has_value()) return std::nullopt;
  // A status of its own, built under the lock: a copy would share its
  // message with the thread's, whose last release may come after this
  // returns, through a reference count the race detector cannot see.
  absl::Status own(state->status->code(),
                   std::string(state->status->message()));
  state->status->ForEachPayload(
      [&own](absl::string_view type_url, const absl::Cord& payload) {
        own.SetPayload(type_url, absl::Cord(std::string(payload)));
      });
  return own;
}

// A Unix socket bound at `path`; closed when the object goes.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                    sizeof(address)) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = dir_.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Sparse: larger than both the reader's default limit and a model's.
    huge_ = dir_.WriteFile("huge.tflite", "");
    ASSERT_EQ(::truncate(huge_.c_str(), off_t{1} << 31), 0);
    socket_path_ = dir_.path() + "/socket";
    socket_ = std::make_unique<BoundSocket>(socket_path_);
  }

  struct Case {
    std::string path;
    absl::StatusCode code;
    std::string says;  // right after "<what> '<path>'"
    int error_number;
  };
  std::vector<Case> HostileCases() const {
    std::vector<Case> cases = {
        {fifo_, absl::StatusCode::kInvalidArgument,
         " is a FIFO, not a regular file", EINVAL},
        {dir_.path(), absl::StatusCode::kInvalidArgument,
         " is a directory, not a regular file", EISDIR},
        {"/dev/zero", absl::StatusCode::kInvalidArgument,
         " is a character device, not a regular file", EINVAL},
        {huge_, absl::StatusCode::kResourceExhausted,
         " is too large: 2147483648 bytes, more than the ", EFBIG},
        {dir_.path() + "/missing", absl::StatusCode::kNotFound,
         ": No such file or directory", ENOENT},
    };
    if (socket_->bound()) {
      cases.push_back({socket_path_, absl::StatusCode::kInvalidArgument,
                       " is a socket, not a regular file", EINVAL});
    }
    return cases;
  }

  // Lets a read that blocked on the FIFO go (after a failure).
  void ReleaseFifo() const {
    const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }

  TempDir dir_;
  std::string fifo_;
  std::string huge_;
  std::string socket_path_;
  std::unique_ptr<BoundSocket> socket_;
};

TEST_F(FileReaderTest, ReadsRegularFilesWholeAndProcFilesToo) {
  std::string contents;
  for (int i = 0; i < 300000; ++i) contents.push_back(static_cast<char>(i));
  const std::string path = dir_.WriteFile("blob.bin", contents);
  absl::StatusOr<std::string> read = velmora::ReadRegularFile(path);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, contents);
  absl::StatusOr<std::string> empty =
      velmora::ReadRegularFile(dir_.WriteFile("empty", ""));
  ASSERT_TRUE(empty.ok()) << empty.status();
  EXPECT_EQ(*empty, "");
  // /proc reports a size of 0 for files that have contents.
  absl::StatusOr<std::string> status =
      velmora::ReadRegularFile("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_THAT(*status, HasSubstr("Pid:"));
}

TEST_F(FileReaderTest, RefusesAtOnceWhatIsNotARegularFile) {
  for (const Case& c : HostileCases()) {
    SCOPED_TRACE(c.path);
    std::optional<absl::Status> status = WithinTimeLimit(
        [path = c.path] {
          velmora::ReadFileOptions options;
          options.what = "model file";
          return velmora::ReadRegularFile(path, options).status();
        },
        std::chrono::seconds(20));
    if (!status.has_value()) {
      ReleaseFifo();
      ADD_FAILURE() << "the read did not return";
      continue;
    }
    EXPECT_EQ(status->code(), c.code) << *status;
    EXPECT_THAT(status->message(),
                HasSubstr("model file '" + c.path + "'" + c.says));
    EXPECT_EQ(velmora::ReadFileErrorNumber(*status), c.error_number);
  }
}

// NSData and the model runtime's file builder read through the same
// reader, with its messages.
TEST_F(FileReaderTest, EveryCallerGetsTheSameRefusal) {
  for (const Case& c : HostileCases()) {
    SCOPED_TRACE(c.path);
    std::optional<absl::Status> model = WithinTimeLimit(
        [path = c.path] {
          return tflite::FlatBufferModel::VerifyAndBuildFromFile(path).status();
        },
        std::chrono::seconds(20));
    std::optional<absl::Status> data = WithinTimeLimit(
        [path = c.path] {
          std::shared_ptr<NSError> error;
          std::shared_ptr<NSData> bytes = NSData::dataWithContentsOfURL(
              NSURL::fileURLWithPath(path), 0, &error);
          if (bytes != nullptr || error == nullptr) return absl::OkStatus();
          return absl::InternalError(
              absl::StrCat(error->code(), " ", error->localizedDescription()));
        },
        std::chrono::seconds(20));
    if (!model.has_value() || !data.has_value()) {
      ReleaseFifo();
      ADD_FAILURE() << "a read did not return";
      continue;
    }
    EXPECT_EQ(model->code(), c.code) << *model;
    EXPECT_THAT(model->message(),
                HasSubstr("model file '" + c.path + "'" + c.says));
    EXPECT_THAT(data->message(), HasSubstr(absl::StrCat(c.error_number, " ")));
    EXPECT_THAT(data->message(), HasSubstr("file '" + c.path + "'" + c.says));
  }
}

TEST_F(FileReaderTest, SizeIsCheckedBeforeAllocating) {
  const std::string path = dir_.WriteFile("small", std::string(100, 'x'));
  velmora::ReadFileOptions options;
  options.max_bytes = 99;
  int allocations = 0;
  std::size_t size = 0;
  absl::Status status = velmora::ReadRegularFileInto(
      path, options,
      [&](std::size_t bytes) -> char* {
        ++allocations;
        return new char[bytes];
      },
      &size);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted) << status;
  EXPECT_THAT(status.message(), HasSubstr("100 bytes, more than the 99"));
  EXPECT_EQ(allocations, 0);

  // The hook sees the size first and may refuse it; its status comes back.
  options.max_bytes = 100;
  options.before_allocating = [](std::size_t bytes) {
    return bytes == 100 ? absl::ResourceExhaustedError("over budget")
                        : absl::InternalError("wrong size");
  };
  EXPECT_EQ(velmora::ReadRegularFile(path, options).status(),
            absl::ResourceExhaustedError("over budget"));
}

TEST_F(FileReaderTest, FailedAllocationIsAStatusNamingTheBytes) {
  const std::string path = dir_.WriteFile("model", std::string(4096, 'x'));
  velmora::ReadFileOptions options;
  options.what = "model file";
  std::size_t size = 0;
  absl::Status status = velmora::ReadRegularFileInto(
      path, options, [](std::size_t) -> char* { throw std::bad_alloc(); },
      &size);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(status.message(),
              HasSubstr("cannot allocate 4096 bytes to read model file '" +
                        path + "'"));
  EXPECT_EQ(velmora::ReadFileErrorNumber(status), ENOMEM);
}

}  // namespace
