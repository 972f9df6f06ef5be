/*
 * Checks the fingerprint steps from two sides. The byte format is compared with a separate Python
 * implementation, which needs python3 with the cryptography package, and the gathering runs on
 * fake network and system sources, so the expected values do not depend on the machine. The field
 * tests then lean on the format test: they compare against fingerprint_of_text for texts that the
 * Python side has already confirmed.
 */
#include "libs/pvk_common/fingerprint.h"

#include <gtest/gtest.h>

#include <sstream>

#include "libs/pvk_common/config/deployment.h"
#include "libs/sys/network.h"
#include "libs/sys/system_info.h"
#include "libs/sys/testing/fakes.h"
#include "tests/support/support.h"

namespace {

namespace fp = pvk_common::fingerprint;

std::string hex_of(const std::vector<uint8_t>& v) { return qx_test::to_hex(std::string(v.begin(), v.end())); }

// SHA-512 and AES-128-ECB from python3-cryptography, following the same block rule;
// one line of hex per text.
std::vector<std::string> reference(const std::vector<std::string>& texts) {
  // The first argument is the key in hex. Each further one is a text in hex behind an "x", which
  // arg[1:] drops again.
  static const char* script = R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def fingerprint(key, text):
  head, tail = (text[:-32], text[-32:]) if len(text) > 32 else (b'', text)
  h = hashes.Hash(hashes.SHA512()); h.update(head); out = h.finalize()
  if tail:
    if len(tail) > 16:
        b1, b2 = tail[:len(tail) - 16].ljust(16, b'\0'), tail[-16:]
    else:
        b1, b2 = tail.ljust(16, b'\0'), bytes(16)
    for b in (b1, b2):
        enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        out += enc.update(b) + enc.finalize()
  return out.hex()
key = bytes.fromhex(sys.argv[1])
for arg in sys.argv[2:]:
  print(fingerprint(key, bytes.fromhex(arg[1:])))
)";
  const auto& k = pvk_common::config::kFingerprintKey;
  std::vector<std::string> args{qx_test::to_hex(std::string(k.begin(), k.end()))};
  for (const auto& t : texts) args.push_back(fmt::format("x{}", qx_test::to_hex(t)));  // never an empty argument
  auto r = qx_test::run_python(script, args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), texts.size());
  // EXPECT does not stop the test, so the list is brought to the right length to keep the caller's
  // want[i] in range after a failed run.
  lines.resize(texts.size());
  return lines;
}

TEST(Fingerprint, MatchesIndependentComputation) {
  std::string long_text;
  // The 26-letter cycle does not line up with 16-byte blocks, so swapped or shifted blocks change
  // the result.
  for (int i = 0; i < 100; ++i) long_text.push_back(static_cast<char>('A' + i % 26));
  std::vector<std::string> texts;
  // The lengths sit on both sides of each limit: 0 has no tail, 16 and 17 are the change from one
  // filled block to two, and 32 and 33 the change from an empty head to a one-byte head.
  for (size_t len : {0, 1, 16, 17, 31, 32, 33, 48, 100}) texts.push_back(long_text.substr(0, len));
  texts.push_back("\n");
  // The same text that KeysSelectFields assembles from single fields, so its comparison there
  // rests on the Python result.
  texts.push_back("\nLETest CPU8macosx86_64123456789       0011223344550000");
  auto want = reference(texts);
  for (size_t i = 0; i < texts.size(); ++i) {
    auto got = fp::fingerprint_of_text(texts[i]);
    EXPECT_EQ(got.size(), texts[i].empty() ? 64u : 96u) << i;
    EXPECT_EQ(hex_of(got), want[i]) << i;
  }
}

TEST(Fingerprint, KeysSelectFields) {
  fp::FingerprintInfo info;
  info.brand = "Test CPU";
  info.cores = "8";
  info.id = fp::id_field("123456789");
  info.addr = fp::addr_field("00:11:22:33:44:55");
  EXPECT_EQ(info.id, "123456789       ");
  EXPECT_EQ(info.addr, "0011223344550000");

  const std::string empty_sha512 =
      "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
      "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
  EXPECT_EQ(hex_of(fp::compute_fingerprint(info, {})), empty_sha512);
  EXPECT_EQ(hex_of(fp::compute_fingerprint(info, {"nosuch", "other"})), empty_sha512);
  // An unknown key adds nothing, also when it stands beside a known one.
  EXPECT_EQ(fp::compute_fingerprint(info, {"id", "nosuch"}), fp::compute_fingerprint(info, {"id"}));

  // "eol" alone: B1 = line feed + 15 zeros, B2 = zeros.
  auto eol = fp::compute_fingerprint(info, {"eol"});
  ASSERT_EQ(eol.size(), 96u);
  EXPECT_EQ(eol, fp::fingerprint_of_text("\n"));  // checked against the peer above
  // One byte goes entirely into the tail, so the digest part is still that of empty input.
  EXPECT_EQ(hex_of(std::vector<uint8_t>(eol.begin(), eol.begin() + 64)), empty_sha512);

  // Line feed, "LE", "macos" and "x86_64" are the struct's defaults, so changing one of them
  // breaks this comparison.
  auto all = fp::compute_fingerprint(info, {"eol", "endianness", "brand", "cores", "platform", "arch", "id", "addr"});
  EXPECT_EQ(all, fp::fingerprint_of_text("\nLETest CPU8macosx86_64123456789       0011223344550000"));
}

