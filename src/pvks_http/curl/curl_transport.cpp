/*
 * Carries out HTTP requests with libcurl, one fresh handle for each. apply turns the request's
 * settings into options, perform adds URL, method, body and headers and runs the transfer, and
 * on_header and on_body fill a Collected on the way. From that and the result code perform builds
 * a Response or an HttpError. The call blocks until the transfer ends, and everything the handle
 * points at must live that long.
 */
#include "src/pvks_http/curl/curl_transport.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <strings.h>

namespace libquendrix::pvks_http::http_client::curl {

namespace {

// Bodies are held in memory; larger answers are refused.
constexpr size_t kMaxBody = size_t(16) << 20;

// Owns the handle and both lists. libcurl does not copy the lists, so they are freed only here,
// after the transfer. A copy of this struct would free them twice. `h` may be null, which apply
// checks first.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connect_list = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_list);
    if (h) curl_easy_cleanup(h);
  }
};

// Applies the request's settings to a handle; the library's refusal in words.
// The handle only points at the request's texts (the library copies strings it
// is given, but not blobs), so the request outlives the transfer.
std::optional<std::string> apply(Easy& e, const Request& r) {
  if (!e.h) return std::string("the HTTP library could not make a handle");
  const ClientSettings& s = *r.settings;
  // curl_easy_setopt is variadic and converts nothing, so callers must pass the exact type an
  // option expects; that is why the numbers are written as 1L or cast to long.
  auto set = [&](CURLoption opt, auto value) -> std::optional<std::string> {
    const CURLcode rc = curl_easy_setopt(e.h, opt, value);
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    return std::nullopt;
  };
  std::optional<std::string> err;
  // Keeps the first refusal; the remaining options are still set, but their errors are dropped.
  auto check = [&](std::optional<std::string> result) {
    if (result && !err) err = std::move(result);
  };
  check(set(CURLOPT_NOSIGNAL, 1L));
  check(set(CURLOPT_PROTOCOLS_STR, "http,https"));
  // Limits only the targets of redirects; the first URL may still be http.
  check(set(CURLOPT_REDIR_PROTOCOLS_STR, s.https_redirects_only ? "https" : "http,https"));
  check(set(CURLOPT_FOLLOWLOCATION, 1L));
  check(set(CURLOPT_MAXREDIRS, 10L));
  // TLS: the flavour's roots, or the library's default for Plain.
  if (s.tls != TlsType::Plain) {
    // Only the struct is copied by libcurl; the certificate bytes stay in r.ca, so the local
    // `blob` may go but r.ca may not.
    curl_blob blob{const_cast<char*>(r.ca.data()), r.ca.size(), CURL_BLOB_NOCOPY};
    // Null clears the library's default CA file and directory, which could otherwise add roots to
    // those in the blob.
    check(set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
    check(set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
    check(set(CURLOPT_CAINFO_BLOB, &blob));
    check(set(CURLOPT_PROXY_CAINFO_BLOB, &blob));
  }
  if (s.accept_invalid) {
    check(set(CURLOPT_SSL_VERIFYPEER, 0L));
    check(set(CURLOPT_SSL_VERIFYHOST, 0L));
    check(set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L));
    check(set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L));
  }
  // No proxy of ours means none at all: the library would read the environment.
  check(set(CURLOPT_PROXY, s.proxy.c_str()));
  if (!s.proxy.empty() && r.proxy_username && r.proxy_password) {
    check(set(CURLOPT_PROXYUSERNAME, r.proxy_username));
    check(set(CURLOPT_PROXYPASSWORD, r.proxy_password));
  }
  if (s.connect_timeout_ms) check(set(CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout_ms)));
  if (s.timeout_ms) check(set(CURLOPT_TIMEOUT_MS, long(s.timeout_ms)));
  // Ends a transfer that stays below 1 byte per second for stall_seconds; a slow one that still
  // moves goes on.
  if (s.stall_seconds) {
    check(set(CURLOPT_LOW_SPEED_LIMIT, 1L));
    check(set(CURLOPT_LOW_SPEED_TIME, long(s.stall_seconds)));
  }
  for (const auto& entry : r.connect_to) e.connect_list = curl_slist_append(e.connect_list, entry.c_str());
  if (e.connect_list) check(set(CURLOPT_CONNECT_TO, e.connect_list));
  return err;
}

// The state shared by the two callbacks and perform. The flags record why on_body stopped a
// transfer, since libcurl reports the same write error for each reason.
struct Collected {
  std::string body;
  std::string reason;
  std::string location;  // the Location header of the last response
  bool too_large = false;
  CURL* handle = nullptr;
  BodySink* sink = nullptr;  // streaming: the body goes here
  bool started = false;
  bool declined = false;  // the sink did not want this answer's body
};

