// The configuration store: the Config and Config2 caches, loading, the whole-record
// set and store operations, and the atomic write of configuration files.
#include <sodium.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/pvk_common/base/fs.h"
#include "libs/pvk_common/base/parse_cache.h"
#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/file_texts.h"
#include "libs/pvk_common/config/identity.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/config/permanent_password.h"
#include "libs/pvk_common/config/store_internal.h"
#include "libs/pvk_common/log/log.h"
#include "libs/pvk_common/log/throttle.h"

namespace pvk_common::config {

using store_internal::Cache;
using store_internal::FileRead;
using store_internal::kTarget;

// --- the configuration-file error ---

std::string config_file_error_text(ConfigFileErrorKind kind, std::string_view detail) {
  switch (kind) {
    case ConfigFileErrorKind::BadToml: return "Bad TOML data";
    case ConfigFileErrorKind::CreateDir: return "Failed to create directory";
    case ConfigFileErrorKind::Load: return "Failed to load configuration file";
    case ConfigFileErrorKind::BadDirectory: return "Bad configuration directory: " + std::string(detail);
    case ConfigFileErrorKind::Serialize: return "Failed to serialize configuration data into TOML";
    case ConfigFileErrorKind::Write: return "Failed to write configuration file";
    case ConfigFileErrorKind::Read: return "Failed to read configuration file";
    case ConfigFileErrorKind::Open: return "Failed to open configuration file";
    case ConfigFileErrorKind::Permissions: return "Failed to set configuration file permissions";
  }
  return "Failed to write configuration file";
}

Error config_file_error(ConfigFileErrorKind kind, const Error* cause, std::string_view detail) {
  std::string text = config_file_error_text(kind, detail);
  return cause ? cause->context(std::move(text)) : Error(std::move(text));
}

namespace {

// What one store did: whether the file was written, and which secrets it could
// not encrypt (the file kept their stored values). `status` is the store's result.
struct StoreOutcome {
  Status status;
  bool written = false;
  bool password_kept = false;
  bool socks_password_kept = false;
  bool unlock_pin_kept = false;
};

Error bad_directory(const std::filesystem::path& target) {
  return config_file_error(ConfigFileErrorKind::BadDirectory, nullptr,
                           fs::quoted_path(target) + " is a root or prefix");
}

bool has_parent(const std::filesystem::path& p) { return !p.empty() && p.has_relative_path(); }

// The settings record of one text: its parse, or the record that this process
// wrote as that text (`written`).
struct KeptConfig2 {
  Result<Config2> record;
  bool written = false;
};

ParseCache<KeptConfig2>& config2_parses() {
  static auto* cache = new ParseCache<KeptConfig2>;  // never destroyed: pool threads may read at exit
  return *cache;
}

// The record of a file's text. The settings file is parsed once per distinct
// text: every pull, and every read of an unchanged file within a push, takes the
// kept parse, which is exactly what a fresh parse of the same bytes gives; after
// a store the kept record is the one written, which is what a parse of the text
// written gives. The identity file is parsed afresh each time: its record holds
// the private key, which no cache keeps.
template <class T>
std::shared_ptr<const Result<T>> parse_record(std::string_view text) {
  if constexpr (std::is_same_v<T, Config2>) {
    auto kept = config2_parses().get(text, [](std::string_view t) { return KeptConfig2{Config2::from_toml(t)}; });
    return std::shared_ptr<const Result<Config2>>(kept, &kept->record);
  } else {
    return std::make_shared<const Result<T>>(T::from_toml(text));
  }
}

// The identity text this process stored last, known by its digest, with the
// stored password and salt that a parse of it gives (its `password` and `salt`
// lines are written from these texts and read back as they were). Same bytes,
// same parse: a read of the file that finds exactly that text takes these two
// instead of parsing the whole record again. The text itself is not kept: it
// holds the private key.
class WrittenIdentity {
 public:
  void keep(std::string_view text, const Config& written) {
    const Digest d = digest(text);
    std::lock_guard lock(mu_);
    digest_ = d;
    known_ = true;
    wipe(fields_.password);  // their blocks may be reused below
    wipe(fields_.salt);
    fields_.password.assign(written.password);
    fields_.salt.assign(written.salt);
  }

