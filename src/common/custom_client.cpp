/*
 * Applies an optional customisation file found next to the program: Base64 text holding a JSON
 * object. Control runs from finding and reading the file, through decoding and parsing, to
 * spreading the members over the configuration's settings layers; the key tables decide which
 * layer a default or override goes to, and remaining top-level strings become presets. Decoding
 * and parsing finish before anything is stored, so a text that fails either changes no setting.
 * The only state kept here, besides the lookup tables, is the error of a refused application name,
 * guarded by a mutex.
 */
#include "src/common/custom_client.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libs/pvk_common/base/utf8.h"
#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/file_texts.h"
#include "libs/pvk_common/config/options.h"
#include "libs/pvk_common/log/log.h"
#include "libs/sys/process.h"
#include "src/common/app_name.h"

namespace libquendrix::common {

namespace json = pvk_common::json;
using pvk_common::config::SettingsLayer;
using pvk_common::config::StringMap;

namespace {

constexpr const char* kTarget = "libquendrix::common";

// Nesting deeper than 128 levels is refused.
constexpr uint32_t kJsonBudget = 129;

// Guards g_rejected, which is written while a configuration is applied and read through
// rejected_app_name().
std::mutex g_rejected_mu;
// Empty until an application name is refused; it then holds the error of the latest refusal.
std::optional<pvk_common::Error> g_rejected;

// The four key tables, in their fixed order. A member of "default-settings" or
// "override-settings" matches an entry by its hyphen form and is stored under the
// entry's own spelling.
constexpr std::array kDisplayKeys = {
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor", "follow_remote_cursor",
    "follow_remote_window", "zoom-cursor", "show_quality_monitor", "disable_audio", "enable-file-copy-paste",
    "disable_clipboard", "lock_after_session_end", "privacy_mode", "touch-mode", "i444", "reverse_mouse_wheel",
    "swap-left-right-mouse", "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session",
    "view_style", "terminal-persistent", "scroll_style", "edge-scroll-edge-thickness", "image_quality",
    "custom_image_quality", "custom-fps", "codec-preference", "sync-init-clipboard", "trackpad-speed",
};
constexpr std::array kLocalKeys = {
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs", "use-texture-render",
    "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags", "filter-ab-by-intersection",
    "remote-menubar-drag-left", "remote-menubar-drag-right", "hideAbTagsPanel", "remoteMenubarState",
    "peer-sorting", "peer-tab-index", "peer-tab-order", "peer-tab-visible", "peer-card-ui-type",
    "current-ab-name", "disable-floating-window", "floating-window-size", "floating-window-untouchable",
    "floating-window-transparency", "floating-window-svg", "keep-screen-on",
    "keep-awake-during-outgoing-sessions", "disable-group-panel", "disable-discovery-panel",
    "pre-elevate-service", "allow-remote-cm-modification", "allow-sync-clipboard-between-sessions",
    "enable-check-update", "printer-incomming-job-action", "allow-printer-auto-print", "printer-selected-name",
    "allow-auto-record-outgoing", "hide-recording-button", "video-save-directory", "enable-tcp-punch",
    "enable-udp-punch", "enable-ipv6-punch", "enable-port-forward-mux", "enable-webrtc",
    "relay-fallback-delay", "touch-mode", "show-virtual-mouse", "show-virtual-joystick",
    // Lets the interface's HTTP requests run in the core library.
    "use-core-http-client", "allow-ask-for-note",
};
constexpr std::array kSettingsKeys = {
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-remote-printer", "enable-audio", "enable-tunnel", "enable-remote-restart",
    "enable-record-session", "enable-block-input", "enable-privacy-mode", "allow-scope-violation-close",
    "allow-scope-violation-alarm", "allow-remote-config-modification", "allow-numeric-one-time-password",
    "enable-lan-discovery", "direct-server", "direct-access-port", "whitelist", "id-whitelist",
    "allow-auto-disconnect", "auto-disconnect-timeout", "allow-only-conn-window-open",
    "allow-auto-record-incoming", "windows-service-video-save-directory", "enable-abr",
    "allow-remove-wallpaper", "allow-always-software-render", "enable-hwcodec", "approve-mode",
    "verification-method", "temporary-password-length", "proxy-url", "proxy-username", "proxy-password",
    "custom-rendezvous-server", "api-server", "key", "allow-websocket", "websocket-port",
    "preset-address-book-name", "preset-address-book-tag", "preset-address-book-alias",
    "preset-address-book-password", "preset-address-book-note", "preset-device-username",
    "preset-device-name", "preset-note", "enable-directx-capture", "enable-android-software-encoding-half-scale",
    "enable-trusted-devices", "trusted-device-expiration-days", "relay-server", "ice-servers", "disable-udp",
    "allow-insecure-tls-fallback", "keep-awake-during-incoming-sessions", "allow-auto-update",
    "allow-kcp-congestion-control", "allow-webrtc-congestion-control",
};
constexpr std::array kBuiltinKeys = {
    "display-name", "avatar", "preset-device-group-name", "preset-user-name", "preset-strategy-name",
    "remove-preset-password-warning", "hide-general-settings", "hide-security-settings",
    "hide-network-settings", "hide-server-settings", "hide-proxy-settings", "hide-remote-printer-settings",
    "hide-websocket-settings", "hide-stop-service", "hide-username-on-card", "hide-help-cards",
    "default-connect-password", "hide-tray", "one-way-clipboard-redirection", "allow-logon-screen-password",
    "allow-deep-link-password", "allow-deep-link-server-settings", "one-way-file-transfer",
    "allow-https-21114", "allow-hostname-as-id", "register-device", "hide-powered-by-me",
    "main-window-always-on-top", "file-transfer-max-files", "disable-change-permanent-password",
    "disable-change-id", "disable-unlock-pin", "use-raw-tcp-for-api", "enable-perm-change-in-accept-window",
    "hide-elevate-button-in-accept-window", "allow-command-line-settings-when-settings-disabled",
};
// The arrays deduce their sizes from their lists, so these counts catch an entry lost or added by
// accident. Adding a key means raising its count here.
static_assert(kDisplayKeys.size() == 29 && kLocalKeys.size() == 49 && kSettingsKeys.size() == 62 &&
              kBuiltinKeys.size() == 36);

std::string replace_char(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// Hyphen form -> the entry's own spelling.
template <size_t N>
std::unordered_map<std::string, std::string> hyphen_table(const std::array<const char*, N>& keys) {
  std::unordered_map<std::string, std::string> t;
  // "view_only" is filed under "view-only" with the value "view_only"; "zoom-cursor" maps to
  // itself. If two entries shared a hyphen form, emplace would keep the first.
  for (const char* k : keys) t.emplace(replace_char(k, '_', '-'), k);
  return t;
}

// Standard Base64 with padding; no white space; non-zero trailing bits refused.
std::optional<std::string> decode_base64(std::string_view text) {
  // Four characters decode to three bytes, and the extra 3 cover a length that is not a multiple
  // of four. Eight characters get 8 / 4 * 3 + 3 = 9 bytes for at most 6 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium reports success even when it stops early at a character it
  // cannot decode. "Zm9v!" would pass as "foo" without this comparison.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::optional<pvk_common::Error> rejected_app_name() {
  std::lock_guard lock(g_rejected_mu);
  // The copy is made while the lock is held, so the caller shares nothing with a later refusal.
  return g_rejected;
}

// Stores the string members of one settings object. A name found in a key table goes to that
// table's layer alone; an unknown name goes to all four layers in two spellings.
void fill_option_layers(const json::BufferedValue& value, bool is_override) {
  using namespace pvk_common::config;
  SettingsLayer& display = is_override ? override_display_settings() : default_display_settings();
  SettingsLayer& local = is_override ? override_local_settings() : default_local_settings();
  SettingsLayer& settings = is_override ? override_settings() : default_settings();
  // Defaults and overrides share this one layer, so here a later override replaces a default of
  // the same name, while the other three layers keep the two apart.
  SettingsLayer& builtin = builtin_settings();
  // All four locks are held until the return, as the writes below go straight to the locked maps.
  // The order is fixed, so two calls at once cannot deadlock on each other.
  std::unique_lock l1(display.mutex()), l2(local.mutex()), l3(settings.mutex()), l4(builtin.mutex());
  if (!value.is_map()) return;

  // The tables are built once, on the first call that gets a map, and only read afterwards.
  static const auto display_table = hyphen_table(kDisplayKeys);
  static const auto local_table = hyphen_table(kLocalKeys);
  static const auto settings_table = hyphen_table(kSettingsKeys);
  static const auto builtin_table = hyphen_table(kBuiltinKeys);
  const std::pair<const std::unordered_map<std::string, std::string>*, SettingsLayer*> tables[] = {
      {&display_table, &display}, {&local_table, &local}, {&settings_table, &settings}, {&builtin_table, &builtin}};

  // Members in ascending byte order of their names; a repeated name keeps its last value.
  std::vector<const json::BufferedValue::Member*> members;
  for (const auto& m : value.map) members.push_back(&m);
  // The order decides which value survives when two names lead to the same key: '-' sorts before
  // '_', so with both "view-only" and "view_only" present the latter is stored last and wins. A
  // stable sort keeps equal names in their document order.
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });

