#include "host/property_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <sstream>

#include "host/unique_fd.h"
#include "platform/base/file_system.h"
#include "platform/base/variant.h"

namespace host {
namespace {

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

}  // namespace

ReadResult ReadPropertyFile(const std::string& path, const std::vector<PropertyKey>& keys,
                            platform::PropertyBag* bag, std::string* error) {
  std::string content;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) return ReadResult::kMissing;
      *error = path + ": " + std::strerror(errno);
      return ReadResult::kRefused;
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = path + ": " + std::strerror(errno);
        return ReadResult::kRefused;
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
  }
  std::istringstream in(content);
  platform::PropertyBag read;
  std::set<std::string> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = where + "malformed line, expected Key=Value: \"" + line + "\"";
      return ReadResult::kRefused;
    }
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    const PropertyKey* k = FindKey(keys, key);
    if (k == nullptr) {
      *error = where + "unknown key \"" + key + "\"";
      return ReadResult::kRefused;
    }
    if (!seen.insert(key).second) {
      *error = where + "key \"" + key + "\" given twice";
      return ReadResult::kRefused;
    }
    if (k->numeric && !IsLong(value)) {
      *error = where + key + " needs a whole number between -2147483648 and 2147483647, not \"" +
               value + "\"";
      return ReadResult::kRefused;
    }
    read.Set(key, value);
  }
  *bag = std::move(read);
  return ReadResult::kLoaded;
}

bool WritePropertyFile(const std::string& path, const std::vector<PropertyKey>& keys,
                       const platform::PropertyBag& bag, std::string* error) {
  std::string text;
  for (const PropertyKey& k : keys) {
    auto it = bag.values().find(k.key);
    if (it == bag.values().end()) continue;
    if (it->second.find_first_of("\r\n") != std::string::npos) {
      *error = "save " + path + ": the value of " + k.key + " contains a line break";
      return false;
    }
    text += k.key + "=" + it->second + "\n";
  }

  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.valid()) {
    *error = "save " + path + ": create " + temp + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) ::fchmod(fd.get(), st.st_mode & 07777);
  if (!WriteAll(fd.get(), text)) {
    *error = "save " + path + ": write " + temp + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  fd.Reset();
  try {
    platform::ReplaceFile(temp, path);
  } catch (const platform::RunTimeError& e) {
    *error = "save " + path + ": " + e.description();
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace host