  std::optional<Config::StoredPassword> find(std::string_view text) {
    const Digest d = digest(text);
    std::lock_guard lock(mu_);
    if (!known_ || sodium_memcmp(d.data(), digest_.data(), d.size()) != 0) return std::nullopt;
    return fields_;
  }

 private:
  using Digest = std::array<unsigned char, crypto_generichash_BYTES>;
  static Digest digest(std::string_view text) {
    Digest d;
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       nullptr, 0);
    return d;
  }

  std::mutex mu_;
  bool known_ = false;
  Digest digest_{};
  Config::StoredPassword fields_;
};

WrittenIdentity& written_identity() {
  static auto* kept = new WrittenIdentity;  // never destroyed: pool threads may store at exit
  return *kept;
}

}  // namespace

Status write_config_file(const std::filesystem::path& target, std::string_view text) {
  fs::AtomicWriteOptions options;  // mode 0600, fresh temporary name
  options.remove_temp_on_failure = true;  // a failed write leaves nothing behind on a full disk
  auto failure = fs::write_file_atomic(target, text, options);
  if (!failure) return ok();
  switch (failure->stage) {
    case fs::AtomicWriteStage::NoParent: return bad_directory(target);
    case fs::AtomicWriteStage::CreateDir:
      return config_file_error(ConfigFileErrorKind::CreateDir, &failure->error);
    case fs::AtomicWriteStage::Open: return config_file_error(ConfigFileErrorKind::Open, &failure->error);
    case fs::AtomicWriteStage::Permissions:
      return config_file_error(ConfigFileErrorKind::Permissions, &failure->error);
    case fs::AtomicWriteStage::Write:
    case fs::AtomicWriteStage::Rename: return config_file_error(ConfigFileErrorKind::Write, &failure->error);
  }
  return config_file_error(ConfigFileErrorKind::Write, &failure->error);
}

namespace store_internal {

template <class T>
FileRead<T> read_record_file(const std::filesystem::path& path) {
  auto shared = read_record_file_shared<T>(path);
  FileRead<T> r;
  r.status = shared.status;
  r.error = std::move(shared.error);
  if (shared.record) r.record = *shared.record;
  return r;
}

// The record of a file read already made.
template <class T>
SharedFileRead<T> record_of_text(const ConfigText& file) {
  SharedFileRead<T> r;
  switch (file.stage) {
    case ConfigText::Stage::Read: break;
    case ConfigText::Stage::Missing: return r;
    case ConfigText::Stage::OpenFailed:
    case ConfigText::Stage::ReadFailed: {
      Error cause = Error::from_errno(file.err);
      r.status = FileRead<T>::Status::Failed;
      r.error = config_file_error(
          file.stage == ConfigText::Stage::OpenFailed ? ConfigFileErrorKind::Load : ConfigFileErrorKind::Read, &cause);
      return r;
    }
  }
  const std::string& text = file.text;
  if (!is_valid_utf8(text)) {
    Error cause = Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8");
    r.status = FileRead<T>::Status::BadContent;
    r.error = config_file_error(ConfigFileErrorKind::Read, &cause);
    return r;
  }
  auto parsed = parse_record<T>(text);
  if (!*parsed) {
    r.status = FileRead<T>::Status::BadContent;
    r.error = config_file_error(ConfigFileErrorKind::BadToml, &parsed->error());
    return r;
  }
  r.status = FileRead<T>::Status::Parsed;
  r.record = std::shared_ptr<const T>(parsed, &parsed->value());
  return r;
}

template <class T>
SharedFileRead<T> read_record_file_shared(const std::filesystem::path& path) {
  return record_of_text<T>(read_config_text(path));
}

template <class T>
Status write_record(const std::filesystem::path& path, const T& record) {
  // The directory is checked before the record is serialised.
  if (!has_parent(path)) return bad_directory(path);
  auto text = record.to_toml();
  if (!text) return config_file_error(ConfigFileErrorKind::Serialize, &text.error());
  Status st = write_config_file(path, *text);
  if constexpr (std::is_same_v<T, Config>) {
    if (st) written_identity().keep(*text, record);
  }
  return st;
}

Status write_record_kept(const std::filesystem::path& path, Config2 record) {
  if (!has_parent(path)) return bad_directory(path);
  auto text = record.to_toml();
  if (!text) return config_file_error(ConfigFileErrorKind::Serialize, &text.error());
  Status st = write_config_file(path, *text);
  // Every field comes back from the text as written (texts, 32-bit integers, the
  // options table of texts); a grant field that is not a text is not kept, since
  // the writer's forms of other TOML values are not all read back the same.
  if (st && (!record.trusted_devices_v2 || record.trusted_devices_v2->is_text()))
    config2_parses().keep(*text, std::make_shared<const KeptConfig2>(KeptConfig2{std::move(record), true}));
  return st;
}

// Once per process, before either file is first read: the temporary files that an
// interrupted write of an earlier run left beside them.
void remove_stale_temporaries() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto path = Config::file_path("");
    fs::remove_stale_temp_files(path.parent_path(),
                                {path.filename().string(), Config::file_path("2").filename().string()});
  });
}

