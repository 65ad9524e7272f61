/*
 * Reads a regular file whole into storage the caller supplies, or only checks it, and turns its
 * own failures into statuses that carry an errno value. OpenRegular comes first on both routes and
 * does the open, the type check and the size limit on one descriptor. ReadRegularFileInto then
 * fills a single allocation directly when the file reported a size, and otherwise gathers chunks
 * first, because the length is known only at the end. ReadRegularFile wraps it with a string as
 * storage, and ReadFileErrorNumber reads back the number that WithErrno attached.
 */
#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace velmora {
namespace {

// Key under which WithErrno stores the errno value as decimal text and ReadFileErrorNumber looks
// it up; both must use the same one.
constexpr char kErrnoPayload[] = "type.velmora/errno";

absl::Status WithErrno(absl::Status status, int error_number) {
  status.SetPayload(kErrnoPayload, absl::Cord(absl::StrCat(error_number)));
  return status;
}

std::string Named(const ReadFileOptions& options, const std::string& path) {
  return absl::StrCat(options.what, " '", path, "'");
}

// What a file of mode `mode` is, for a message; null for a regular file.
const char* KindOf(mode_t mode) {
  // NotRegular puts the result straight into its message, so its callers test S_ISREG first and
  // never reach this null.
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

absl::Status NotRegular(const ReadFileOptions& options, const std::string& path,
                        mode_t mode) {
  return WithErrno(
      absl::InvalidArgumentError(absl::StrCat(
          Named(options, path), " is ", KindOf(mode), ", not a regular file")),
      S_ISDIR(mode) ? EISDIR : EINVAL);
}

// The errno value comes in as a copy, so calls made while the message is built cannot change the
// code that is reported.
absl::Status SystemError(const ReadFileOptions& options,
                         const std::string& path, const char* doing,
                         int error_number) {
  const std::string message =
      absl::StrCat("cannot ", doing, " ", Named(options, path), ": ",
                   std::generic_category().message(error_number));
  absl::Status status;
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      status = absl::NotFoundError(message);
      break;
    case EACCES:
    case EPERM:
      status = absl::PermissionDeniedError(message);
      break;
    case ENOMEM:
      status = absl::ResourceExhaustedError(message);
      break;
    case EIO:
      status = absl::DataLossError(message);
      break;
    default:
      status = absl::UnknownError(message);
  }
  return WithErrno(std::move(status), error_number);
}

absl::Status TooLarge(const ReadFileOptions& options, const std::string& path,
                      std::uint64_t size) {
  return WithErrno(
      absl::ResourceExhaustedError(absl::StrCat(
          Named(options, path), " is too large: ", size,
          " bytes, more than the ", options.max_bytes, " allowed")),
      EFBIG);
}

absl::Status Changed(const ReadFileOptions& options, const std::string& path) {
  return WithErrno(absl::DataLossError(absl::StrCat(
                       Named(options, path), " changed while it was read")),
                   EIO);
}

// Owns one file descriptor and closes it on every return path; a negative value means there is
// nothing to close. Copying is deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads up to `count` bytes; the count read (short only at end of file), or
// the errno value as a negative number.
ssize_t ReadFully(int fd, char* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, out + done, count - done);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the call before any data came; the loop asks again for the same
      // remainder.
      if (errno == EINTR) continue;
      // Negating errno keeps errors apart from counts in one return value. Bytes already stored in
      // earlier rounds are not reported.
      return -errno;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

absl::Status AllocationFailed(const ReadFileOptions& options,
                              const std::string& path, std::size_t bytes) {
  return WithErrno(absl::ResourceExhaustedError(
                       absl::StrCat("out of memory: cannot allocate ", bytes,
                                    " bytes to read ", Named(options, path))),
                   ENOMEM);
}

// Calls `allocate`, turning an allocation failure into a status.
absl::StatusOr<char*> Allocate(
    const ReadFileOptions& options, const std::string& path, std::size_t bytes,
    const std::function<char*(std::size_t)>& allocate) {
  // The caller's hook runs before the allocation, and its error goes back as it is, without an
  // errno payload of its own from here.
  if (options.before_allocating) {
    absl::Status status = options.before_allocating(bytes);
    if (!status.ok()) return status;
  }
  try {
    char* out = allocate(bytes);
    // Null is a failure only when bytes were asked for; an empty file may get a null pointer.
    if (out == nullptr && bytes > 0) {
      return AllocationFailed(options, path, bytes);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return AllocationFailed(options, path, bytes);
  } catch (const std::length_error&) {
    return AllocationFailed(options, path, bytes);
  }
}

// Opens `path` into `fd` without waiting, checks that it is a regular file
// no longer than the limit, and leaves it in blocking mode: its size (0 when
// the file reports none).
absl::StatusOr<std::uint64_t> OpenRegular(const std::string& path,
                                          const ReadFileOptions& options,
                                          Descriptor* fd) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  fd->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd->get() < 0) {
    // Saved at once, since the stat below may overwrite errno.
    const int error_number = errno;
    // A socket cannot be opened at all (ENXIO): name what is there instead.
    struct stat info;
    // A directory without read permission, for example, fails to open with EACCES but is reported
    // as a directory. ENOENT skips the lookup and keeps its NotFound status.
    if (error_number != ENOENT && ::stat(path.c_str(), &info) == 0 &&
        !S_ISREG(info.st_mode)) {
      return NotRegular(options, path, info.st_mode);
    }
    return SystemError(options, path, "open", error_number);
  }
  struct stat info;
  if (::fstat(fd->get(), &info) != 0) {
    return SystemError(options, path, "inspect", errno);
  }
  if (!S_ISREG(info.st_mode)) return NotRegular(options, path, info.st_mode);
  // Reads the current flags first so that only O_NONBLOCK is cleared and the others stay set.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return SystemError(options, path, "configure", errno);
  }
  // A negative size becomes 0 too; cast directly to unsigned it would turn into a huge number and
  // fail the limit.
  const std::uint64_t reported =
      info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  // A file of exactly max_bytes is accepted.
  if (reported > options.max_bytes) return TooLarge(options, path, reported);
  return reported;
}

}  // namespace

