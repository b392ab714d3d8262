#include "host/property_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "platform/base/file_system.h"
#include "platform/base/variant.h"

namespace host {
namespace {

// Keys are short names; the slack lets a line with an overlong value still be reported
// under its key.
constexpr size_t kMaxKeyBytes = 256;
constexpr size_t kMaxLineBytes = kMaxKeyBytes + 1 + kMaxPropertyValueBytes + 1;  // "=", CR

bool IsLong(const std::string& text) {
  int32_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') return false;
  const auto [stop, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() && stop == end;
}

const PropertyKey* FindKey(const std::vector<PropertyKey>& keys, const std::string& key) {
  for (const PropertyKey& k : keys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TooLong(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos || eq > kMaxKeyBytes) {
    return "line longer than " + std::to_string(kMaxLineBytes) + " bytes";
  }
  return "the value of " + line.substr(0, eq) + " is longer than " +
         std::to_string(kMaxPropertyValueBytes) + " bytes";
}

// Takes the lines of one file in turn and collects the values, or the first reason to
// refuse the file.
class LineReader {
 public:
  LineReader(const std::string& path, const std::vector<PropertyKey>& keys)
      : path_(path), keys_(keys) {}

  // Takes the next part of the file. False once the file is refused.
  bool Feed(const char* data, size_t size) {
    const char* end = data + size;
    while (data < end) {
      const char* lf = static_cast<const char*>(std::memchr(data, '\n', end - data));
      const size_t part = (lf != nullptr ? lf : end) - data;
      if (line_.size() + part > kMaxLineBytes) {
        line_.append(data, kMaxLineBytes - line_.size());
        return Refuse(number_ + 1, TooLong(line_));
      }
      line_.append(data, part);
      if (lf == nullptr) break;
      if (!TakeLine()) return false;
      data = lf + 1;
    }
    return true;
  }
  // The end of the file: a last line without its LF counts as a line.
  bool Finish() { return line_.empty() || TakeLine(); }

  platform::PropertyBag& values() { return values_; }
  const std::string& error() const { return error_; }

 private:
  bool TakeLine() {
    ++number_;
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') return true;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return Refuse(number_, "malformed line, expected Key=Value: \"" + line + "\"");
    }
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    const PropertyKey* k = FindKey(keys_, key);
    if (k == nullptr) return Refuse(number_, "unknown key \"" + key + "\"");
    if (!seen_.insert(key).second) return Refuse(number_, "key \"" + key + "\" given twice");
    if (value.size() > kMaxPropertyValueBytes) return Refuse(number_, TooLong(line));
    if (k->numeric && !IsLong(value)) {
      return Refuse(number_, key +
                                 " needs a whole number between -2147483648 and 2147483647, "
                                 "not \"" +
                                 value + "\"");
    }
    values_.Set(key, std::move(value));
    return true;
  }

  bool Refuse(int number, const std::string& reason) {
    error_ = path_ + ":" + std::to_string(number) + ": " + reason;
    return false;
  }

  const std::string& path_;
  const std::vector<PropertyKey>& keys_;
  std::string line_;  // the line read so far, without its LF
  int number_ = 0;    // lines taken
  std::set<std::string> seen_;
  platform::PropertyBag values_;
  std::string error_;
};

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

ReadResult ReadPropertyFile(const std::string& path, const std::vector<PropertyKey>& keys,
                            platform::PropertyBag* bag, std::string* error) {
  // Non-blocking, so that a FIFO put in the file's place cannot stall the start.
  platform::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return ReadResult::kMissing;
    *error = SystemError(path);
    return ReadResult::kRefused;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *error = SystemError(path);
    return ReadResult::kRefused;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return ReadResult::kRefused;
  }
  LineReader reader(path, keys);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = SystemError(path);
      return ReadResult::kRefused;
    }
    if (n == 0) break;
    if (!reader.Feed(buf, static_cast<size_t>(n))) {
      *error = reader.error();
      return ReadResult::kRefused;
    }
  }
  if (!reader.Finish()) {
    *error = reader.error();
    return ReadResult::kRefused;
  }
  *bag = std::move(reader.values());
  return ReadResult::kLoaded;
}

