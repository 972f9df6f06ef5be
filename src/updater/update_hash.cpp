/*
 * Turns an update URL into a VerifiedUpdate, the one artifact that a signed release description
 * names for this platform. fetch_verified_update derives the release id and URL prefix, downloads
 * the metadata and its signature, and passes both to verify_update_metadata with a policy saying
 * what this release must look like. There the signature is checked over the raw bytes before the
 * metadata is parsed, and the artifact is then selected and validated. The first failing step ends
 * the run with its error. The trusted keys sit in a replaceable slot, and libsodium is initialised
 * once per process.
 */
#include "src/updater/update_hash.h"

#include <sodium.h>

#include <fmt/core.h>

#include <functional>
#include <map>
#include <memory>

#include "libs/pvk_common/config/deployment.h"
#include "libs/pvk_common/config/password_security.h"
#include "libs/pvk_common/json/reader.h"
#include "libs/pvk_common/json/record.h"
#include "libs/pvk_common/url/url.h"
#include "src/common/release_url.h"
#include "src/pvks_http/http_client.h"

namespace libquendrix::updater {

using pvk_common::Error;
using pvk_common::Result;
using pvk_common::Status;
namespace json = pvk_common::json;

namespace {

// Put in front of the metadata before verification, so a signature made over the bare metadata, or
// over another kind of message with the same key, does not match. The signer must use exactly
// these bytes, newline included.
constexpr std::string_view kSignedPrefix = "Quendrix update metadata v1\n";

// ---- the JSON records ----

using json::Field;
using json::read_record;
using json::string_field;

// Runs one record reader over the text and demands that nothing follows the record, so a valid
// object with extra data behind it is an error. The value is returned only when both steps
// succeed; a half-filled one never leaves here.
template <class T>
Result<T> parse_whole(std::string_view text, const std::function<std::optional<std::string>(json::Reader&, T&)>& read) {
  json::Reader r(text);
  T out;
  if (auto e = read(r, out)) return Error(*e);
  if (!r.at_end()) return Error(fmt::format("trailing characters at byte {}", r.pos()));
  return out;
}

// Checks the shape of the record only. Whether name, digest and URL are acceptable is decided by
// validate_artifact.
std::optional<std::string> read_artifact(json::Reader& r, UpdateArtifact& a) {
  return read_record(r, "UpdateArtifact",
                     {{"platform", string_field(a.platform)},
                      {"arch", string_field(a.arch)},
                      {"format", string_field(a.format)},
                      {"url", string_field(a.url)},
                      {"file_name", string_field(a.file_name)},
                      {"size", json::u64_field(a.size)},
                      {"sha256", string_field(a.sha256)}});
}

// Allows ASCII letters, digits, dot, hyphen and underscore. With no slash the name cannot point
// into another directory; "." and ".." consist of allowed characters and so are refused
// separately. "quendrix-1.4.2.dmg" passes, "a/b.dmg" stops at the slash.
bool valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Keeps the result of the single initialisation, so after a failure each later verification
// reports the same error instead of trying again.
struct SodiumInit {
  std::once_flag once;
  std::optional<std::string> failure;
};
SodiumInit& sodium_state() {
  static SodiumInit s;
  return s;
}

}  // namespace

Result<UpdateSignature> parse_update_signature(std::string_view text) {
  return parse_whole<UpdateSignature>(text, [](json::Reader& r, UpdateSignature& s) {
    return read_record(r, "UpdateSignature",
                       {{"schema_version", json::u32_field(s.schema_version)},
                        {"algorithm", string_field(s.algorithm)},
                        {"key_id", string_field(s.key_id)},
                        {"signature", string_field(s.signature)}});
  });
}

Result<UpdateMetadata> parse_update_metadata(std::string_view text) {
  return parse_whole<UpdateMetadata>(text, [](json::Reader& r, UpdateMetadata& m) {
    // Reads the array through two nested callbacks, the inner one once per element. Each element
    // starts from an empty artifact and is appended only after it was read in full, so no field
    // carries over from its neighbour.
    json::FieldReader artifacts = [&m](json::Reader& r2) {
      return json::read_sequence(r2, [&m](json::Reader& r3) -> std::optional<std::string> {
        UpdateArtifact a;
        if (auto e = read_artifact(r3, a)) return e;
        m.artifacts.push_back(std::move(a));
        return std::nullopt;
      });
    };
    return read_record(r, "UpdateMetadata",
                       {{"schema_version", json::u32_field(m.schema_version)},
                        {"app", string_field(m.app)},
                        {"package_id", string_field(m.package_id)},
                        {"version", string_field(m.version)},
                        {"release_id", string_field(m.release_id)},
                        {"published_at", string_field(m.published_at)},
                        {"signature_key_id", string_field(m.signature_key_id)},
                        {"artifacts", artifacts}});
  });
}

// The slot is created at the first call and shared by the whole process; tests swap its content to
// add a signing key.
sys::Replaceable<UpdateHashEnv>& update_hash_env() {
  static sys::Replaceable<UpdateHashEnv> slot(std::make_shared<UpdateHashEnv>());
  return slot;
}

// Returns a copy, so replacing the environment later does not change the keys of a verification
// under way.
std::vector<TrustedUpdateKey> trusted_update_keys() { return update_hash_env().get()->trusted_keys; }

namespace update_hash {

// Collects the body in memory up to the size limit and stops the transfer beyond it. Used for both
// the metadata and its signature, so the limit holds for each alone.
Result<std::string> download_metadata_sidecar(std::string_view url) {
  auto client = pvks_http::http_client::create_strict_http_client(url);
  if (!client) return std::move(client).error();
  std::string body;
  bool too_large = false;
  pvks_http::http_client::BodySink sink;
  // Keeps the body of an error page out of the result; the status itself is reported after the
  // transfer.
  sink.start = [](long status) { return status >= 200 && status <= 299; };
  sink.data = [&](const char* data, size_t n) {
    // One byte beyond the limit tells an oversized body without holding it.
    const size_t room = kMaxSidecarBytes + 1 - body.size();
    // Capped so that the body never grows past the limit plus one, which also keeps the
    // subtraction above from wrapping. With a limit of 10, a body of 8 and a chunk of 5, room is
    // 3, the body becomes 11 and the transfer stops.
    body.append(data, std::min(n, room));
    if (body.size() > kMaxSidecarBytes) too_large = true;
    return !too_large;
  };
  auto r = client->with_timeouts(0, 30'000).get_streamed(url, sink);
  // Tested before the transfer's own result, because stopping from the callback may surface as a
  // transfer error and would hide the real reason.
  if (too_large)
    return Error(fmt::format("Update metadata sidecar exceeds maximum allowed size of {} bytes", kMaxSidecarBytes));
  if (auto* e = std::get_if<pvks_http::http_client::HttpError>(&r)) return Error(e->message);
  const auto& response = std::get<pvks_http::http_client::Response>(r);
  if (response.status < 200 || response.status > 299)
    return Error(fmt::format("Failed to download update metadata sidecar: {}", response.status_text()));
  return body;
}

// Demands exactly one match. The loop goes on after a hit, so a duplicate is an error and the
// order of the list never decides which artifact is installed.
Result<UpdateArtifact> select_artifact(const std::vector<UpdateArtifact>& artifacts, std::string_view platform,
                                       std::string_view arch, std::string_view format) {
  const UpdateArtifact* found = nullptr;
  for (const auto& a : artifacts) {
    if (a.platform != platform || a.arch != arch || a.format != format) continue;
    if (found) return Error("multiple matching update artifacts found");
    found = &a;
  }
  if (!found) return Error("matching update artifact not found");
  return *found;
}

Status validate_artifact(const UpdateArtifact& a, const std::optional<std::string>& release_prefix) {
  if (!valid_file_name(a.file_name)) return Error("invalid update artifact file name");
  // 64 hexadecimal digits, the 32 bytes of a SHA-256; both letter cases are accepted.
  if (a.sha256.size() != 64 || a.sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return Error("invalid update artifact sha256");
  auto u = pvk_common::url::parse(a.url);
  if (!u) return std::move(u).error().context("invalid update artifact URL");
  if (u->query || u->fragment) return Error("update artifact URL must not contain query or fragment");
  // With a prefix the URL must equal prefix plus file name byte for byte. Without one, any HTTPS
  // host is accepted as long as the URL carries no user name or password.
  if (release_prefix) {
    if (a.url != *release_prefix + a.file_name) return Error("update artifact URL is outside expected release prefix");
  } else if (u->scheme != "https" || !u->host || !u->username.empty() || !u->password.empty()) {
    return Error("signed update artifact URL must be an HTTPS URL without credentials");
  }
  if (u->path.empty() || u->path[0] != '/') return Error("update artifact URL has no basename");
  // The path is known to start with a slash, so rfind finds one: "/a/b/x.dmg" yields "x.dmg". A
  // path ending in a slash yields an empty name and fails.
  if (u->path.substr(u->path.rfind('/') + 1) != a.file_name) return Error("update artifact URL basename mismatch");
  return pvk_common::ok();
}

Result<VerifiedUpdate> verify_update_metadata(std::string_view metadata, std::string_view signature_text,
                                              const UpdateVerificationPolicy& policy) {
  auto sig = parse_update_signature(signature_text);
  if (!sig) return std::move(sig).error().context("invalid update signature JSON");
  if (sig->schema_version != 1) return Error("unsupported update signature schema version");
  if (sig->algorithm != "ed25519") return Error("unsupported update signature algorithm");
  auto bytes = pvk_common::password_security::base64_decode(sig->signature);
  if (!bytes) return Error("invalid canonical Base64").context("invalid update signature base64");
  if (bytes->size() != crypto_sign_BYTES) return Error("invalid update signature length or encoding");
  // Encoding the bytes again refuses other spellings of the same signature. 64 bytes leave one
  // byte for the last group, whose second character has four unused bits that a lenient decoder
  // might ignore.
  if (pvk_common::password_security::base64_encode(*bytes) != sig->signature)
    return Error("invalid update signature length or encoding");
  // Byte 63 is the top byte of the signature's little-endian scalar. A value of 32 or more sets
  // one of its three highest bits, which no valid Ed25519 signature has.
  if ((*bytes)[63] >= 32) return Error("invalid update signature bytes");
  const TrustedUpdateKey* key = nullptr;
  // Both key id and algorithm must match. The loop does not stop at a hit, so of two keys with the
  // same id the later one is used.
  for (const auto& k : policy.trusted_keys)
    if (k.key_id == sig->key_id && k.algorithm == sig->algorithm) key = &k;
  if (!key) return Error("unsupported update signature key");
  auto& sodium = sodium_state();
  std::call_once(sodium.once, [&] {
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure.
    if (sodium_init() < 0) sodium.failure = "initialising the signature library (libsodium) failed";
  });
  if (sodium.failure) return Error(*sodium.failure);
  std::string message(kSignedPrefix);
  message.append(metadata);
  if (crypto_sign_verify_detached(bytes->data(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                  key->public_key.data()) != 0)
    return Error("invalid update metadata signature");
  // Parsed only now, so the JSON reader sees no metadata that lacks a valid signature.
  auto m = parse_update_metadata(metadata);
  if (!m) return std::move(m).error().context("invalid update metadata JSON");
  if (m->schema_version != 1) return Error("unsupported update metadata schema version");
  // The key id in the signature file is not itself signed; comparing it with the one inside the
  // metadata ties the two together.
  if (m->signature_key_id != sig->key_id) return Error("update metadata signature key id mismatch");
  if (m->app != "quendrix") return Error("update metadata app mismatch");
  if (m->package_id != policy.allowed_package_id) return Error("update metadata package id is not allowed");
  // Version and release id tie the metadata to the requested release, so correctly signed metadata
  // of another release is refused.
  if (m->version != policy.expected_version) return Error("update metadata version mismatch");
  if (m->release_id != policy.release_id) return Error("update metadata release id mismatch");
  // Covers the artifacts of other platforms too: one bad name refuses the whole metadata.
  for (const auto& a : m->artifacts)
    if (!valid_file_name(a.file_name)) return Error("invalid update artifact file name");
  auto artifact = select_artifact(m->artifacts, policy.platform, policy.arch, policy.format);
  if (!artifact) return std::move(artifact).error();
  if (auto st = validate_artifact(*artifact, policy.release_prefix); !st) return std::move(st).error();
  return VerifiedUpdate{m->version, artifact->url, artifact->file_name, artifact->sha256, artifact->size};
}

}  // namespace update_hash

Result<VerifiedUpdate> fetch_verified_update(std::string_view update_url, std::string_view platform,
                                             std::string_view arch, std::string_view format) {
  auto id = common::release_id_from_update_url(update_url);
  if (!id) return std::move(id).error();
  auto display = common::validate_release_id(*id);
  if (!display) return std::move(display).error();
  // Serves both to build the two download URLs and, through the policy, to bind the artifact's URL
  // to the same release.
  const std::string prefix = common::release_prefix(*id);
  const std::string metadata_url = prefix + "quendrix-update.json";
  auto metadata = update_hash::download_metadata_sidecar(metadata_url);
  if (!metadata) return std::move(metadata).error();
  auto signature = update_hash::download_metadata_sidecar(metadata_url + ".sig");
  if (!signature) return std::move(signature).error();
  // The allowed package id is not set here and keeps the default of the policy type.
  UpdateVerificationPolicy policy;
  policy.expected_version = *display;
  policy.release_id = *id;
  policy.platform = std::string(platform);
  policy.arch = std::string(arch);
  policy.format = std::string(format);
  policy.trusted_keys = trusted_update_keys();
  policy.release_prefix = prefix;
  return update_hash::verify_update_metadata(*metadata, *signature, policy);
}

}  // namespace libquendrix::updater