  for (const auto* m : members) {
    // Numbers, booleans and nested values are skipped, not turned into text.
    if (!m->second.is_string()) continue;
    const std::string& name = m->first;
    const std::string& v = m->second.s;
    bool stored = false;
    for (const auto& [table, layer] : tables) {
      // The name is looked up as written, and the tables hold hyphen forms only. "view-only" is
      // found and stored as "view_only"; "view_only" itself is not found and takes the
      // unknown-name path below.
      auto it = table->find(name);
      if (it == table->end()) continue;
      layer->map_locked_for_write().insert_or_assign(it->second, v);
      stored = true;
      // The first table with the name wins. "touch-mode" is both a display and a local key, so it
      // reaches only the display layer.
      break;
    }
    if (stored) continue;
    // Nothing tells which layer an unknown name belongs to, or how its reader spells it.
    // "foo_bar-baz" is therefore stored as "foo-bar-baz" and "foo_bar_baz" in every layer; the
    // mixed spelling is not kept.
    const std::string hyphen = replace_char(name, '_', '-');
    const std::string underscore = replace_char(hyphen, '-', '_');
    for (const auto& [table, layer] : tables) {
      layer->map_locked_for_write().insert_or_assign(underscore, v);
      layer->map_locked_for_write().insert_or_assign(hyphen, v);
    }
  }
}

// Expects text without surrounding white space, which the decoder refuses.
void apply_custom_client_config(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) {
    QX_ERROR(kTarget, "Failed to decode custom client config");
    return;
  }
  json::BufferedValue root;
  // Valid JSON that is not an object, such as a list, is refused as well.
  if (!json::parse_text(*bytes, root, kJsonBudget, json::Duplicates::LastWins) || !root.is_map()) {
    QX_ERROR(kTarget, "Failed to parse custom client config");
    return;
  }
  // Moves a member out of root and erases it, so the loop at the end sees only what no earlier
  // step claimed. A member of the wrong type is consumed too: a numeric "app-name" is ignored and
  // does not become a preset.
  auto take = [&](std::string_view name) -> std::optional<json::BufferedValue> {
    auto it = std::find_if(root.map.begin(), root.map.end(), [&](const auto& m) { return m.first == name; });
    if (it == root.map.end()) return std::nullopt;
    json::BufferedValue v = std::move(it->second);
    root.map.erase(it);
    return v;
  };

