/*
 * Checks the URL allowlist with one accepted release URL and a table of near misses, then the rule
 * for a single path segment by itself.
 */
#include "src/updater/artifact_url.h"

#include <gtest/gtest.h>

#include <string>

namespace libquendrix::updater {
namespace {

TEST(ReleaseUrl, ArtifactAllowlist) {
  // Ends in the slash after the tag, so cases appended to it vary just the file name, extra path,
  // query or fragment.
  const std::string base = "https://releases.quendrix.net/quendrix/quendrix/releases/download/v1.4.2/";
  // Port 443 and the upper-case host lead to the same server as the accepted URL, yet are refused:
  // the spelling itself has to match.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {base + "Quendrix-1.4.2-x86_64.dmg", true},
      {base + "Quendrix-1.4.2-x86_64.dmg/extra", false},
      {"https://releases.quendrix.net/quendrix/quendrix/releases/Download/v1.4.2/a.dmg", false},
      {"https://releases.quendrix.net:443/quendrix/quendrix/releases/download/v1.4.2/a.dmg", false},
      {"https://releases.quendrix.net:8443/quendrix/quendrix/releases/download/v1.4.2/a.dmg", false},
      {"https://RELEASES.quendrix.net/quendrix/quendrix/releases/download/v1.4.2/a.dmg", false},
      {"https://u@releases.quendrix.net/quendrix/quendrix/releases/download/v1.4.2/a.dmg", false},
      {base + "a.dmg?x=1", false},
      {base + "a.dmg#f", false},
      {base + "..", false},
      {base + "a:b.dmg", false},
      {"https://releases.quendrix.net/quendrix/quendrix/releases/download//a.dmg", false},
      {"http://releases.quendrix.net/quendrix/quendrix/releases/download/v1.4.2/a.dmg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_artifact_url(c.url), c.allowed) << c.url;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b"}) EXPECT_FALSE(is_single_path_segment(bad)) << bad;
  EXPECT_TRUE(is_single_path_segment("Quendrix.dmg"));
}

}  // namespace
}  // namespace libquendrix::updater