template FileRead<Config> read_record_file<Config>(const std::filesystem::path&);
template FileRead<Config2> read_record_file<Config2>(const std::filesystem::path&);
template SharedFileRead<Config2> read_record_file_shared<Config2>(const std::filesystem::path&);
template Status write_record<Config>(const std::filesystem::path&, const Config&);
template Status write_record<Config2>(const std::filesystem::path&, const Config2&);

Cache<Config>& config_cache() {
  static Cache<Config>* cache = [] {
    remove_stale_temporaries();
    auto* c = new Cache<Config>;
    c->value = init_config_cache();
    return c;
  }();
  return *cache;
}

Cache<Config2>& config2_cache() {
  static Cache<Config2>* cache = [] {
    remove_stale_temporaries();
    auto* c = new Cache<Config2>;
    c->value = Config2::load();
    return c;
  }();
  return *cache;
}

}  // namespace store_internal

void load_records() {
  (void)store_internal::config_cache();
  (void)store_internal::config2_cache();
}

std::shared_ptr<const Config2> Config2::written_as(std::string_view text) {
  auto kept = config2_parses().find(text);
  if (!kept || !kept->written) return nullptr;
  return std::shared_ptr<const Config2>(kept, &kept->record.value());
}

std::optional<Config::StoredPassword> Config::written_password_of(std::string_view text) {
  return written_identity().find(text);
}

namespace {

// What load_config_file gives for the file at `path` whose read was `file`.
template <class T>
T loaded_record(const std::filesystem::path& path, const ConfigText& file) {
  auto r = store_internal::record_of_text<T>(file);
  using S = typename FileRead<T>::Status;
  if (r.status == S::Missing) return T{};
  if (r.status != S::Parsed) {
    QX_ERROR(kTarget, "Failed to load config '{}': {}", path.string(), *r.error);
    return T{};
  }
  if constexpr (std::is_same_v<T, Config>) {
    QX_TRACE(kTarget, "{}", r.record->debug_text());
  }
  return *r.record;
}

// The stored password of the identity file, as load_config_file<Config>("")
// gives it; without parsing the record again when the file holds the text
// this process stored last (unless the record is to be traced).
std::string stored_password_on_disk() {
  const auto path = Config::file_path("");
  const ConfigText file = read_config_text(path);
  if (file.stage == ConfigText::Stage::Read && !log::enabled(log::Level::Trace, kTarget)) {
    if (auto kept = written_identity().find(file.text)) return std::move(kept->password);
  }
  return loaded_record<Config>(path, file).password;
}

}  // namespace

