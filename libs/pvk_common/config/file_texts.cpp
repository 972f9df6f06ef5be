#include "libs/pvk_common/config/file_texts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "libs/pvk_common/base/secret.h"

namespace pvk_common::config {

namespace {

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

FileKey FileKey::of(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_ctim, st.st_mtim};
}

bool operator==(const FileKey& a, const FileKey& b) {
  if (a.exists != b.exists) return false;
  return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.size == b.size && same(a.ctime, b.ctime) &&
                       same(a.mtime, b.mtime));
}

std::optional<FileKey> file_key_at(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileKey::of(st);
  if (errno == ENOENT) return FileKey{};
  return std::nullopt;
}

namespace {

struct Kept {
  FileKey status;
  std::string text;
};

}  // namespace

struct FileTextScope::Texts {
  std::map<std::filesystem::path, Kept> files;
  ~Texts() {
    for (auto& [path, kept] : files) wipe(kept.text);
  }
  void keep(const std::filesystem::path& path, const FileKey& status, std::string_view text) {
    Kept& k = files[path];
    wipe(k.text);
    k.status = status;
    k.text.assign(text);
  }
  void forget(const std::filesystem::path& path) {
    auto it = files.find(path);
    if (it == files.end()) return;
    wipe(it->second.text);
    files.erase(it);
  }
};

namespace {
thread_local FileTextScope::Texts* open_scope = nullptr;
}  // namespace

FileTextScope::FileTextScope() {
  if (open_scope) return;
  texts_ = std::make_unique<Texts>();
  open_scope = texts_.get();
}

FileTextScope::~FileTextScope() {
  if (texts_) open_scope = nullptr;
}

ConfigText read_config_text(const std::filesystem::path& path, std::optional<FileKey>* key) {
  ConfigText out;
  if (key) key->reset();
  FileTextScope::Texts* scope = open_scope;
  struct stat st;
  if (scope) {
    auto it = scope->files.find(path);
    if (it != scope->files.end()) {
      if (auto now = file_key_at(path); now && *now == it->second.status) {
        out.stage = ConfigText::Stage::Read;
        out.text = it->second.text;
        return out;
      }
      scope->forget(path);
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    out.stage = out.err == ENOENT ? ConfigText::Stage::Missing : ConfigText::Stage::OpenFailed;
    if (key && out.stage == ConfigText::Stage::Missing) key->emplace();
    return out;
  }
  // The status is taken before the bytes: a change made while they are read
  // moves the times past the kept ones.
  const bool known = (scope || key) && ::fstat(fd, &st) == 0;
  // Read straight into the text, sized for the whole file and one byte more when
  // its size is known, so that a file read whole ends with the next read.
  size_t len = 0;
  out.text.resize(known && st.st_size >= 0 ? static_cast<size_t>(st.st_size) + 1 : 8192);
  for (;;) {
    if (len == out.text.size()) out.text.resize(out.text.size() * 2);
    ssize_t n = ::read(fd, out.text.data() + len, out.text.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      ::close(fd);
      wipe(out.text);
      out.stage = ConfigText::Stage::ReadFailed;
      return out;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.text.resize(len);
  // With `key`, the status once more after the bytes: a change that lands
  // during the read shows here even when it came too late for the first one.
  struct stat after;
  if (known && key && ::fstat(fd, &after) == 0 && FileKey::of(after) == FileKey::of(st)) *key = FileKey::of(st);
  ::close(fd);
  out.stage = ConfigText::Stage::Read;
  if (known && scope) scope->keep(path, FileKey::of(st), out.text);
  return out;
}

void note_config_written(const std::filesystem::path& path, const struct stat& written, std::string_view text) {
  FileTextScope::Texts* scope = open_scope;
  if (!scope) return;
  struct stat now;
  // The rename keeps the file's device, inode and modification time; a write in
  // place after the status was taken would have moved the last.
  if (::stat(path.c_str(), &now) == 0 && now.st_dev == written.st_dev && now.st_ino == written.st_ino &&
      now.st_size == static_cast<off_t>(text.size()) && same(now.st_mtim, written.st_mtim)) {
    scope->keep(path, FileKey::of(now), text);
  } else {
    scope->forget(path);
  }
}

}  // namespace pvk_common::config