TEST(Fingerprint, IdFieldNeverSplitsACharacter) {
  // 19 bytes are cut to 16, which leaves no room for padding.
  EXPECT_EQ(fp::id_field("0123456789abcdefXYZ"), "0123456789abcdef");
  // 15 ASCII bytes then a 2-byte character: cut before it, then pad by characters.
  EXPECT_EQ(fp::id_field("abcdefghijklmno\xC3\xA9z"), "abcdefghijklmno ");
  EXPECT_EQ(fp::id_field(""), std::string(16, ' '));
  EXPECT_EQ(fp::addr_field(""), std::string(16, '0'));
}

TEST(Fingerprint, MacAddressSources) {
  // The test keeps its own pointer to the fake, and find_mac_address asks the source afresh on
  // each call, so every change below shows in the next call.
  auto net = std::make_shared<sys::FakeNetwork>();
  sys::ScopedSource<sys::NetworkSource> guard(sys::network_source(), net);
  // Only the third link is usable: the first address is all zeros and the second has 20 bytes.
  net->links = {{"lo", {0, 0, 0, 0, 0, 0}}, {"ib0", std::vector<uint8_t>(20, 1)}, {"eth0", {0xaa, 0xbb, 0xcc, 0x01, 0x02, 0x03}}};
  net->route_interface = "en0";
  net->hardware_texts["en0"] = "ether a4:83:e7:0F:aa:b1 ";
  EXPECT_EQ(fp::find_mac_address(), "a4:83:e7:0F:aa:b1");  // the case as printed

  // Dashes do not match the pattern, so the result comes from the link bytes and is printed in
  // upper case.
  net->hardware_texts["en0"] = "ether a4-83-e7-0f-aa-b1";  // wrong format: fallback
  EXPECT_EQ(fp::find_mac_address(), "AA:BB:CC:01:02:03");
  net->route_interface.reset();  // no default route
  EXPECT_EQ(fp::find_mac_address(), "AA:BB:CC:01:02:03");
  // Drops eth0 and leaves the two links that are skipped, so no address is found.
  net->links.resize(2);
  EXPECT_EQ(fp::find_mac_address(), "");
}

TEST(Fingerprint, GatherFromSources) {
  auto net = std::make_shared<sys::FakeNetwork>();
  auto sysinfo = std::make_shared<sys::FakeSystemInfo>();
  sys::ScopedSource<sys::NetworkSource> g1(sys::network_source(), net);
  sys::ScopedSource<sys::SystemInfoSource> g2(sys::system_info_source(), sysinfo);
  net->links = {{"eth0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}};
  // The differing speeds show that the first processor supplies the frequency, while cores counts
  // the entries.
  sysinfo->cpus = {{"Brand X", 3200}, {"Brand X", 1200}};
  sysinfo->physical = 2;
  // 2^34 bytes does not fit in 32 bits, so a narrowed memory size would fail here.
  sysinfo->memory = 17179869184ull;
  auto info = fp::gather_info("Office-Mac-2");
  EXPECT_EQ(info.brand, "Brand X");
  EXPECT_EQ(info.speed_max, "3200");
  EXPECT_EQ(info.cores, "2");
  EXPECT_EQ(info.physical_cores, "2");
  EXPECT_EQ(info.mem_total, "17179869184");
  EXPECT_EQ(info.id, "Office-Mac-2    ");
  EXPECT_EQ(info.addr, "0011223344550000");

  sysinfo->cpus.clear();
  sysinfo->plan = sys::FailPlan::always();  // every reader fails
  // gather_info still returns a record when its readers fail; the expectations below fix the
  // fallback for each value.
  auto bare = fp::gather_info("1");
  EXPECT_EQ(bare.brand, "");
  EXPECT_EQ(bare.speed_max, "");
  EXPECT_EQ(bare.cores, "0");
  EXPECT_EQ(bare.physical_cores, "1");
}

}  // namespace
