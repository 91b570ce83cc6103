#include "tray/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace corvane::tray {

namespace {

// The length of mkstemp's random part.
constexpr size_t TEMPORARY_SUFFIX_LENGTH = 6;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_file(const std::filesystem::path& path, size_t max_size) {
  // Non-blocking, so that opening a FIFO without a writer returns at once instead of waiting
  // for one; the type check below then turns it away.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  if (!S_ISREG(info.st_mode))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), path.string() + " is no regular file");
  // The size is not trusted (files under /proc report 0, a file may grow while it is read): the
  // read itself stops one byte past the bound.
  std::string content;
  char chunk[4096];
  for (;;) {
    const size_t room = max_size + 1 - content.size();
    ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
    if (content.size() > max_size)
      throw std::system_error(std::make_error_code(std::errc::file_too_large),
                              path.string() + " is larger than " + std::to_string(max_size) + " bytes");
  }
  return content;
}

std::optional<std::string> try_read_file(const std::filesystem::path& path, size_t max_size) {
  try {
    return read_file(path, max_size);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void write_file_atomically(const std::filesystem::path& file, std::string_view text) {
  std::string temporary = file.string() + "." + std::string(TEMPORARY_SUFFIX_LENGTH, 'X');
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  auto fail = [&](const char* what) {
    int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throw std::system_error(saved, std::generic_category(), std::string(what) + " " + file.string());
  };
  // mkstemp asks for 0600, but the umask may take bits away from that.
  if (::fchmod(fd, 0600) != 0) fail("cannot write");
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write");
    written += static_cast<size_t>(n);
  }
  // On disk before it takes the old file's place, so a crash leaves one whole file or the other.
  if (::fsync(fd) != 0) fail("cannot write");
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(saved, std::generic_category(), "cannot write " + file.string());
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(saved, std::generic_category(), "cannot replace " + file.string());
  }
}

bool is_temporary_of(std::string_view name, std::string_view file_name) {
  if (name.size() != file_name.size() + 1 + TEMPORARY_SUFFIX_LENGTH || !name.starts_with(file_name) ||
      name[file_name.size()] != '.')
    return false;
  const std::string_view suffix = name.substr(file_name.size() + 1);
  // Six lower-case letters make a word a person chose ("config.json.backup"), which must never
  // be taken for ours; mkstemp draws such a name about once in 190 times, and then it stays.
  return std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::isalnum(c) != 0; }) &&
         !std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::islower(c) != 0; });
}

void remove_stale_temporaries(const std::filesystem::path& dir, std::initializer_list<std::string_view> file_names) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error) || it->is_symlink(kind_error)) continue;
    if (std::any_of(file_names.begin(), file_names.end(),
                    [&](std::string_view file_name) { return is_temporary_of(name, file_name); })) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

bool touch_private_file(const std::filesystem::path& file) {
  Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return errno == EEXIST;
  // The umask may have taken bits away from 0600.
  return ::fchmod(fd.get(), 0600) == 0;
}

}  // namespace corvane::tray