  if (auto name = take("app-name"); name && name->is_string()) {
    // The name reaches paths, property lists and the daemon's shell command line.
    if (auto st = check_app_name(name->s); st) {
      pvk_common::config::set_app_name(name->s);
    } else {
      // A refused name does not stop the rest: the current name stays, the error is kept for
      // rejected_app_name(), and the settings below still apply.
      QX_ERROR(kTarget, "Refused app-name of custom client config: {}", st.error().message());
      std::lock_guard lock(g_rejected_mu);
      g_rejected = st.error();
    }
  }
  if (auto defaults = take("default-settings")) fill_option_layers(*defaults, false);
  // Must follow the defaults, since both write to the shared built-in layer and the later value
  // stays.
  if (auto overrides = take("override-settings")) fill_option_layers(*overrides, true);
  auto& preset = pvk_common::config::preset_settings();
  // The leftover strings keep their own spelling and pass through no key table; leftovers of other
  // types are dropped.
  for (auto& [name, v] : root.map) {
    if (!v.is_string()) continue;
    // Taken anew for each member, so the lock is not held across the whole loop.
    std::unique_lock lock(preset.mutex());
    preset.map_locked_for_write().insert_or_assign(name, v.s);
  }
}

void load_custom_client_config() {
  auto exe = sys::current_executable();
  if (!exe) return;
  std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  if (dir.empty()) return;
  // The ".." is left for the system to resolve: a program in /opt/app/bin reads
  // /opt/app/Resources/custom_.txt.
  std::filesystem::path file = dir / "../Resources" / "custom_.txt";
  // One open and one read (no stream, no locale): the service's start reads it.
  pvk_common::config::ConfigText read = pvk_common::config::read_config_text(file);
  // No file means no customisation and is not worth a log line. ENOTDIR counts as the same case:
  // something on the path is not a directory, so the file cannot exist.
  if (read.stage == pvk_common::config::ConfigText::Stage::Missing ||
      (read.stage == pvk_common::config::ConfigText::Stage::OpenFailed && read.err == ENOTDIR))
    return;
  // The file is there but could not be read, or is not UTF-8; this is logged and nothing is
  // applied.
  if (read.stage != pvk_common::config::ConfigText::Stage::Read || !pvk_common::is_valid_utf8(read.text)) {
    QX_ERROR(kTarget, "Failed to read custom client config");
    return;
  }
  // A newline at the end of the file would otherwise make the decoder refuse the whole text.
  apply_custom_client_config(pvk_common::trim_unicode(read.text));
}

}  // namespace libquendrix::common