template <class T>
T load_config_file(std::string_view suffix) {
  const auto path = Config::file_path(suffix);
  return loaded_record<T>(path, read_config_text(path));
}

template Config load_config_file<Config>(std::string_view);
template Config2 load_config_file<Config2>(std::string_view);

// --- Config ---

Config Config::get() {
  auto& c = store_internal::config_cache();
  std::shared_lock lock(c.mu);
  return c.value;
}

uint64_t Config::generation() { return store_internal::config_cache().mu.generation(); }

Result<bool> Config::set(Config cfg) {
  auto& c = store_internal::config_cache();
  KeyPair pair;
  Status stored;
  {
    std::unique_lock lock(c.mu);
    if (c.value == cfg) return false;
    stored = store_internal::commit_locked(c, std::move(cfg));
    pair = c.value.key_pair;
  }
  if (invalidate_key_pair_cache_unless(pair)) QX_INFO(kTarget, "key pair cache invalidated");
  if (!stored) return std::move(stored).error();
  return true;
}

namespace {

// Writes the prepared record and completes the outcome: a failed write is logged
// and returned; otherwise the error of a secret that could not be encrypted, if any.
// The settings record is moved into the kept parse of the text written.
template <class T>
void write_outcome(const std::filesystem::path& path, T copy, std::string_view suffix,
                   const std::optional<Error>& secret_error, StoreOutcome& out) {
  Status st;
  if constexpr (std::is_same_v<T, Config2>)
    st = store_internal::write_record_kept(path, std::move(copy));
  else
    st = store_internal::write_record(path, copy);
  if (!st) {
    QX_ERROR(kTarget, "Failed to store {} config: {}", suffix, st.error());
    out.status = std::move(st);
    return;
  }
  out.written = true;
  if (secret_error) out.status = *secret_error;
}

StoreOutcome store_outcome(const Config& cfg) {
  StoreOutcome out;
  Config copy = cfg;
  std::optional<Error> secret_error;
  Status valid = permanent_password::validate_storage(copy);
  if (!valid) {
    QX_ERROR(kTarget, "Clearing invalid permanent password storage before storing config: {}", valid.error());
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !permanent_password::decode_hash_storage(copy.password)) {
    std::string on_disk = stored_password_on_disk();
    auto enc = password_security::encrypt_unless_unchanged(copy.password, on_disk);
    if (enc) {
      copy.password = std::move(*enc);
    } else {
      // Never written in clear: the file keeps what it had.
      QX_ERROR(kTarget, "Failed to encrypt the permanent password; keeping the stored value: {}", enc.error());
      copy.password = on_disk;
      secret_error = enc.error();
      out.password_kept = true;
    }
  }
  auto dec = password_security::decrypt_versioned_str(copy.enc_id, "00");
  if (!(dec.decrypted && dec.text == copy.id)) {
    auto enc = password_security::encrypt_versioned_str(copy.id);
    if (enc) {
      copy.enc_id = std::move(*enc);
    } else {
      QX_ERROR(kTarget, "Failed to encrypt the id; keeping the stored value: {}", enc.error());
      secret_error = enc.error();
    }
  }
  copy.id.clear();
  write_outcome(Config::file_path(""), std::move(copy), "", secret_error, out);
  return out;
}

}  // namespace

Status Config::store(const Config& cfg) { return store_outcome(cfg).status; }

namespace store_internal {

Status commit_locked(Cache<Config>& c, Config next) {
  StoreOutcome out = store_outcome(next);
  if (!out.written) return std::move(out.status);
  // A secret the file kept keeps its cached value too.
  if (out.password_kept) next.password = c.value.password;
  c.value = std::move(next);
  return std::move(out.status);
}

}  // namespace store_internal

// --- Config2 ---

Config2 Config2::load() {
  Config2 c = load_config_file<Config2>("2");
  bool rewrite = false;
  if (c.socks) {
    auto d = password_security::decrypt_versioned_str(c.socks->password, "00");
    c.socks->password = std::move(d.text);
    rewrite |= d.store;
  }
  auto d = password_security::decrypt_versioned_str(c.unlock_pin, "00");
  c.unlock_pin = std::move(d.text);
  rewrite |= d.store;
  if (rewrite) (void)store(c);
  return c;
}