absl::Status CheckRegularFile(const std::string& path,
                              const ReadFileOptions& options) {
  Descriptor fd(-1);
  return OpenRegular(path, options, &fd).status();
}

absl::Status ReadRegularFileInto(
    const std::string& path, const ReadFileOptions& options,
    const std::function<char*(std::size_t)>& allocate, std::size_t* size) {
  *size = 0;
  Descriptor fd(-1);
  absl::StatusOr<std::uint64_t> opened = OpenRegular(path, options, &fd);
  if (!opened.ok()) return opened.status();
  const std::uint64_t reported = *opened;

  if (reported == 0) {
    // Sizes of 0 are not to be trusted (/proc): read in chunks, bounded.
    std::string chunks;
    char chunk[1 << 16];
    for (;;) {
      const ssize_t got = ReadFully(fd.get(), chunk, sizeof(chunk));
      if (got < 0) return SystemError(options, path, "read", -got);
      if (got == 0) break;
      // Checked before appending, so chunks never grows past the limit. With a limit of 100000,
      // the first 65536 bytes pass and a second full chunk is refused at 131072; the message gives
      // the bytes read so far, not the file's full length.
      if (chunks.size() + static_cast<std::size_t>(got) > options.max_bytes) {
        return TooLarge(options, path,
                        chunks.size() + static_cast<std::size_t>(got));
      }
      try {
        chunks.append(chunk, static_cast<std::size_t>(got));
      } catch (const std::bad_alloc&) {
        return AllocationFailed(options, path,
                                chunks.size() + static_cast<std::size_t>(got));
      }
      // ReadFully comes back short only at end of file, so a short chunk is the last: 70000 bytes
      // arrive as 65536 and 4464. A file of exactly 65536 bytes takes one more round, which reads
      // 0 and stops above.
      if (static_cast<std::size_t>(got) < sizeof(chunk)) break;
    }
    absl::StatusOr<char*> out =
        Allocate(options, path, chunks.size(), allocate);
    if (!out.ok()) return out.status();
    // An empty file may have a null destination, which memcpy must not be given even for zero
    // bytes.
    if (!chunks.empty()) std::memcpy(*out, chunks.data(), chunks.size());
    *size = chunks.size();
    return absl::OkStatus();
  }

  const std::size_t length = static_cast<std::size_t>(reported);
  // From here a failure can leave part of the file in the caller's storage, while *size stays 0.
  absl::StatusOr<char*> out = Allocate(options, path, length, allocate);
  if (!out.ok()) return out.status();
  const ssize_t got = ReadFully(fd.get(), *out, length);
  if (got < 0) return SystemError(options, path, "read", -got);
  if (static_cast<std::size_t>(got) != length) return Changed(options, path);
  // A full read does not show whether the file grew, so one byte past the reported size is tried:
  // a file that reported 5000 bytes and now has 5001 yields a byte here and is refused. Shrinking
  // was caught by the count above.
  char extra;
  const ssize_t more = ReadFully(fd.get(), &extra, 1);
  if (more < 0) return SystemError(options, path, "read", -more);
  if (more > 0) return Changed(options, path);
  *size = length;
  return absl::OkStatus();
}

absl::StatusOr<std::string> ReadRegularFile(const std::string& path,
                                            const ReadFileOptions& options) {
  std::string contents;
  std::size_t size = 0;
  absl::Status status = ReadRegularFileInto(
      path, options,
      [&contents](std::size_t bytes) {
        // The string is not resized again, so the pointer stays valid while the file is read into
        // it. Exceptions from resize are caught in Allocate.
        contents.resize(bytes);
        return contents.data();
      },
      &size);
  if (!status.ok()) return status;
  return contents;
}

int ReadFileErrorNumber(const absl::Status& status) {
  if (status.ok()) return 0;
  auto payload = status.GetPayload(kErrnoPayload);
  int error_number = 0;
  // A status without the payload, such as one from the before_allocating hook, or with text that
  // is not a number, falls through to EIO.
  if (payload.has_value() &&
      absl::SimpleAtoi(std::string(*payload), &error_number)) {
    return error_number;
  }
  return EIO;
}

}  // namespace velmora
