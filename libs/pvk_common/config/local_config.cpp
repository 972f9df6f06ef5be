// The local configuration record: its file encoding, its store and the local
// option lookup and update.
#include "libs/pvk_common/config/local_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/toml_writer.h"
#include "libs/pvk_common/log/log.h"

namespace pvk_common::config {

namespace {

constexpr const char* kTarget = "pvk_common::config";
constexpr std::string_view kSuffix = "_local";

// StringMap has no fixed iteration order, so writing it directly could give equal records
// different file texts. Keys are unique, so the pair comparison is settled by the key and the
// value never decides.
std::vector<std::pair<std::string, std::string>> sorted(const StringMap& m) {
  std::vector<std::pair<std::string, std::string>> out(m.begin(), m.end());
  std::sort(out.begin(), out.end());
  return out;
}

// A table whose values are all strings; any other value empties the whole map.
StringMap string_map(const toml::node* n) {
  StringMap out;
  const auto* t = n ? n->as_table() : nullptr;
  if (!t) return out;
  for (const auto& [k, v] : *t) {
    // One entry of another type drops the entries already copied too: { a = '1', b = 2 } gives an
    // empty map, not a alone.
    const auto* s = v.as_string();
    if (!s) return {};
    out.emplace(std::string(k.str()), s->get());
  }
  return out;
}

std::string string_or_empty(const toml::node* n) {
  const auto* s = n ? n->as_string() : nullptr;
  return s ? s->get() : std::string();
}

// All or nothing: exactly four integers, each within int32_t, or four zeros. [1, 2, 3, 2147483648]
// is one above INT32_MAX at the last element, and returning {} there drops the 1, 2 and 3 already
// stored in out. The range check must come before the cast, which would otherwise change the value
// silently.
std::array<int32_t, 4> size_of(const toml::node* n) {
  std::array<int32_t, 4> out{};
  const auto* a = n ? n->as_array() : nullptr;
  if (!a || a->size() != 4) return {};
  for (size_t i = 0; i < 4; ++i) {
    const auto* v = (*a)[i].as_integer();
    if (!v || v->get() < INT32_MIN || v->get() > INT32_MAX) return {};
    out[i] = static_cast<int32_t>(v->get());
  }
  return out;
}

// A single element that is not a string empties the list, so ['f', 1] gives no entries rather than
// just f.
std::vector<std::string> string_list(const toml::node* n) {
  std::vector<std::string> out;
  const auto* a = n ? n->as_array() : nullptr;
  if (!a) return out;
  for (const auto& e : *a) {
    const auto* s = e.as_string();
    if (!s) return {};
    out.push_back(s->get());
  }
  return out;
}

// Missing is kept apart from Failed so that load() can stay silent when there is no file yet and
// log everything else.
enum class ReadOutcome { Parsed, Missing, Failed };

// Reads and parses the file; on failure `error` holds the configuration-file error.
ReadOutcome read_file(const std::filesystem::path& path, LocalConfig& out, std::optional<Error>& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing. Other open errors, such as a refused permission, are failures
    // to report.
    if (errno == ENOENT) return ReadOutcome::Missing;
    Error cause = Error::from_errno(errno);
    error = config_file_error(ConfigFileErrorKind::Load, &cause);
    return ReadOutcome::Failed;
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close(), which may overwrite it.
      Error cause = Error::from_errno(errno);
      ::close(fd);
      error = config_file_error(ConfigFileErrorKind::Read, &cause);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, not per read: a multi-byte character can straddle two 8192-byte
  // chunks, and each half alone would look invalid.
  if (!is_valid_utf8(text)) {
    Error cause("stream did not contain valid UTF-8", IoKind::InvalidData);
    error = config_file_error(ConfigFileErrorKind::Read, &cause);
    return ReadOutcome::Failed;
  }
  auto parsed = LocalConfig::from_toml(text);
  if (!parsed) {
    error = config_file_error(ConfigFileErrorKind::BadToml, &parsed.error());
    return ReadOutcome::Failed;
  }
  out = std::move(*parsed);
  return ReadOutcome::Parsed;
}

// mu guards value. Users hold the Cache through a shared_ptr, so the record and its lock outlive a
// reset_cache() that happens while they work.
struct Cache {
  std::shared_mutex mu;
  LocalConfig value;
};

std::mutex g_cache_mu;                // guards the pointer below, not the record
std::shared_ptr<Cache> g_cache;

// The in-memory record, loaded from the file on first use.
std::shared_ptr<Cache> init_local_config_cache() {
  // Held across the load, so threads that race on first use wait and then share one record instead
  // of each loading their own.
  std::lock_guard lock(g_cache_mu);
  if (!g_cache) {
    auto c = std::make_shared<Cache>();
    c->value = LocalConfig::load();
    g_cache = std::move(c);
  }
  return g_cache;
}

}  // namespace

// The plain fields must come before the first header, because in TOML a key written after
// [options] belongs to that table and from_toml would no longer find it at the root.
Result<std::string> LocalConfig::to_toml() const {
  toml_writer::Document doc;
  doc.text_line("remote_id", remote_id);
  doc.text_line("kb_layout_type", kb_layout_type);
  std::vector<std::string> sizes;
  for (int32_t v : size) sizes.push_back(std::to_string(v));
  doc.line("size", toml_writer::array(sizes));
  std::vector<std::string> favs;
  for (const auto& f : fav) favs.push_back(toml_writer::text(f));
  doc.line("fav", toml_writer::array(favs));
  doc.header({"options"});
  for (const auto& [k, v] : sorted(options)) doc.text_line(k, v);
  doc.header({"ui_flutter"});
  for (const auto& [k, v] : sorted(ui_flutter)) doc.text_line(k, v);
  std::string out = doc.take();
  // One check over the finished text covers every field, key and value, and keeps store() from
  // writing a file that read_file would refuse.
  if (!is_valid_utf8(out)) return Error("a text of the record is not valid UTF-8");
  return out;
}

Result<LocalConfig> LocalConfig::from_toml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The parser reports bad input by throwing; it is turned into an Error here so that callers
    // deal only with a Result.
    return Error(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                             e.source().begin.column));
  }
  LocalConfig c;
  // get() returns null for an absent key, and each helper maps null to the field's default just as
  // it does a wrong type.
  c.remote_id = string_or_empty(root.get("remote_id"));
  c.kb_layout_type = string_or_empty(root.get("kb_layout_type"));
  c.size = size_of(root.get("size"));
  c.fav = string_list(root.get("fav"));
  c.options = string_map(root.get("options"));
  c.ui_flutter = string_map(root.get("ui_flutter"));
  return c;
}