std::optional<std::string> PropertyValueProblem(const std::string& value) {
  if (value.find('\n') != std::string::npos) return "contains a line break";
  if (value.find('\r') != std::string::npos) return "contains a carriage return (CR)";
  if (value.find('\0') != std::string::npos) return "contains a NUL byte";
  if (value.size() > kMaxPropertyValueBytes) {
    return "is longer than " + std::to_string(kMaxPropertyValueBytes) + " bytes";
  }
  return std::nullopt;
}

std::string PropertyFileTarget(const std::string& path) {
  std::string current = path;
  // As many links as the kernel follows (MAXSYMLINKS); a longer chain is a loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return current;
    link.resize(static_cast<size_t>(n));
    current = link[0] == '/' ? link : platform::JoinPath(platform::FolderOf(current), link);
  }
  return current;
}

bool WritePropertyFile(const std::string& path, const std::vector<PropertyKey>& keys,
                       const platform::PropertyBag& bag, std::string* error) {
  std::string text;
  for (const PropertyKey& k : keys) {
    auto it = bag.values().find(k.key);
    if (it == bag.values().end()) continue;
    if (const auto problem = PropertyValueProblem(it->second)) {
      *error = "save " + path + ": the value of " + k.key + " " + *problem;
      return false;
    }
    text += k.key + "=" + it->second + "\n";
  }

  const std::string target = PropertyFileTarget(path);
  std::string temp = target + ".XXXXXX";
  platform::ScopedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    *error = "save " + path + ": " + SystemError("create " + temp);
    return false;
  }
  const auto fail = [&](const std::string& what) {
    *error = "save " + path + ": " + SystemError(what);
    ::unlink(temp.c_str());
    return false;
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // Root rewriting the service user's file must leave it the service user's. Others may
    // set only what they own, and keep what they can.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      [[maybe_unused]] const int kept = ::fchown(fd.get(), st.st_uid, st.st_gid);
    }
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("set the mode of " + temp);
  }
  if (!WriteAll(fd.get(), text)) return fail("write " + temp);
  if (::fsync(fd.get()) != 0) return fail("fsync " + temp);
  fd.Reset();
  try {
    platform::ReplaceFile(temp, target);
  } catch (const platform::RunTimeError& e) {
    *error = "save " + path + ": " + e.description();
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool PropertyFileLock::Acquire(const std::string& path, std::string* error) {
  const std::string target = PropertyFileTarget(path);
  const std::string lock_path = target + ".lock";
  // O_NOFOLLOW: a link planted under the lock's name must not make root create or open a
  // file elsewhere. Read access is all that flock needs.
  platform::ScopedFd fd(::open(lock_path.c_str(),
                               O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                               0644));
  std::string held = lock_path;
  if (!fd.valid() && (errno == EACCES || errno == EROFS)) {
    // A folder this user cannot write to: no save can replace the set's file either, so
    // the file itself can carry the lock.
    fd = platform::ScopedFd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    held = target;
  }
  if (!fd.valid()) {
    *error = path + ": " + SystemError("open its lock file " + held);
    return false;
  }
  if (::geteuid() == 0 && held == lock_path) {
    // A lock file made by root would keep the service user from starting next time.
    struct stat owner {};
    if (::stat(target.c_str(), &owner) == 0 ||
        ::stat(platform::FolderOf(target).c_str(), &owner) == 0) {
      [[maybe_unused]] const int kept = ::fchown(fd.get(), owner.st_uid, owner.st_gid);
    }
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      *error = path +
               " is in use: another wchost, or another control of this one, holds its "
               "lock " +
               held;
    } else {
      *error = path + ": " + SystemError("lock " + held);
    }
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

}  // namespace host
