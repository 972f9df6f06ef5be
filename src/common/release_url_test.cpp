/*
 * Table tests for the three release URL functions. An accepted input is compared with the value
 * returned, a refused one with its error text, so the order of the checks and the wording are both
 * fixed here. The expected texts spell out the release host and service name, which the code takes
 * from the deployment configuration; a change there has to be repeated in these tables.
 */
#include "src/common/release_url.h"

#include <gtest/gtest.h>

#include "libs/pvk_common/url/url.h"
#include "tests/support/support.h"

namespace libquendrix::common {
namespace {

// Ends with a slash, so a case appends just the id; used alone it is the URL with an empty id.
constexpr const char* kTag = "https://releases.quendrix.net/quendrix/quendrix/releases/tag/";

// Every URL below is also in the URL parser's Node table (tests/data/url), so
// the parser's reading of it is checked against an independent one there.
TEST(ReleaseUrl, UpdateUrls) {
  // The order of the checks shows in the results. ":443" is the default port, which the parser
  // drops, so only the look at the raw text catches it. "%2e%2e" is resolved like "..", which
  // removes the "tag" segment and fails on the shape, whereas "v1%2e4" keeps its shape and fails
  // on the '%' in the id.
  struct Case {
    std::string url;
    std::string want;  // the release id, or the start of the error
  } cases[] = {
      {std::string(kTag) + "v1.4.2", "v1.4.2"},
      {std::string(kTag) + "v1.4.2/", "v1.4.2"},
      {"https://RELEASES.quendrix.net/quendrix/quendrix/releases/tag/1.4.2", "1.4.2"},
      {"https://releases.quendrix.net:443/quendrix/quendrix/releases/tag/v1.4.2",
       "Update URL must not contain credentials or an explicit port: "},
      {"https://user@releases.quendrix.net/quendrix/quendrix/releases/tag/v1.4.2",
       "Update URL must not contain credentials or an explicit port: "},
      {"https://releases.quendrix.net:8443/quendrix/quendrix/releases/tag/v1.4.2",
       "Update URL must not contain credentials or an explicit port: "},
      {std::string(kTag) + "v1.4.2?", "Update URL must not contain query or fragment: "},
      {std::string(kTag) + "v1.4.2#", "Update URL must not contain query or fragment: "},
      {"http://releases.quendrix.net/quendrix/quendrix/releases/tag/v1.4.2",
       "Update URL is not a Quendrix release server HTTPS release URL: "},
      {"https://other.example/quendrix/quendrix/releases/tag/v1.4.2",
       "Update URL is not a Quendrix release server HTTPS release URL: "},
      {"https://releases.quendrix.net/quendrix/quendrix/releases/tags/v1.4.2",
       "Update URL is not a Quendrix release tag URL: "},
      {"https://releases.quendrix.net/quendrix/Quendrix/releases/tag/v1.4.2",
       "Update URL is not a Quendrix release tag URL: "},
      {std::string(kTag) + "v1.4.2/x", "Update URL is not a Quendrix release tag URL: "},
      {std::string(kTag) + "v1.4.2//", "Update URL is not a Quendrix release tag URL: "},
      {std::string(kTag), "Update URL has no release id: "},
      {std::string(kTag) + "..", "Update URL is not a Quendrix release tag URL: "},  // the parser resolves ".."
      {std::string(kTag) + "%2e%2e", "Update URL is not a Quendrix release tag URL: "},
      {std::string(kTag) + "v1%2e4", "Update URL has no release id: "},
      {std::string(kTag) + "a\\b", "Update URL is not a Quendrix release tag URL: "},  // '\' is a '/' in https
      {"not a url", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto id = release_id_from_update_url(c.url);
    const std::string got = id ? *id : id.error().message();
    // Only the start is compared, because the errors end with the URL, which is checked separately
    // below.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.url << " -> " << got;
    // The error for "not a url" comes from the parser and need not end with the input, so it is
    // left out of this check.
    if (!id && c.want.rfind("Update URL", 0) == 0) {
      EXPECT_EQ(got.substr(got.size() - c.url.size()), c.url);
    }
  }
}

TEST(ReleaseUrl, DisplayVersions) {
  // "65535.0.1" is the largest value allowed in a part, and "70000.1.1" has as many digits but is
  // above it. The two all-zero ids pass the shape check and fail on the value, hence their
  // different error.
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"v1.4.2", "1.4.2"},
      {"1.4.2", "1.4.2"},
      {"01.02.03", "01.02.03"},
      {"65535.0.1", "65535.0.1"},
      {"1.2", "Release id is not a stable display version: 1.2"},
      {"1.2.3.4", "Release id is not a stable display version: 1.2.3.4"},
      {"1.2.3-beta", "Release id is not a stable display version: 1.2.3-beta"},
      {"V1.2.3", "Release id is not a stable display version: V1.2.3"},
      {"70000.1.1", "Release id is not a stable display version: 70000.1.1"},
      {"vv1.2.3", "Release id is not a stable display version: vv1.2.3"},
      {"1..3", "Release id is not a stable display version: 1..3"},
      {"0.0.0", "Release id has invalid display version: 0.0.0"},
      {"v0.0.0", "Release id has invalid display version: v0.0.0"},
  };
  for (const auto& c : cases) {
    auto v = validate_release_id(c.id);
    // The whole text is compared here. Errors quote the id as given, so "v0.0.0" keeps its "v"
    // although the check ran without it.
    EXPECT_EQ(v ? *v : v.error().message(), c.want) << c.id;
  }
  // The prefix keeps the "v" and ends with a slash, ready for a file name to be appended.
  EXPECT_EQ(release_prefix("v1.4.2"), "https://releases.quendrix.net/quendrix/quendrix/releases/download/v1.4.2/");
}

}  // namespace
}  // namespace libquendrix::common
