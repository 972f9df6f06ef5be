/*
 * Tests the grant set without storage or configuration: its JSON form, the active rule,
 * identifiers, pruning, re-dating, listing, reset and the clock. Expected JSON is put together by
 * hand and expected digests come from Python's hashlib, so an error in the tested writer or hash
 * cannot confirm itself; a Python interpreter must therefore be available. Most tests pass a fixed
 * instant instead of reading the clock, which keeps the boundary cases exact.
 */
#include "src/trusted_devices/grants.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "tests/support/support.h"

namespace {

using namespace libquendrix::trusted_devices;

Bytes32 filled(uint8_t v) {
  Bytes32 b;
  b.fill(v);
  return b;
}

// "[v,v,...]" with n elements, written independently of the code under test.
std::string arr(int v, int n = 32) {
  // The value is an int and the length is free, so that arr(256), arr(-1) and arr(3, 31) can write
  // arrays that no Bytes32 could hold.
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += fmt::format("{}{}", i ? "," : "", v);
  return s + "]";
}

std::string hex_of(const Bytes32& b) { return qx_test::to_hex(std::string(b.begin(), b.end())); }

// SHA-256 by Python's hashlib, over hex input.
std::string py_sha256_hex(const std::string& data) {
  // The data travels as hex because a command-line argument cannot carry zero bytes. print() ends
  // its output with a newline, which is stripped below before the comparison.
  auto r = qx_test::run_python("import hashlib,sys;print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest())",
                               {qx_test::to_hex(data)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The id is derived from the time, and `v` fills the verifier. Records made with the default `v`
// share one record identifier, which pruning does not look at but active_records does, so tests of
// the latter pass distinct values.
Record rec(int64_t time, std::optional<int64_t> expires, bool legacy = false, uint8_t v = 1) {
  Record r;
  r.verifier = filled(v);
  r.info.time = time;
  r.info.expires_at = expires;
  r.info.id = "dev" + std::to_string(time);
  r.legacy = legacy;
  return r;
}

TEST(GrantJson, WritesMembersInOrderWithEscaping) {
  Grants g;
  // Distinct values from 0 to 31 would expose a wrong byte order, which a uniformly filled array
  // could not.
  for (int i = 0; i < 32; ++i) g.generation[i] = static_cast<uint8_t>(i);
  Record a;
  a.verifier = filled(7);
  a.info = {1700000000000, 0, "a\"b\x01\\", "/\xC3\xBC\x7F", "mac\n\t\r\b\f\x1f"};
  Record b;
  b.verifier = filled(0);
  // The opposite of the first record: a negative time, no expiry, empty strings, and an origin,
  // which must appear only for this record.
  b.info = {-1, std::nullopt, "", "", ""};
  b.legacy = true;
  b.origin = filled(255);
  g.records = {a, b};

  std::string gen = "[";
  for (int i = 0; i < 32; ++i) gen += fmt::format("{}{}", i ? "," : "", i);
  gen += "]";
  const std::string expected =
      "{\"scope\":null,\"generation\":" + gen + ",\"records\":[" +
      "{\"verifier\":" + arr(7) +
      ",\"info\":{\"time\":1700000000000,\"expires_at\":0,\"id\":\"a\\\"b\\u0001\\\\\",\"name\":\"/\xC3\xBC\x7F\","
      "\"platform\":\"mac\\n\\t\\r\\b\\f\\u001f\"},\"legacy\":false}," +
      "{\"verifier\":" + arr(0) +
      ",\"info\":{\"time\":-1,\"expires_at\":null,\"id\":\"\",\"name\":\"\",\"platform\":\"\"},\"legacy\":true,"
      "\"origin\":" + arr(255) + "}]}";
  EXPECT_EQ(g.to_json(), expected);

  // Reading the hand-written text, not the writer's output, checks the reader on its own as well
  // as the round trip.
  auto back = Grants::from_json(expected);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, g);

  g.scope = filled(9);
  g.records.clear();
  EXPECT_EQ(g.to_json(), "{\"scope\":" + arr(9) + ",\"generation\":" + gen + ",\"records\":[]}");
}

// The reader's strictness: object and array forms, unknown and repeated keys,
// integer and byte ranges, trailing content.
TEST(GrantJson, ReaderStrictnessTable) {
  const std::string B = arr(3);
  const std::string INFO = R"({"time":5,"expires_at":0,"id":"i","name":"n","platform":"p"})";
  // Leaves out scope, so each case built with it also relies on scope being optional.
  auto set_with = [&](const std::string& record) {
    return "{\"generation\":" + B + ",\"records\":[" + record + "]}";
  };
  auto rec_with_info = [&](const std::string& info) { return set_with("{\"verifier\":" + B + ",\"info\":" + info + "}"); };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // Limits are tested from both sides where possible: 31 and 33 elements, 255 and 256, and the
  // int64_t extremes with their outer neighbours. In the fractional and string byte cases, arr(1,
  // 31) loses its opening bracket and gains a leading comma, so the array has exactly 32 elements
  // and only the first one can be the cause of the refusal.
  const std::vector<Case> cases = {
      {"object minimal", "{\"generation\":" + B + ",\"records\":[]}", true},
      {"keys in any order", "{\"records\":[],\"scope\":null,\"generation\":" + B + "}", true},
      {"surrounding whitespace", " \n\t{\"generation\":" + B + ",\"records\":[]}\r\n ", true},
      {"trailing content", "{\"generation\":" + B + ",\"records\":[]} x", false},
      {"two values", "{\"generation\":" + B + ",\"records\":[]}{}", false},
      {"array form", "[null," + B + ",[]]", true},
      {"array form with scope", "[" + B + "," + B + ",[]]", true},
      {"array form too short", "[null," + B + "]", false},
      {"array form too long", "[null," + B + ",[],1]", false},
      {"unknown key skipped", "{\"generation\":" + B + ",\"x\":{\"y\":[1,{\"z\":null}]},\"records\":[]}", true},
      {"unknown key, malformed value", "{\"generation\":" + B + ",\"x\":[1,],\"records\":[]}", false},
      {"escaped key unescaped before comparing", "{\"gen\\u0065ration\":" + B + ",\"records\":[]}", true},
      {"key case matters", "{\"Generation\":" + B + ",\"records\":[]}", false},
      {"repeated generation", "{\"generation\":" + B + ",\"generation\":" + B + ",\"records\":[]}", false},
      {"missing records", "{\"generation\":" + B + "}", false},
      {"missing generation", "{\"records\":[]}", false},
      {"records not an array", "{\"generation\":" + B + ",\"records\":{}}", false},
      {"generation of 31", "{\"generation\":" + arr(3, 31) + ",\"records\":[]}", false},
      {"generation of 33", "{\"generation\":" + arr(3, 33) + ",\"records\":[]}", false},
      {"byte 256", "{\"generation\":" + arr(256) + ",\"records\":[]}", false},
      {"byte 255", "{\"generation\":" + arr(255) + ",\"records\":[]}", true},
      {"negative byte", "{\"generation\":" + arr(-1) + ",\"records\":[]}", false},
      {"fractional byte", "{\"generation\":[1.0" + arr(1, 31).substr(1).insert(0, ",") + ",\"records\":[]}", false},
      {"byte as string", "{\"generation\":[\"1\"" + arr(1, 31).substr(1).insert(0, ",") + ",\"records\":[]}", false},
      {"generation null", "{\"generation\":null,\"records\":[]}", false},
      {"scope null", "{\"scope\":null,\"generation\":" + B + ",\"records\":[]}", true},
      {"record minimal", set_with("{\"verifier\":" + B + ",\"info\":" + INFO + "}"), true},
      {"record repeated verifier", set_with("{\"verifier\":" + B + ",\"verifier\":" + B + ",\"info\":" + INFO + "}"), false},
      {"record without info", set_with("{\"verifier\":" + B + "}"), false},
      {"record legacy null", set_with("{\"verifier\":" + B + ",\"info\":" + INFO + ",\"legacy\":null}"), false},
      {"record legacy string", set_with("{\"verifier\":" + B + ",\"info\":" + INFO + ",\"legacy\":\"true\"}"), false},
      {"record origin null", set_with("{\"verifier\":" + B + ",\"info\":" + INFO + ",\"origin\":null}"), true},
      {"record extra key", set_with("{\"verifier\":" + B + ",\"info\":" + INFO + ",\"note\":\"x\"}"), true},
      {"record array of two", set_with("[" + B + "," + INFO + "]"), true},
      {"record array of four", set_with("[" + B + "," + INFO + ",true,null]"), true},
      {"record array of five", set_with("[" + B + "," + INFO + ",true,null,1]"), false},
      {"record array of one", set_with("[" + B + "]"), false},
      {"info array form", rec_with_info(R"([5,null,"i","n","p"])"), true},
      {"info array of four", rec_with_info(R"([5,null,"i","n"])"), false},
      {"info without expires_at", rec_with_info(R"({"time":5,"id":"i","name":"n","platform":"p"})"), true},
      {"info without id", rec_with_info(R"({"time":5,"name":"n","platform":"p"})"), false},
      {"time fraction", rec_with_info(R"({"time":1.5,"id":"i","name":"n","platform":"p"})"), false},
      {"time exponent", rec_with_info(R"({"time":1e3,"id":"i","name":"n","platform":"p"})"), false},
      {"time string", rec_with_info(R"({"time":"1","id":"i","name":"n","platform":"p"})"), false},
      {"time null", rec_with_info(R"({"time":null,"id":"i","name":"n","platform":"p"})"), false},
      {"time i64 max", rec_with_info(R"({"time":9223372036854775807,"id":"i","name":"n","platform":"p"})"), true},
      {"time above i64", rec_with_info(R"({"time":9223372036854775808,"id":"i","name":"n","platform":"p"})"), false},
      {"time i64 min", rec_with_info(R"({"time":-9223372036854775808,"id":"i","name":"n","platform":"p"})"), true},
      {"time below i64", rec_with_info(R"({"time":-9223372036854775809,"id":"i","name":"n","platform":"p"})"), false},
      {"expires_at string", rec_with_info(R"({"time":1,"expires_at":"0","id":"i","name":"n","platform":"p"})"), false},
      {"id number", rec_with_info(R"({"time":1,"id":1,"name":"n","platform":"p"})"), false},
      {"id with bad escape", rec_with_info(R"({"time":1,"id":"\x","name":"n","platform":"p"})"), false},
      {"repeated info key", rec_with_info(R"({"time":1,"time":2,"id":"i","name":"n","platform":"p"})"), false},
  };
  for (const auto& c : cases) {
    auto r = Grants::from_json(c.text);
    // The reader's message is printed only for a refused text, since a successful result has no
    // error to ask for.
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << c.text << (r.ok() ? "" : " -> " + r.error().message());
  }
}

TEST(GrantJson, ReaderDefaultsAndDescriptions) {
  const std::string B = arr(3);
  // An object set holding an object record whose info is an array: the forms may be mixed from one
  // level to the next.
  auto g = Grants::from_json("{\"generation\":" + B + ",\"records\":[{\"verifier\":" + B +
                             ",\"info\":[5,null,\"i\",\"n\",\"p\"],\"origin\":null}]}");
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->scope);
  ASSERT_EQ(g->records.size(), 1u);
  EXPECT_FALSE(g->records[0].legacy);
  EXPECT_FALSE(g->records[0].origin);
  EXPECT_FALSE(g->records[0].info.expires_at);

  // An unknown key disappears at the next write.
  auto extra = Grants::from_json("{\"generation\":" + B + ",\"records\":[],\"extra\":1}");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->to_json().find("extra"), std::string::npos);

  // With scope and generation but no records, the array stops at two of three elements. Only a
  // part of the message is compared, because the position in the text follows it.
  auto short_set = Grants::from_json("[null," + B + "]");
  ASSERT_FALSE(short_set.ok());
  EXPECT_NE(short_set.error().message().find("struct Grants with 3 elements"), std::string::npos);
  // The info array ends after time 1 and expiry 2. The message must still name DeviceInfo, which
  // shows that the enclosing record and set did not replace the inner description with their own.
  auto short_info = Grants::from_json("{\"generation\":" + B + ",\"records\":[[" + B + ",[1,2]]]}");
  ASSERT_FALSE(short_info.ok());
  EXPECT_NE(short_info.error().message().find("struct DeviceInfo with 5 elements"), std::string::npos);
}

TEST(GrantJson, LegacyListStrictness) {
  struct Case {
    std::string text;
    bool ok;
  };
  // An hwid may have any length, from none to the 34 bytes used here, unlike the fixed arrays of a
  // grant. An entry in array form is refused, and so is a single object outside a list.
  const std::vector<Case> cases = {
      {R"([])", true},
      {R"([{"hwid":[],"time":1,"id":"a","name":"b","platform":"c"}])", true},
      {R"([{"hwid":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34],"time":1,"expires_at":null,"id":"a","name":"b","platform":"c"}])", true},
      {R"([{"hwid":[256],"time":1,"id":"a","name":"b","platform":"c"}])", false},
      {R"([{"time":1,"id":"a","name":"b","platform":"c"}])", false},
      {R"([[[1],1,null,"a","b","c"]])", false},
      {R"([{"hwid":[1],"hwid":[1],"time":1,"id":"a","name":"b","platform":"c"}])", false},
      {R"({"hwid":[1],"time":1,"id":"a","name":"b","platform":"c"})", false},
      {R"([{"hwid":[1],"time":1,"id":"a","name":"b","platform":"c","x":[]}])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LegacyDevice::list_from_json(c.text).ok(), c.ok) << c.text;
  // The keys are out of order and the time is negative, so each value must reach its field by name
  // and not by position.
  auto l = LegacyDevice::list_from_json(R"([{"platform":"c","hwid":[9,8],"time":-3,"expires_at":4,"id":"a","name":"b"}])");
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].hwid, (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ((*l)[0].info, (DeviceInfo{-3, 4, "a", "b", "c"}));
}

TEST(GrantRecords, ActiveRule) {
  const int64_t now = 1000;
  struct Case {
    int64_t time;
    std::optional<int64_t> expires;
    bool active;
  };
  // Both ends of the span at now = 1000: a start equal to now is active, an expiry equal to now is
  // not. A record that never expires is still inactive while its start lies ahead.
  const Case cases[] = {
      {now, 0, true},       {now, now, false},   {now, std::nullopt, false}, {now + 1, 0, false},
      {now - 1, now + 1, true}, {0, now - 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rec(c.time, c.expires).is_active_at(now), c.active) << c.time << " " << c.expires.value_or(-1);
}

TEST(GrantRecords, IdentifierIsSha256OfOriginOrVerifier) {
  Record r = rec(1, 0);
  r.verifier = filled(0xAB);
  EXPECT_EQ(hex_of(r.record_id()), py_sha256_hex(std::string(32, '\xAB')));
  // Once an origin is set, it alone decides the identifier; the new verifier given below must not
  // change it.
  r.origin = filled(0x01);
  const auto with_origin = r.record_id();
  EXPECT_EQ(hex_of(with_origin), py_sha256_hex(std::string(32, '\x01')));
  r.verifier = filled(0x02);
  EXPECT_EQ(r.record_id(), with_origin);
}

TEST(GrantRecords, LegacyVerifierText) {
  // The id needs escaping and the platform holds a non-ASCII letter and a slash, so the digest
  // matches only if the hashed text follows the same escaping rules as the stored JSON.
  DeviceInfo info{5, std::nullopt, "q\"\x01", "n", "\xC3\xA9/"};
  auto v = legacy_verifier({0, 255, 7}, info);
  ASSERT_TRUE(v);
  EXPECT_EQ(hex_of(*v), py_sha256_hex("[[0,255,7],\"q\\\"\\u0001\",\"n\",\"\xC3\xA9/\"]"));
  // The time takes no part.
  info.time = 99;
  EXPECT_EQ(legacy_verifier({0, 255, 7}, info), v);
  // An empty hwid gives no verifier, although the list reader accepts such an entry.
  EXPECT_FALSE(legacy_verifier({}, info));
}

TEST(GrantPruning, CapKeepsLegacyAndNewest) {
  const int64_t now = 1'000'000;
  Grants g;
  // 130 non-legacy records in a shuffled time order, 5 legacy ones older than all.
  std::vector<int> times(130);
  std::iota(times.begin(), times.end(), 100);
  // Each pair of mirrored positions contains one even index and is swapped once, so the times run
  // from 229 down to 100. The oldest records stand last, and a cap applied without sorting would
  // drop the wrong ones.
  for (size_t i = 0; i < times.size(); i += 2) std::swap(times[i], times[times.size() - 1 - i]);
  for (int t : times) g.records.push_back(rec(t, 0));
  for (int i = 0; i < 5; ++i) g.records.push_back(rec(10 + i, 0, true));
  g.records.push_back(rec(50, now));  // expired
  EXPECT_TRUE(g.prune(now));
  // Of 136 records one has expired, which leaves 5 legacy and 130 others; the cap of 128 takes two
  // more, giving 133. The legacy ones have times 10 to 14 and so sort to the front.
  ASSERT_EQ(g.records.size(), 133u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(g.records[i].legacy);
  // The two oldest non-legacy (times 100 and 101) are gone; the rest ascend.
  EXPECT_EQ(g.records[5].info.time, 102);
  for (size_t i = 1; i < g.records.size(); ++i) EXPECT_LE(g.records[i - 1].info.time, g.records[i].info.time);

  // Many legacy records are never cut.
  Grants many;
  // 200 legacy records exceed the cap of 128, yet none counts towards it.
  for (int i = 0; i < 200; ++i) many.records.push_back(rec(i, 0, true));
  EXPECT_FALSE(many.prune(now));
  EXPECT_EQ(many.records.size(), 200u);

  // 128 out-of-order records are only sorted: no change reported.
  Grants sorted;
  for (int i = 127; i >= 0; --i) sorted.records.push_back(rec(i, 0));
  EXPECT_FALSE(sorted.prune(now));
  EXPECT_EQ(sorted.records.front().info.time, 0);
  EXPECT_FALSE(Grants{}.prune(now));
}

TEST(GrantPruning, EqualTimesKeepTheirOrder) {
  Grants g;
  // Even values get time 7 and odd ones time 5. The odd ones must come first, and within each
  // group the order of insertion must hold, which only a stable sort guarantees.
  for (uint8_t v = 0; v < 6; ++v) g.records.push_back(rec(v % 2 ? 5 : 7, 0, false, v));
  g.prune(100);
  std::vector<int> order;
  for (const auto& r : g.records) order.push_back(r.verifier[0]);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5, 0, 2, 4}));
}

TEST(GrantRedating, CapsAndNever) {
  const int64_t now = 10 * kDayMs;
  auto make = [&] {
    Grants g;
    // One expiry beyond the 30-day cap, one within it and one that never expires; distinct
    // verifiers and start times keep the records in this order after sorting.
    g.records = {rec(1, now + 90 * kDayMs, false, 1), rec(2, now + 10 * kDayMs, false, 2), rec(3, 0, false, 3)};
    return g;
  };
  Grants g = make();
  EXPECT_TRUE(g.redate(30, now));
  EXPECT_EQ(g.records[0].info.expires_at, now + 30 * kDayMs);
  EXPECT_EQ(g.records[1].info.expires_at, now + 10 * kDayMs);
  EXPECT_EQ(g.records[2].info.expires_at, now + 30 * kDayMs);
  // A second pass at the same instant finds each expiry at or below the cap and must report no
  // change.
  EXPECT_FALSE(g.redate(30, now));

  // Starts again from the original records, since the first pass has already shortened two of
  // them.
  g = make();
  EXPECT_TRUE(g.redate(0, now));
  for (const auto& r : g.records) EXPECT_EQ(r.info.expires_at, 0);

  // The cap saturates.
  const int64_t late = std::numeric_limits<int64_t>::max() - kDayMs;
  EXPECT_EQ(expiry_after(late, 90), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(expiry_after(late, 0), 0);
  EXPECT_EQ(expiry_after(5, 30), 5 + 2'592'000'000);
}

TEST(GrantActive, FirstOfEachIdentifierInOrder) {
  const int64_t now = 100;
  Grants g;
  // The first three are inactive at 100 for different reasons: a start in the future, no expiry,
  // and an expiry that has just been reached. Only the last two count.
  g.records = {rec(200, 0, false, 1), rec(1, std::nullopt, false, 2), rec(1, now, false, 3), rec(1, 0, false, 4),
               rec(2, 0, false, 5)};
  g.records[4].origin = filled(9);
  // The twin has another verifier but the same origin as the record before it, hence the same
  // identifier; only the earlier of the two may be listed.
  Record twin = rec(3, 0, false, 6);
  twin.origin = filled(9);
  g.records.push_back(twin);
  // Taken after the last push_back, because the results point into the vector and growing it could
  // move the records.
  auto active = g.active_records(now);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].record, &g.records[3]);
  EXPECT_EQ(active[1].record, &g.records[4]);
  EXPECT_EQ(active[1].id, g.records[4].record_id());
}

TEST(GrantReset, FreshGenerationAndScope) {
  Grants g;
  g.records = {rec(1, 0)};
  ASSERT_TRUE(g.reset(filled(4)).ok());
  EXPECT_TRUE(g.records.empty());
  EXPECT_EQ(g.scope, filled(4));
  const Bytes32 first = g.generation;
  // 32 random bytes come out all zero with a chance of 1 in 2^256, so this fails in practice only
  // if the generation was not drawn.
  EXPECT_NE(first, Bytes32{});
  // Resetting without a scope must clear the earlier one, and the generation must be drawn anew
  // even though the set was already empty.
  ASSERT_TRUE(g.reset(std::nullopt).ok());
  EXPECT_FALSE(g.scope);
  EXPECT_NE(g.generation, first);
}

TEST(GrantClock, NowMillisAndOverride) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t n = now_millis();
  EXPECT_GE(n, before);
  {
    // The fixed clock applies only inside this block. The check after it shows that the wall clock
    // is back, since 42 would be far below the earlier reading.
    sys::ScopedSource<TrustedDevicesEnv> o(trusted_devices_env(),
                                           [](TrustedDevicesEnv& e) { e.now_millis = [] { return int64_t{42}; }; });
    EXPECT_EQ(now_millis(), 42);
  }
  EXPECT_GE(now_millis(), n);
}

}  // namespace