// Returning fewer bytes than were offered makes libcurl abort with CURLE_WRITE_ERROR. With a sink
// the data is passed on and no size limit applies; without one it gathers in `body`.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  if (c->sink) {
    if (!c->started) {
      c->started = true;
      long status = 0;
      curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &status);
      if (c->sink->start && !c->sink->start(status)) {
        c->declined = true;
        return 0;
      }
    }
    return c->sink->data(data, size * n) ? size * n : 0;
  }
  // Tested before appending, so the stored body never passes 16,777,216 bytes; exactly that many
  // are accepted.
  if (c->body.size() + size * n > kMaxBody) {
    c->too_large = true;
    return 0;
  }
  if (c->body.empty()) {
    // Room for an announced length within the limit at once: a body grown by
    // doubling holds its old and its new copy at once.
    curl_off_t announced = -1;
    // Stays at -1 when the server announces no length; the body then grows as data arrives.
    curl_easy_getinfo(c->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && size_t(announced) <= kMaxBody) c->body.reserve(size_t(announced));
  }
  c->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * n);
  // Each status line starts a new response (a proxy's, a redirect's): the last counts.
  if (line.substr(0, 5) == "HTTP/") {
    const size_t code = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which leaves "Not Found". A status
    // line without a second space gives an empty reason.
    const size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    c->reason = reason == std::string_view::npos ? "" : std::string(line.substr(reason + 1));
    while (!c->reason.empty() && (c->reason.back() == '\r' || c->reason.back() == '\n')) c->reason.pop_back();
    c->body.clear();
    c->location.clear();
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    c->location = std::string(value);
  }
  return size * n;
}

// Fills the first field of HttpError. Bad URLs, lack of memory, stops by a callback and too many
// redirects give false; anything else, such as a refused connection, a failed TLS handshake or a
// timeout, gives true.
bool is_request_level(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_TOO_MANY_REDIRECTS:
      return false;
    default:
      return true;
  }
}

class CurlTransport final : public Transport {
 public:
  // Applies the settings to a throwaway handle, so a refusal shows up without anything being sent.
  std::optional<std::string> check(const Request& request) override {
    Easy e;
    return apply(e, request);
  }

  HttpResult perform(const Request& request) override {
    Easy e;
    if (auto err = apply(e, request)) return HttpError{false, *err};
    const std::string_view method = request.method;
    const std::string_view url = request.url;
    BodySink* const sink = request.sink;
    Collected collected;
    collected.handle = e.h;
    collected.sink = sink;
    const std::string url_text(url);
    const std::string custom_method(method);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e.h, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &collected);
    if (method == "HEAD") {
      curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(e.h, CURLOPT_POST, 1L);
      // libcurl keeps only the pointer, so request.body must stay unchanged during the transfer.
      // The explicit size lets the body contain zero bytes.
      curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    } else if (method != "GET") {
      curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, custom_method.c_str());
    }
    if (request.headers) {
      for (const auto& header : *request.headers) e.headers = curl_slist_append(e.headers, header.c_str());
    }
    if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    const CURLcode rc = curl_easy_perform(e.h);
    // A body that the sink declined is not a failure: the caller gets the status and reason with
    // an empty body.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && collected.declined)) {
      std::string detail = curl_easy_strerror(rc);
      if (collected.too_large) detail = fmt::format("the answer is larger than {} bytes", kMaxBody);
      // An unsupported scheme in the first URL gives the same code as a refused redirect; a stored
      // Location tells the two apart.
      if (rc == CURLE_WRITE_ERROR && sink) detail = "the transfer was stopped";
      else if (rc == CURLE_UNSUPPORTED_PROTOCOL && request.settings->https_redirects_only &&
               !collected.location.empty())
        detail = fmt::format("refused to follow a redirect to a URL that is not https: {}", collected.location);
      else if (errbuf[0]) detail = fmt::format("{}: {}", detail, errbuf);
      return HttpError{is_request_level(rc), fmt::format("error sending request for url ({}): {}", url, detail)};
    }
    Response r;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &r.status);
    r.reason = std::move(collected.reason);
    r.body = std::move(collected.body);
    return r;
  }
};

}  // namespace

std::shared_ptr<Transport> make_transport() { return std::make_shared<CurlTransport>(); }

}  // namespace libquendrix::pvks_http::http_client::curl
