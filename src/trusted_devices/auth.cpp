#include "src/trusted_devices/auth.h"

#include <sodium.h>

#include <toml++/toml.h>

#include <initializer_list>
#include <string_view>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/file_texts.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/config/permanent_password.h"
#include "libs/pvk_common/config/toml_document.h"
#include "libs/pvk_common/json/writer.h"

namespace libquendrix::trusted_devices {

namespace pcfg = pvk_common::config;
using pvk_common::IoKind;

namespace {

constexpr const char* kOpenFailed = "Open trusted-device authentication settings";
constexpr const char* kReadFailed = "Read trusted-device authentication settings";

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    default: return "a date or time";
  }
}

Error type_error(std::string_view record, std::string_view key, const toml::node& n, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {} for key `{}` of {} at line {} column {}", type_name(n),
                           expected, key, record, n.source().begin.line, n.source().begin.column));
}

// `keep` for the settings file only (see parse_toml_document).
std::shared_ptr<const Result<toml::table>> parse(std::string_view text, bool keep) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return pcfg::parse_toml_document(text, keep);
}

// The whole file; nullopt when it (or its directory) does not exist.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path) {
  pcfg::ConfigText file = pcfg::read_config_text(path);
  switch (file.stage) {
    case pcfg::ConfigText::Stage::Read: break;
    case pcfg::ConfigText::Stage::Missing: return std::optional<std::string>();
    case pcfg::ConfigText::Stage::OpenFailed:
    case pcfg::ConfigText::Stage::ReadFailed: return Error::from_errno(file.err).context(kOpenFailed);
  }
  std::string& text = file.text;
  if (!pvk_common::is_valid_utf8(text))
    return Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8").context(kOpenFailed);
  return std::optional<std::string>(std::move(text));
}

// The stored password and salt of the identity file. A text that this process
// stored gives the two fields it was written from, as a parse of it would.
Result<Password> file_password() {
  auto text = read_text(pcfg::Config::file_path(""));
  if (!text) return std::move(text).error();
  if (!*text) return Password{};
  if (auto written = pcfg::Config::written_password_of(**text))
    return Password{std::move(written->password), std::move(written->salt)};
  auto rec = password_from_toml(**text);
  if (!rec) return std::move(rec).error().context(kReadFailed);
  return rec;
}

// The options the settings depend on; the rest of the effective map is never
// looked at.
const std::initializer_list<std::string_view> kGoverningOptions = {kOptionTwoFactor, kOptionEnable, kOptionExpiration};

// Their effective values over the user's options `stored`.
OptionMap governing_options(const OptionMap& stored) { return pcfg::layered_values(stored, kGoverningOptions); }

// The governing options of the settings file. A text that this process wrote
// from a record (every option a text, nothing else in the table) gives that
// record's options, as a parse of the text would.
Result<OptionMap> file_governing_options() {
  auto text = read_text(pcfg::Config::file_path("2"));
  if (!text) return std::move(text).error();
  if (!*text) return governing_options({});
  if (auto written = pcfg::Config2::written_as(**text)) return governing_options(written->options);
  auto opts = options_from_toml(**text);
  if (!opts) return std::move(opts).error().context(kReadFailed);
  return governing_options(opts->options);
}

}  // namespace

std::string scope_text(const std::optional<Bytes32>& password_hash, std::string_view salt,
                       std::string_view two_factor, bool enabled) {
  std::string out;
  out.reserve(128);
  out += '[';
  if (password_hash)
    write_byte_array(out, password_hash->data(), password_hash->size());
  else
    out += "null";
  out += ',';
  pvk_common::json::write_string(out, salt);
  out += ',';
  pvk_common::json::write_string(out, two_factor);
  out += ',';
  out += enabled ? "true" : "false";
  out += ']';
  return out;
}

Result<AuthSettings> derive_auth_settings(Password password, const OptionMap& effective, bool stored_form) {
  auto eff = pcfg::effective_permanent_password_hash(password.password, password.salt, stored_form);
  AuthSettings s;
  if (eff.hash) s.password_hash = *eff.hash;
  s.salt = std::move(eff.salt);
  if (auto it = effective.find(kOptionTwoFactor); it != effective.end()) s.two_factor = it->second;
  s.enabled = policy::trusted_devices_enabled(effective);
  s.expiration_days = policy::expiration_days(effective);
  const std::string text = scope_text(s.password_hash, s.salt, s.two_factor, s.enabled);
  crypto_hash_sha256(s.scope.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return s;
}

Result<Password> password_from_toml(std::string_view text) {
  auto parsed = parse(text, false);  // the identity file: never kept
  if (!*parsed) return parsed->error();
  const toml::table* root = &parsed->value();
  Password p;
  for (auto [key, field] : {std::pair{"password", &p.password}, std::pair{"salt", &p.salt}}) {
    if (const toml::node* n = root->get(key)) {
      const auto* s = n->as_string();
      if (!s) return type_error("struct Password", key, *n, "a string");
      *field = s->get();
    }
  }
  return p;
}

Result<Options> options_from_toml(std::string_view text) {
  // The settings file: its document is kept for the store's read of the same text.
  auto parsed = parse(text, true);
  if (!*parsed) return parsed->error();
  const toml::table* root = &parsed->value();
  Options o;
  if (const toml::node* n = root->get("options")) {
    const auto* t = n->as_table();
    if (!t) return type_error("struct Options", "options", *n, "a map");
    for (const auto& [k, v] : *t) {
      const auto* s = v.as_string();
      if (!s) return type_error("struct Options", fmt::format("options.{}", k.str()), v, "a string");
      o.options.emplace(std::string(k.str()), s->get());
    }
  }
  return o;
}

Result<AuthSettings> current_auth_settings() {
  const pcfg::Config mem = pcfg::Config::get();
  auto memory = derive_auth_settings(Password{mem.password, mem.salt},
                                     pcfg::Config::get_options_of(kGoverningOptions), false);
  if (!memory) return memory;

  auto file_options = file_governing_options();
  if (!file_options) return std::move(file_options).error();
  auto pw = file_password();
  if (!pw) return std::move(pw).error();
  auto file = derive_auth_settings(std::move(*pw), *file_options, true);
  if (!file) return file;

  if (sodium_memcmp(memory->scope.data(), file->scope.data(), memory->scope.size()) != 0 ||
      memory->expiration_days != file->expiration_days)
    return Error(kAuthOutOfSync);
  return memory;
}

}  // namespace libquendrix::trusted_devices