Config2 Config2::get() {
  auto& c = store_internal::config2_cache();
  std::shared_lock lock(c.mu);
  return c.value;
}

uint64_t Config2::generation() { return store_internal::config2_cache().mu.generation(); }

Result<bool> Config2::set(Config2 cfg) {
  auto& c = store_internal::config2_cache();
  std::unique_lock lock(c.mu);
  if (c.value == cfg) return false;
  Status st = store_internal::commit_locked(c, std::move(cfg));
  if (!st) return std::move(st).error();
  return true;
}

namespace {

// `scratch`: a record whose storage the copy of `cfg` may reuse.
StoreOutcome store_outcome(const Config2& cfg, Config2 scratch = {}) {
  StoreOutcome out;
  Config2 copy = std::move(scratch);
  copy = cfg;
  const auto path = Config::file_path("2");
  // Shared, not copied: only the trust fields and two stored secrets are taken.
  auto file = store_internal::read_record_file_shared<Config2>(path);
  using S = FileRead<Config2>::Status;
  switch (file.status) {
    case S::Parsed:
    case S::Missing: break;
    case S::BadContent:
      QX_WARN_THROTTLED(30, kTarget, "Invalid configuration file; saving settings without trust credentials");
      break;
    case S::Failed:
      // Trust credentials may still be in the file: never overwrite it blindly.
      QX_ERROR_THROTTLED(30, kTarget, "Failed to read config2; skipping save: {}", *file.error);
      out.status = *file.error;
      return out;
  }
  // The default record unless the file parsed.
  const Config2& reference = *file.record;
  copy.trusted_devices = reference.trusted_devices;
  copy.trusted_devices_v2 = reference.trusted_devices_v2;
  if (copy.trusted_devices_v2 && !copy.trusted_devices_v2->is_text()) {
    QX_WARN_THROTTLED(30, kTarget,
                      "Invalid trusted-device grants field; saving settings without V2 trust credentials");
    copy.trusted_devices_v2.reset();
  }

  std::optional<Error> secret_error;
  auto protect = [&](std::string& field, const std::string& stored, const char* what, bool& kept) {
    auto enc = password_security::encrypt_unless_unchanged(field, stored);
    if (enc) {
      field = std::move(*enc);
    } else {
      // Never written in clear: the file keeps what it had.
      QX_ERROR(kTarget, "Failed to encrypt the {}; keeping the stored value: {}", what, enc.error());
      field = stored;
      secret_error = enc.error();
      kept = true;
    }
  };
  if (copy.socks) {
    protect(copy.socks->password, reference.socks ? reference.socks->password : "", "proxy password",
            out.socks_password_kept);
  }
  protect(copy.unlock_pin, reference.unlock_pin, "unlock PIN", out.unlock_pin_kept);

  write_outcome(path, std::move(copy), "2", secret_error, out);
  return out;
}

}  // namespace

Status Config2::store(const Config2& cfg) { return store_outcome(cfg).status; }

namespace store_internal {

Status commit_locked(Cache<Config2>& c, Config2 next) {
  StoreOutcome out = store_outcome(next, std::move(c.spare));
  if (!out.written) return std::move(out.status);
  // Secrets the file kept keep their cached values too.
  if (out.socks_password_kept) {
    if (c.value.socks && next.socks) next.socks->password = c.value.socks->password;
    else if (next.socks) next.socks->password.clear();
  }
  if (out.unlock_pin_kept) next.unlock_pin = c.value.unlock_pin;
  c.spare = std::exchange(c.value, std::move(next));
  wipe(c.spare.unlock_pin);
  if (c.spare.socks) wipe(c.spare.socks->password);
  return std::move(out.status);
}

}  // namespace store_internal



}  // namespace pvk_common::config