LocalConfig LocalConfig::load() {
  const std::filesystem::path path = Config::file_path(kSuffix);
  LocalConfig cfg;
  std::optional<Error> error;
  if (read_file(path, cfg, error) == ReadOutcome::Failed) {
    QX_ERROR(kTarget, "Failed to load config '{}': {}", path.string(), *error);
    return LocalConfig{};
  }
  // Also reached for a missing file, where read_file left cfg at its defaults.
  return cfg;
}

Status LocalConfig::store(const LocalConfig& cfg) {
  // The lambda gathers both failures, encoding and writing, into one Status so that a single line
  // below logs either.
  Status result = [&]() -> Status {
    auto text = cfg.to_toml();
    if (!text) return config_file_error(ConfigFileErrorKind::Serialize, &text.error());
    return write_config_file(Config::file_path(kSuffix), *text);
  }();
  if (!result.ok()) QX_ERROR(kTarget, "Failed to store {} config: {}", kSuffix, result.error());
  return result;
}

LocalConfig LocalConfig::get() {
  auto cache = init_local_config_cache();
  std::shared_lock lock(cache->mu);
  // The copy is made while the shared lock is still held, so a concurrent set_option cannot change
  // the maps halfway through it.
  return cache->value;
}

std::string LocalConfig::get_option(std::string_view key) {
  auto cache = init_local_config_cache();
  // Lock order: the record, then the override layer, then the default layer.
  std::shared_lock record_lock(cache->mu);
  const SettingsLayer& o = override_local_settings();
  std::shared_lock override_lock(o.mutex());
  const SettingsLayer& d = default_local_settings();
  std::shared_lock default_lock(d.mutex());
  // The three locks stay held together so the lookup sees one consistent state. A stored empty
  // entry counts as found: with lang stored as '' and a default of en the result is '', not en.
  return lookup_layered(o.map_locked(), cache->value.options, d.map_locked(), key).value_or("");
}

Status LocalConfig::set_option(std::string_view key, std::string_view value) {
  const std::string k(key);
  // Whether the value is worth keeping is decided before the record's lock is taken.
  bool keep;
  if (override_local_settings().contains(key)) {
    // Not keeping means erasing below, so setting an overridden key also removes an entry stored
    // before the override existed.
    keep = false;
  } else {
    auto d = default_local_settings().get(key);
    keep = !(d && *d == value);
  }
  auto cache = init_local_config_cache();
  std::unique_lock lock(cache->mu);
  StringMap& options = cache->value.options;
  bool changed;
  if (!keep || value.empty()) {
    // erase returns the number of entries removed, so removing an absent key counts as no change
    // and writes nothing.
    changed = options.erase(k) > 0;
  } else if (k == "lang" && value == "default") {
    // "default" means following the system language: kept as an empty entry.
    options[k].clear();
    // Set without comparing, so repeating this call writes the file again each time.
    changed = true;
  } else {
    auto it = options.find(k);
    changed = it == options.end() || it->second != value;
    if (changed) options[k] = std::string(value);
  }
  if (!changed) return ok();
  // Runs under the exclusive lock, so files are written in the same order as the changes in
  // memory, and readers wait for the write. A failed write is not rolled back.
  return store(cache->value);
}

void LocalConfig::reset_cache() {
  // Only the shared pointer is dropped. A thread that already holds the old record goes on using
  // it, and may still store it.
  std::lock_guard lock(g_cache_mu);
  g_cache.reset();
}

}  // namespace pvk_common::config
