/*
 * Reads and replaces whole files through plain descriptors, retrying interrupted reads and writes.
 * Failures become std::system_error with the path in the message, except in the variant that
 * returns nothing instead.
 */
#include "tray/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace corvane::tray {

std::string read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string content;
  char chunk[4096];
  // Reads until end of file without asking for the size, which /proc files report as 0.
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void write_file_atomically(const std::filesystem::path& file, std::string_view text) {
  // Made beside the target because rename cannot cross file systems.
  std::string temporary = file.string() + ".XXXXXX";
  // mkstemp creates the file with mode 0600.
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  // Always throws, so no caller goes on after it.
  auto fail = [&](const char* what) {
    int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throw std::system_error(saved, std::generic_category(), std::string(what) + " " + file.string());
  };
  size_t written = 0;
  while (written < text.size()) {
    // A write may take fewer bytes than offered; the next round continues after them.
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write");
    written += static_cast<size_t>(n);
  }
  // On disk before it takes the old file's place, so a crash leaves one whole file or the other.
  if (::fsync(fd) != 0) fail("cannot write");
  // `fail` is not used here, as it would close the descriptor a second time.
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

}  // namespace corvane::tray
