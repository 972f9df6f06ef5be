// GCC 12 reports moves of std::variant holding float members as possibly
// uninitialized at -O2; the values are always value-initialised here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/ipc/message/config_codec.h"
#include "src/ipc/message/data.h"

namespace libquendrix::ipc {
namespace {

using pvk_common::json::Reader;

std::string write(const Data& d) { return d.to_json(); }

// The same envelope with its content member moved in front of its tag member, so
// that the content is read from a held value.
std::string content_first(const std::string& text) {
  // The reader walks the written envelope once and its positions index into the text, so a value
  // can be cut out of the original characters instead of being parsed and written again. Number
  // spellings and escapes therefore stay exactly as the writer produced them.
  Reader r(text);
  // A failed expectation in this helper is recorded but does not stop it, so the round-trip test
  // may go on to report a decode failure for the same sample.
  EXPECT_TRUE(r.open_object());
  // The reader gets this flag by reference on each call, so it must live outside the loop, which
  // starts at the first member of the object.
  bool first = true;
  std::string_view key;
  std::string tag, content;
  // The loop runs while the reader reports a member with 1. Any other result, the end of the
  // object included, ends it and the function goes on with what it has collected.
  while (r.next_member(first, key) == 1) {
    // The key is copied into its own string before the value is skipped, so the comparison below
    // does not depend on what the view refers to once the reader has moved.
    std::string k(key);
    // The position is taken after the key has been consumed and before the value is skipped, so
    // the two positions enclose just the value. For {"t":"ClickTime","c":-5} the two slices are
    // "ClickTime", with its quotes, and -5.
    size_t start = r.pos();
    EXPECT_TRUE(r.skip_value());
    // Whatever is not the tag is stored as content. That is enough for envelopes from the writer,
    // whose members are t and c, but this helper would mix up a text with further members.
    std::string v(text.substr(start, r.pos() - start));
    (k == "t" ? tag : content) = v;
  }
  // Unit alternatives are written without a content member, so {"t":"Close"} becomes
  // {"c":null,"t":"Close"}. The explicit null keeps both results starting with the same five
  // characters, {"c":, which the round-trip test relies on when it cuts the content out.
  if (content.empty()) return "{\"c\":null,\"t\":" + tag + "}";
  return "{\"c\":" + content + ",\"t\":" + tag + "}";
}

// Builds one T for each alternative of its variant member v, in index order, with the alternative
// value-initialised. T must be constructible from each alternative, and each must accept empty
// braces. An alternative added to the variant is picked up here without touching the tests.
template <class T>
std::vector<T> every_alternative() {
  std::vector<T> out;
  // The lambda is called at once with the indexes 0 to size - 1 so that they can be expanded as a
  // pack. The fold over the comma operator runs left to right, which makes the position in the
  // result equal to the variant index.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (out.emplace_back(T(std::variant_alternative_t<I, decltype(T::v)>{})), ...);
  }(std::make_index_sequence<std::variant_size_v<decltype(T::v)>>{});
  return out;
}

// Gives an identifier whose bytes are all b. Its JSON form is what ints32 builds for the same
// number, so id_of(1) in a golden case pairs with ints32(1) in the expected text.
Bytes32 id_of(uint8_t b) {
  Bytes32 a;
  a.fill(b);
  return a;
}

std::string ints32(int b) {
  std::string s = "[";
  // The comma goes before each element except the first, so no trailing comma appears: ints32(2)
  // is an opening bracket, 2, then ",2" thirty-one times, and a closing bracket.
  for (int k = 0; k < 32; ++k) s += fmt::format("{}{}", k ? "," : "", b);
  return s + "]";
}

// ------------------------------------------------------------ written forms

TEST(DataWriter, GoldenTexts) {
  // Empty braces value-initialise the record, so its expected text below shows the plain defaults:
  // zeros, false and empty strings.
  Data::Login login{};
  Data::FileBlockFromCM block{};
  block.id = 1;
  // The block is given bytes on purpose, yet the expected text for FileBlockFromCM has no block
  // member. This case fails if the writer starts to put the bytes into the JSON.
  block.block = SharedBytes(Bytes{1, 2, 3});
  Cursor cursor{};
  // 1.5 and 2.0 are exact in binary, so the expected digits do not hinge on rounding. The whole
  // number must still be written as 2.0 and not as 2.
  cursor.x = 1.5f;
  cursor.y = 2.0f;
  // 4278190080 is above the signed 32-bit maximum of 2147483647, so writing this field through a
  // signed type would give a negative number and fail the comparison.
  cursor.argb = 4278190080u;
  Data::ReadJobInitResult job{};
  // The payload of a successful result is an empty list and not null, so the expected text holds
  // {"Ok":[]}.
  job.result = FileResult(FileResult::Ok{});
  FS::WriteOffset wo{};
  wo.id = 3;
  wo.offset_blk = 12;
  // Each case pairs a value with its exact text. The table separates forms that are easy to
  // confuse: a unit alternative has no content member (Close), an empty optional is written as
  // null (SyncConfig), and an empty list or map as [] or {} (RawMessage, Options). Nested unions
  // differ as well: Mouse uses t and c again, while TrustedDeviceManagement uses a bare name or an
  // object with a single member.
  struct Case {
    Data value;
    std::string text;
  } cases[] = {
      {Data::Close{}, R"({"t":"Close"})"},
      {Data::CheckHwcodec{}, R"({"t":"CheckHwcodec"})"},
      {Data::SyncConfig{}, R"({"t":"SyncConfig","c":null})"},
      {Data::HasNoActiveConns{}, R"({"t":"HasNoActiveConns","c":null})"},
      {Data::HasNoActiveConns{true}, R"({"t":"HasNoActiveConns","c":true})"},
      {Data::Config{{"name", std::nullopt}}, R"({"t":"Config","c":["name",null]})"},
      {Data::RawMessage{}, R"({"t":"RawMessage","c":[]})"},
      {Data::RawMessage{{0, 255}}, R"({"t":"RawMessage","c":[0,255]})"},
      {Data::ClickTime{-5}, R"({"t":"ClickTime","c":-5})"},
      {Data::ControllingSessionCount{0}, R"({"t":"ControllingSessionCount","c":0})"},
      {Data::Options{StringMap{}}, R"({"t":"Options","c":{}})"},
      {Data::Keyboard{DataKeyboard::KeyDown{Key::of_layout('a')}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"a"}}})"},
      {Data::Keyboard{DataKeyboard::KeyDown{Key::named(Key::Code::Escape)}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Escape"}})"},
      {Data::Keyboard{DataKeyboard::KeyDown{Key::of_raw(65)}},
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65}}})"},
      {Data::Keyboard{DataKeyboard::KeyUp{Key::of_layout('\n')}},
       R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"\n"}}})"},
      {Data::Mouse{DataMouse::Refresh{}}, R"({"t":"Mouse","c":{"t":"Refresh"}})"},
      {Data::Mouse{DataMouse::MoveTo{{10, -4}}}, R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,-4]}})"},
      {Data::Whiteboard{{"w", CustomEvent(cursor)}},
       R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":2.0,"argb":4278190080,"btns":0,"text":""}}]})"},
      {Data::TrustedDeviceManagement{TrustedDeviceAction::List{}}, R"({"t":"TrustedDeviceManagement","c":"List"})"},
      {Data::TrustedDeviceManagement{TrustedDeviceAction::Remove{{id_of(1), id_of(2)}}},
       R"({"t":"TrustedDeviceManagement","c":{"Remove":[)" + ints32(1) + "," + ints32(2) + "]}}"},
      {Data::TrustedDeviceManagement{TrustedDeviceAction::Renew{}}, R"({"t":"TrustedDeviceManagement","c":{"Renew":[]}})"},
      {Data::TrustedDeviceResponse{TrustedDeviceResult::Ok{TrustedDeviceReply::Done{}}},
       R"({"t":"TrustedDeviceResponse","c":{"Ok":"Done"}})"},
      {Data::TrustedDeviceResponse{TrustedDeviceResult::Ok{TrustedDeviceReply::Devices{"d"}}},
       R"({"t":"TrustedDeviceResponse","c":{"Ok":{"Devices":"d"}}})"},
      {Data::TrustedDeviceResponse{TrustedDeviceResult::Err{"e"}}, R"({"t":"TrustedDeviceResponse","c":{"Err":"e"}})"},
      {job, R"({"t":"ReadJobInitResult","c":{"id":0,"file_num":0,"include_hidden":false,"conn_id":0,"result":{"Ok":[]}}})"},
      {Data::PrivacyModeState{{7, PrivacyModeState(PrivacyModeState::OffByPeer{}), "x"}},
       R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer"},"x"]})"},
      {Data::Socks{}, R"({"t":"Socks","c":null})"},
      {Data::Socks{Socks5Server{}}, R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})"},
      {Data::SwitchSidesUuid{{"a", "b", SwitchSidesUuidAction(SwitchSidesUuidAction::Consume{}), std::nullopt}},
       R"({"t":"SwitchSidesUuid","c":["a","b","Consume",null]})"},
      {Data::FS{FS(wo)}, R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":3,"file_num":0,"offset_blk":12}}})"},
      {Data::FS{FS(FS::SendConfirm{{1, 0, 255}})}, R"({"t":"FS","c":{"t":"SendConfirm","c":[1,0,255]}})"},
      {Data::FS{FS(FS::SendConfirm{})}, R"({"t":"FS","c":{"t":"SendConfirm","c":[]}})"},
      {Data::FS{FS(FS::WriteBlock{})}, R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":0,"file_num":0,"data":[],"compressed":false}}})"},
      {Data::FS{FS(FS::NewWrite{})},
       R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"","id":0,"file_num":0,"files":[],"overwrite_detection":false,"total_size":0,"conn_id":0}}})"},
      {login,
       R"({"t":"Login","c":{"id":0,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,"peer_id":"","name":"","avatar":"","authorized":false,"port_forward":"","keyboard":false,"clipboard":false,"audio":false,"file":false,"file_transfer_enabled":false,"restart":false,"recording":false,"block_input":false,"privacy_mode":false,"from_switch":false}})"},
      {block, R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"compressed":false,"conn_id":0}})"},
      {Data::DataPortableService{DataPortableService(DataPortableService::ConnCount{})},
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})"},
      {Data::DataPortableService{DataPortableService(DataPortableService::Ping{})},
       R"({"t":"DataPortableService","c":{"t":"Ping"}})"},
  };
  // The comparison is on characters and not on parsed JSON, so member order, the absence of spaces
  // and the spelling of numbers are all part of what is pinned. Reordering fields in a record
  // breaks this test even if readers would still accept the result.
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.text);
}

// Pins names to positions. Positions matter beyond lookup because a nested tag may be given as a
// number when the content is read from a held value, so inserting an alternative in the middle
// changes what such a frame means.
TEST(DataWriter, VariantTable) {
  EXPECT_EQ(Data::variant_name(0), "Login");
  EXPECT_EQ(Data::variant_name(16), "FS");
  EXPECT_EQ(Data::variant_name(60), "ControlPermissionsRemoteModify");
  EXPECT_EQ(Data::variant_from_name("CheckHwcodec"), 48u);
  // Lookup is case-sensitive, and a name that is not found yields npos and not an index.
  EXPECT_EQ(Data::variant_from_name("close"), codec::npos);
  // 17 is accepted as a position in FS, whereas FsCases shows that a held numeric tag of 18 is
  // refused.
  EXPECT_EQ(FS::variant_from_name("ReadAllFiles"), 17u);
  EXPECT_EQ(key_variant_from_name("F10"), 10u);
  EXPECT_EQ(key_variant_from_name("RightAlt"), 79u);
  // Raw carries a number and has no plain named form. The sample builder relies on this same
  // position, 81, when it replaces the key made from the bare code.
  EXPECT_EQ(key_variant_from_name("Raw"), 81u);
  // Field positions follow the written order counted from zero: path 0, id 1, file_num 2, files 3,
  // overwrite_detection 4, total_size 5.
  EXPECT_EQ(FS::NewWrite::field_from_name("total_size"), 5u);
  EXPECT_EQ(FS::NewWrite::field_from_name("Total_size"), codec::npos);
}

// ------------------------------------------------------------ round trips

std::vector<Data> samples() {
  // Starts with each top-level alternative in its default state. That alone would exercise only
  // the default alternative of every nested union, so the calls below wrap each nested alternative
  // in a message as well.
  std::vector<Data> out = every_alternative<Data>();
  // The second argument serves only to name the nested type. It is taken by value, so decltype
  // gives the plain type without a reference, which every_alternative needs. The first argument
  // turns a nested value into a complete message.
  auto add_all = [&](auto wrap, auto proto) {
    for (auto& v : every_alternative<decltype(proto)>()) out.push_back(wrap(v));
  };
  add_all([](const FS& f) { return Data(Data::FS{f}); }, FS{});
  add_all([](const DataMouse& m) { return Data(Data::Mouse{m}); }, DataMouse{});
  add_all([](const DataKeyboard& m) { return Data(Data::Keyboard{m}); }, DataKeyboard{});
  add_all([](const DataPortableService& m) { return Data(Data::DataPortableService{m}); }, DataPortableService{});
  add_all([](const CustomEvent& m) { return Data(Data::Whiteboard{{"w", m}}); }, CustomEvent{});
  add_all([](const PrivacyModeState& m) { return Data(Data::PrivacyModeState{{1, m, "s"}}); }, PrivacyModeState{});
  add_all([](const TrustedDeviceAction& m) { return Data(Data::TrustedDeviceManagement{m}); }, TrustedDeviceAction{});
  // A reply sits two unions deep, so it is wrapped in Ok first. The next call goes over the result
  // type itself, which adds the Err side.
  add_all([](const TrustedDeviceReply& m) { return Data(Data::TrustedDeviceResponse{TrustedDeviceResult::Ok{m}}); },
          TrustedDeviceReply{});
  add_all([](const TrustedDeviceResult& m) { return Data(Data::TrustedDeviceResponse{m}); }, TrustedDeviceResult{});
  // The last slot is an optional flag and is filled here, because the golden case for this message
  // covers the form in which it is null.
  add_all([](const SwitchSidesUuidAction& m) { return Data(Data::SwitchSidesUuid{{"a", "b", m, true}}); },
          SwitchSidesUuidAction{});
  // Buttons have no message of their own and are reached through a click inside a mouse message.
  add_all([](const MouseButton& m) { return Data(Data::Mouse{DataMouse::Click{m}}); }, MouseButton{});
  // The result is one field of a larger record here, so this covers a union nested in a struct and
  // not directly in an envelope.
  add_all([](const FileResult& m) {
    Data::AllFilesResult a{};
    a.result = m;
    return Data(a);
  }, FileResult{});
  // Goes through the key codes by number up to kCount, so each key name is written and read back
  // once.
  for (size_t k = 0; k < Key::kCount; ++k) {
    Key key = Key::named(static_cast<Key::Code>(k));
    // Positions 80 and 81 are the two keys with a payload, and a key made from the bare code would
    // lack it. The character is outside ASCII, and 65535 is the largest raw code the reader takes,
    // since PayloadCases refuses 65536.
    if (k == 80) key = Key::of_layout(U'\u00e9');
    if (k == 81) key = Key::of_raw(65535);
    out.push_back(Data::Keyboard{DataKeyboard::GetKeyState{key}});
  }
  // Values away from the defaults.
  Cursor c{};
  c.x = -0.25f;
  // Unlike -0.25, this value has no exact 32-bit form. The round trip holds only if the writer
  // gives enough digits for the reader to arrive at the same float again.
  c.y = 1e20f;
  c.argb = 4294967295u;
  c.btns = -1;
  // A quote and a control character must both be escaped by the writer. The escaped quote also
  // checks that skipping a string in content_first does not stop too early.
  c.text = "t\"\x01";
  out.push_back(Data::Whiteboard{{"w", CustomEvent(c)}});
  FS::NewWrite nw{};
  nw.path = "/p";
  // The largest 64-bit value, 18446744073709551615, cannot be held exactly by a double, so a
  // detour through floating point on either side would show up as a changed size.
  nw.files = {{"a", 1}, {"b", UINT64_MAX}};
  nw.total_size = UINT64_MAX;
  nw.id = INT32_MIN;
  out.push_back(Data::FS{FS(nw)});
  FS::WriteBlock wb{};
  // The three bytes take one, two and three digits in the written list, which covers the lengths a
  // byte can have.
  wb.data = SharedBytes(Bytes{0, 10, 255});
  out.push_back(Data::FS{FS(wb)});
  out.push_back(Data::Options{StringMap{{"a", "1"}, {"b", ""}}});
  // The magnitude of INT64_MIN is one more than INT64_MAX, so a reader that parsed the digits as a
  // positive signed number and then negated it would overflow here.
  out.push_back(Data::OnlineStatus{std::pair<int64_t, bool>{INT64_MIN, true}});
  out.push_back(Data::ConfirmedKey{std::pair<Bytes, Bytes>{{1}, {}}});
  out.push_back(Data::SocksWs{std::pair<std::optional<Socks5Server>, std::string>{Socks5Server{"h:1", "u", "p"}, "x"}});
  out.push_back(Data::DataPortableService{DataPortableService(
      DataPortableService::Mouse{{Bytes{1}, -1, "s", 4294967295u, true, false}})});
  out.push_back(Data::DataPortableService{DataPortableService(DataPortableService::ConnCount{7})});
  // The configuration records are filled by hand because the default SyncConfig sample holds no
  // records at all and is written as null.
  pvk_common::config::Config cfg;
  cfg.id = "123";
  cfg.password = "pw";
  cfg.key_pair = {Bytes(64, 7), Bytes(32, 9)};
  cfg.key_confirmed = true;
  cfg.keys_confirmed = {{"k", true}, {"l", false}};
  pvk_common::config::Config2 cfg2;
  cfg2.rendezvous_server = "rs:21116";
  cfg2.nat_type = -3;
  cfg2.serial = 5;
  cfg2.trusted_devices = "legacy";
  // This field takes a general TOML value and not just a string; NestingBudget uses the same field
  // to hold nested arrays.
  cfg2.trusted_devices_v2 = pvk_common::config::TomlValue::text("grants");
  cfg2.socks = Socks5Server{"p", "u", "w"};
  cfg2.options = {{"o", "v"}};
  out.push_back(Data::SyncConfig{std::pair{cfg, cfg2}});
  // Two default records inside a present optional are a different message from an empty optional,
  // and the difference must survive the round trip.
  out.push_back(Data::SyncConfig{std::pair{pvk_common::config::Config{}, pvk_common::config::Config2{}}});
  return out;
}

// Each sample is read in three forms: tag first, where the payload type is known when the content
// is reached; content first, where the content has to be held until the tag is seen; and as a
// two-element array. All three must give back an equal value.
TEST(DataCodec, EveryAlternativeRoundTripsOnBothRoads) {
  auto all = samples();
  // VariantTable shows a position 60, so there are at least 61 top-level alternatives. Requiring
  // more than 61 samples guards against a builder that silently adds few or none of the nested
  // ones.
  ASSERT_GT(all.size(), 61u);
  for (const auto& d : all) {
    std::string text = write(d);
    auto direct = data_from_frame(text);
    // This has to be an assertion that ends the test, because the next line dereferences the
    // result.
    ASSERT_TRUE(direct.has_value()) << text;
    EXPECT_EQ(*direct, d) << text;
    std::string held = content_first(text);
    auto buffered = data_from_frame(held);
    ASSERT_TRUE(buffered.has_value()) << held;
    EXPECT_EQ(*buffered, d) << held;
    // The array form of the envelope reads the same.
    std::string arr = "[\"" + std::string(d.name()) + "\"," + held.substr(5, held.rfind(",\"t\":") - 5) + "]";
    // The content is cut out of the held form from offset 5, just past {"c":, up to the last
    // ,"t":. Searching from the end matters because nested envelopes contain the same characters.
    // For {"c":-5,"t":"ClickTime"} the last match is at 7, so two characters are taken and the
    // array is ["ClickTime",-5].
    auto as_array = data_from_frame(arr);
    ASSERT_TRUE(as_array.has_value()) << arr;
    EXPECT_EQ(*as_array, d) << arr;
  }
}

// ------------------------------------------------------------ case table

enum Outcome { Reject, Accept };
// One frame and whether the reader must take it. An accepted row without an expected value checks
// acceptance alone, so give the value wherever a wrong decode could pass unnoticed.
struct Row {
  std::string text;
  Outcome outcome;
  std::optional<Data> want = std::nullopt;  // checked when given
};

void run_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    auto got = data_from_frame(row.text);
    // Non-fatal checks let the remaining rows run after a mismatch, and the frame text is printed
    // to identify the row.
    EXPECT_EQ(got.has_value(), row.outcome == Accept) << row.text;
    if (got && row.want) {
      EXPECT_EQ(*got, *row.want) << row.text;
    }
  }
}

// Covers the outer layer. Repeating t or c is refused even when both copies agree, while unknown
// members are ignored on either side of the tag. The tag may be a name or an object such as
// {"CmErr":null}, but the array form takes just the name and needs exactly two elements. After the
// value only space, tab, CR and LF may follow.
TEST(DataReader, EnvelopeCases) {
  Data close = Data::Close{};
  // Rows with an embedded NUL pass an explicit length, since a string built from the literal alone
  // would end at the NUL. {"t":"Close"} is 13 characters, so 14 includes the NUL and 21 also
  // includes the seven letters after it. Malformed UTF-8 is refused even inside a member that is
  // otherwise ignored.
  run_rows({
      {R"({"t":"Close"})", Accept, close},
      {"{\"t\":\"Close\"}\n", Accept, close},
      {R"({"t":"Close","c":null})", Accept, close},
      {R"({"c":null,"t":"Close"})", Accept, close},
      {R"(["Close",null])", Accept, close},
      {R"( [ "Close" , null ] )", Accept, close},
      {R"(["Close"])", Reject},
      {R"({"t":"Close","c":{}})", Reject},
      {R"({"t":"Close","c":[]})", Reject},
      {R"({"c":{},"t":"Close"})", Reject},
      {R"({"c":false,"t":"Close"})", Reject},
      {R"({"t":"Close"}x)", Reject},
      {R"({"t":"Close"}{"t":"Close"})", Reject},
      {"", Reject},
      {" \r\n\t", Reject},
      {"\xEF\xBB\xBF{\"t\":\"Close\"}", Reject},
      {R"("Close")", Reject},
      {"{}", Reject},
      {"null", Reject},
      {R"({"c":null})", Reject},
      {R"({"t":"SystemInfo"})", Accept, Data(Data::SystemInfo{})},
      {R"({"t":"CmErr"})", Reject},
      // Content left out: allowed for unit and optional payloads only.
      {R"({"t":"SyncConfig"})", Accept, Data(Data::SyncConfig{})},
      {R"({"t":"Socks","x":1})", Accept, Data(Data::Socks{})},
      {R"({"t":"HasNoActiveConns"})", Accept, Data(Data::HasNoActiveConns{})},
      {R"({"t":"FS"})", Reject},
      {R"({"t":"Login"})", Reject},
      {R"({"t":"Config"})", Reject},
      {R"({"t":"RawMessage"})", Reject},
      {R"(["SystemInfo",null])", Accept, Data(Data::SystemInfo{})},
      {"{\"t\":\"Close\"} \t\r\n", Accept, close},
      {"{\"t\":\"Close\"}\f", Reject},
      {std::string("{\"t\":\"Close\"}\0garbage", 21), Reject},  // a NUL does not end the frame
      {std::string("{\"t\":\"Close\"}\0", 14), Reject},
      {R"({"t":{"CmErr":null},"c":"e"})", Accept, Data(Data::CmErr{"e"})},
      {R"({"c":"e","t":{"CmErr":null}})", Accept, Data(Data::CmErr{"e"})},
      {R"({"t":{"CmErr":0},"c":"e"})", Reject},
      {R"({"t":{"CmErr":{}},"c":"e"})", Reject},
      {R"({"t":{"CmErr":null,"Close":null},"c":"e"})", Reject},
      {R"({"t":"cmErr","c":"e"})", Reject},
      {R"({"t":"","c":"e"})", Reject},
      {R"({"t":41,"c":"e"})", Reject},
      {R"({"t":null,"c":"e"})", Reject},
      {R"({"x":[1,{"y":2}],"t":"CmErr","z":null,"c":"e","w":{}})", Accept, Data(Data::CmErr{"e"})},
      {R"({"x":[1,{"y":2}],"c":"e","z":null,"t":"CmErr","w":{}})", Accept, Data(Data::CmErr{"e"})},
      {R"({"T":"Close","t":"Close"})", Accept, close},
      {R"({"t":"CmErr","c":"e","t":"CmErr"})", Reject},
      {R"({"t":"CmErr","c":"e","c":"e"})", Reject},
      {R"({"c":"e","t":"CmErr","c":"e"})", Reject},
      {R"({"c":"e","c":"e","t":"CmErr"})", Reject},
      {R"({"t":"Close","t":"Close"})", Reject},
      {R"({"t":"CmErr","c":"e",})", Reject},
      {R"(["CmErr","e",1])", Reject},
      {R"(["CmErr","e",])", Reject},
      {R"([{"CmErr":null},"e"])", Reject},
      {R"([])", Reject},
      {R"([41,"e"])", Reject},
      {"{\"t\":\"CmErr\",\"c\":\"\xff\"}", Reject},
      {"{\"t\":\"Close\",\"x\":\"\xC0\x80\"}", Reject},
  });
}

// Many rows come in pairs because the two member orders do not accept quite the same input. With
// the content first, it is read from a held value, where a union tag may be a position and a unit
// payload may be {}: [0,[3,4]] is then a MoveTo, and {"List":{}} is a List. With the tag first
// both are refused. The same applies one level down, when a nested envelope puts its own content
// first.
TEST(DataReader, PayloadCases) {
  // The block is left empty here, and the rows that send "block":[1,2] must still compare equal to
  // this value, so the member is tolerated in the input without being a source of bytes.
  Data::FileBlockFromCM fb{};
  fb.id = 1;
  fb.conn_id = 4;
  // Integers must be spelled as integers: 1.0, 1e0 and -0 are refused, as is anything out of
  // range, such as 256 for a byte. Repeated fields are refused in records, but in the Options map
  // the last one wins, so {"a":"1","a":"2"} gives 2. Records such as ChatMessage must be objects,
  // while Cursor and Socks also take arrays. Socks fills in missing elements with defaults, but
  // refuses a fourth one.
  run_rows({
      // struct payloads
      {R"({"t":"ChatMessage","c":["hi"]})", Reject},
      {R"({"c":["hi"],"t":"ChatMessage"})", Reject},
      {R"({"t":"ChatMessage","c":{"x":[1,{"y":null}],"text":"hi"}})", Accept, Data(Data::ChatMessage{"hi"})},
      {R"({"c":{"x":[1,{"y":null}],"text":"hi"},"t":"ChatMessage"})", Accept, Data(Data::ChatMessage{"hi"})},
      {R"({"t":"ChatMessage","c":{"text":"hi","text":"hi"}})", Reject},
      {R"({"c":{"text":"hi","text":"hi"},"t":"ChatMessage"})", Reject},
      {R"({"t":"ChatMessage","c":{}})", Reject},
      {R"({"t":"ChatMessage","c":null})", Reject},
      {R"({"t":"ChatMessage","c":{"Text":"hi"}})", Reject},
      {"{\"t\":\"ChatMessage\",\"c\":{\"text\":\"a\x01\"}}", Reject},
      {R"({"t":"FileReadDone","c":{"id":1.0,"file_num":0,"conn_id":0}})", Reject},
      {R"({"t":"FileReadDone","c":{"id":1e0,"file_num":0,"conn_id":0}})", Reject},
      {R"({"t":"FileReadDone","c":{"id":-0,"file_num":0,"conn_id":0}})", Reject},
      {R"({"c":{"id":-0,"file_num":0,"conn_id":0},"t":"FileReadDone"})", Reject},
      {R"({"t":"FileReadDone","c":{"id":2147483648,"file_num":0,"conn_id":0}})", Reject},
      {R"({"t":"FileReadDone","c":{"id":-2147483648,"file_num":0,"conn_id":0}})", Accept},
      {R"({"t":"FileReadDone","c":{"id":1,"file_num":0}})", Reject},
      {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":0,"last_modified":0,"file_size":18446744073709551615,"is_resume":true,"conn_id":0}})", Accept},
      {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":0,"last_modified":0,"file_size":-1,"is_resume":true,"conn_id":0}})", Reject},
      {R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":0,"last_modified":0,"file_size":18446744073709551616,"is_resume":true,"conn_id":0}})", Reject},
      {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"compressed":false,"conn_id":4,"block":[1,2]}})", Accept, Data(fb)},
      {R"({"c":{"block":[1,2],"id":1,"file_num":0,"compressed":false,"conn_id":4},"t":"FileBlockFromCM"})", Accept, Data(fb)},
      // single values
      {R"({"t":"NatType","c":2147483647})", Accept, Data(Data::NatType{2147483647})},
      {R"({"c":-2147483648,"t":"NatType"})", Accept, Data(Data::NatType{INT32_MIN})},
      {R"({"t":"NatType","c":2147483648})", Reject},
      {R"({"c":7.0,"t":"NatType"})", Reject},
      {R"({"t":"UserSid","c":4294967295})", Accept, Data(Data::UserSid{4294967295u})},
      {R"({"t":"UserSid","c":4294967296})", Reject},
      {R"({"c":-1,"t":"UserSid"})", Reject},
      {R"({"c":null,"t":"UserSid"})", Accept, Data(Data::UserSid{})},
      {R"({"t":"ClickTime","c":9223372036854775807})", Accept, Data(Data::ClickTime{INT64_MAX})},
      {R"({"c":9223372036854775808,"t":"ClickTime"})", Reject},
      {R"({"t":"ControllingSessionCount","c":-1})", Reject},
      {R"({"t":"ClipboardFileEnabled","c":1})", Reject},
      {R"({"c":"true","t":"ClipboardFileEnabled"})", Reject},
      {R"({"t":"RawMessage","c":[256]})", Reject},
      {R"({"c":[-1],"t":"RawMessage"})", Reject},
      {R"({"t":"RawMessage","c":"ab"})", Reject},
      {R"({"t":"RawMessage","c":[1.0]})", Reject},
      {R"({"t":"RawMessage","c":[01]})", Reject},
      {R"({"t":"RawMessage","c":[2,1e0]})", Reject},
      {R"({"t":"RawMessage","c":[1000]})", Reject},
      {R"({"t":"RawMessage","c":[0255]})", Reject},
      {R"({"t":"RawMessage","c":[25,]})", Reject},
      {R"({"t":"RawMessage","c":[0,9,10,99,100,255]})", Accept, Data(Data::RawMessage{{0, 9, 10, 99, 100, 255}})},
      {R"({"t":"RawMessage","c":[ 7 ,8, 0 ]})", Accept, Data(Data::RawMessage{{7, 8, 0}})},
      {R"({"t":"Theme","c":5})", Reject},
      {R"({"t":"Options","c":{"a":"1","a":"2"}})", Accept, Data(Data::Options{StringMap{{"a", "2"}}})},
      {R"({"c":{"a":"1","a":"2"},"t":"Options"})", Accept, Data(Data::Options{StringMap{{"a", "2"}}})},
      {R"({"t":"Options","c":{"a":null}})", Reject},
      {R"({"c":{"k":1},"t":"Options"})", Reject},
      {R"({"t":"Options","c":{}})", Accept, Data(Data::Options{StringMap{}})},
      {R"({"t":"Options","c":null})", Accept, Data(Data::Options{})},
      {R"({"t":"Config","c":null})", Reject},
      {R"({"c":null,"t":"Config"})", Reject},
      {R"({"t":"Config","c":["a",null]})", Accept, Data(Data::Config{{"a", std::nullopt}})},
      {R"({"t":"Config","c":["a"]})", Reject},
      {R"({"t":"SwitchSidesUuid","c":["a","b","Check"]})", Reject},
      {R"({"c":["a","b","Check"],"t":"SwitchSidesUuid"})", Reject},
      {R"({"t":"SwitchSidesUuid","c":["a","b",{"Check":null},null]})", Accept},
      {R"({"t":"SwitchSidesUuid","c":["a","b",{"Check":{}},null]})", Reject},
      {R"({"c":["a","b",{"Check":{}},null],"t":"SwitchSidesUuid"})", Accept},
      {R"({"t":"SwitchSidesUuid","c":["a","b","check",null]})", Reject},
      {R"({"t":"SwitchSidesUuid","c":["a","b","Check",null,1]})", Reject},
      // nested adjacently tagged records
      {R"({"t":"Mouse","c":{"t":"Refresh"}})", Accept, Data(Data::Mouse{DataMouse::Refresh{}})},
      {R"({"t":"Mouse","c":{"t":{"Refresh":null}}})", Accept},
      {R"({"t":"Mouse","c":{"c":null,"t":"Refresh"}})", Accept},
      {R"({"t":"Mouse","c":["Refresh",null]})", Accept},
      {R"({"t":"Mouse","c":"Refresh"})", Reject},
      {R"({"t":"Mouse","c":["Refresh"]})", Reject},
      {R"({"t":"Mouse","c":{"t":{"Refresh":{}}}})", Reject},
      {R"({"c":{"t":{"Refresh":{}}},"t":"Mouse"})", Accept},
      {R"({"t":"Mouse","c":{"t":"Refresh","c":{}}})", Reject},
      {R"({"t":"Mouse","c":{"c":[3,4],"t":"MoveTo"}})", Accept, Data(Data::Mouse{DataMouse::MoveTo{{3, 4}}})},
      {R"({"t":"Mouse","c":[0,[3,4]]})", Reject},
      {R"({"c":[0,[3,4]],"t":"Mouse"})", Accept, Data(Data::Mouse{DataMouse::MoveTo{{3, 4}}})},
      {R"({"c":[8,null],"t":"Mouse"})", Reject},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[10]}})", Reject},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,-4,0]}})", Reject},
      {R"({"t":"Mouse","c":{"t":"MoveTo","c":[3,4],"t":"MoveTo"}})", Reject},
      {R"({"c":{"t":"MoveTo","c":[3,4],"c":[3,4]},"t":"Mouse"})", Reject},
      {R"({"t":"Keyboard","c":{"t":"Sequence"}})", Reject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Escape":null}}})", Accept,
       Data(Data::Keyboard{DataKeyboard::KeyDown{Key::named(Key::Code::Escape)}})},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Layout"}})", Reject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65535}}})", Accept},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65536}}})", Reject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":-1}}})", Reject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":""}}})", Reject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"ab"}}})", Reject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Layout":"\u00e9"}}})", Accept,
       Data(Data::Keyboard{DataKeyboard::KeyDown{Key::of_layout(0xE9)}})},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Raw"}})", Reject},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":{}}}})", Reject},
      {R"({"t":"Keyboard","c":{"c":{"Alt":{}},"t":"KeyDown"}})", Accept},
      {R"({"c":{"t":"KeyDown","c":{"Alt":{}}},"t":"Keyboard"})", Accept},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":null,"Shift":null}}})", Reject},
      {R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})", Accept},
      {R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":1}})", Reject},
      {R"({"t":"Control","c":{"t":"Resolution","c":[1,2,3,4]}})", Reject},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4,"q":[]}}})", Accept},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3}}})", Reject},
      {R"({"t":"DataPortableService","c":{"t":"ConnCount"}})", Accept,
       Data(Data::DataPortableService{DataPortableService(DataPortableService::ConnCount{})})},
      {R"({"t":"DataPortableService","c":{"t":"AuthToken"}})", Reject},
      {R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[],1,"",1,true]}})", Reject},
      {R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})", Accept},
      {R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer","c":null},"s"]})", Accept},
      {R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer","c":{}},"s"]})", Reject},
      {R"({"t":"Whiteboard","c":["w",[1,null]]})", Reject},
      {R"({"c":["w",[1,null]],"t":"Whiteboard"})", Accept,
       Data(Data::Whiteboard{{"w", CustomEvent(CustomEvent::Clear{})}})},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"y":2,"x":1,"argb":4294967295,"btns":-1,"text":""}}]})", Accept},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,2,3,4,"t"]}]})", Accept},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,2,3,4,"t",5]}]})", Reject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":null,"y":2,"argb":0,"btns":0,"text":""}}]})", Reject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":2,"argb":4294967296,"btns":0,"text":""}}]})", Reject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":2,"argb":1.0,"btns":0,"text":""}}]})", Reject},
      {R"({"t":"Whiteboard","c":["w",{"t":"Exit"}]})", Accept},
      // externally tagged records
      {R"({"t":"TrustedDeviceManagement","c":"List"})", Accept},
      {R"({"t":"TrustedDeviceManagement","c":{"List":null}})", Accept},
      {R"({"t":"TrustedDeviceManagement","c":{"List":{}}})", Reject},
      {R"({"c":{"List":{}},"t":"TrustedDeviceManagement"})", Accept},
      {R"({"t":"TrustedDeviceManagement","c":"Remove"})", Reject},
      {R"({"t":"TrustedDeviceManagement","c":{"Remove":[]}})", Accept},
      {R"({"t":"TrustedDeviceManagement","c":{"Remove":[[1,2,3]]}})", Reject},
      {R"({"t":"TrustedDeviceManagement","c":{"List":null,"x":1}})", Reject},
      {R"({"c":{},"t":"TrustedDeviceManagement"})", Reject},
      {R"({"t":"TrustedDeviceResponse","c":"Ok"})", Reject},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":"Done"}})", Accept},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":{"Done":null}}})", Accept},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":"Devices"}})", Reject},
      {R"({"t":"TrustedDeviceResponse","c":{"Ok":null}})", Reject},
      {R"({"t":"TrustedDeviceResponse","c":{"Err":"text"}})", Accept},
      {R"({"c":{"Ok":"Done","Err":"x"},"t":"TrustedDeviceResponse"})", Reject},
      {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":"Ok"}})", Reject},
      {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Ok":[]}}})", Accept},
      {R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"p","result":{"Err":"e"}}})", Accept},
      // Socks5Server
      {R"({"t":"Socks","c":{}})", Accept, Data(Data::Socks{Socks5Server{}})},
      {R"({"t":"Socks","c":[]})", Accept, Data(Data::Socks{Socks5Server{}})},
      {R"({"t":"Socks","c":{"proxy":5,"username":null,"password":"p"}})", Accept,
       Data(Data::Socks{Socks5Server{"", "", "p"}})},
      {R"({"t":"Socks","c":{"proxy":[]}})", Reject},
      {R"({"c":{"proxy":5,"username":[1]},"t":"Socks"})", Accept, Data(Data::Socks{Socks5Server{}})},
      {R"({"t":"Socks","c":["a","b","c","d"]})", Reject},
      {R"({"t":"Socks","c":{"proxy":"a","proxy":"a"}})", Reject},
      {R"({"t":"Socks"})", Accept, Data(Data::Socks{})},
  });
}

TEST(DataReader, FsCases) {
  // Both fields are nonzero and differ, so a decode that swapped them or left one at its default
  // would not match. CancelRead is position 15 in FS, the number used in the rows with numeric
  // tags.
  FS::CancelRead cr{};
  cr.id = 7;
  cr.conn_id = 2;
  Data want = Data::FS{FS(cr)};
  FS::WriteBlock wb{};
  wb.data = SharedBytes(Bytes{'o', 'k', 1});
  // Record payloads here need every field, by exact name and in object form, so [7,2] is not a
  // CancelRead, though unknown extra fields are ignored. A payload that could be empty must still
  // be present: SendConfirm without content is refused. Entries in files are pairs of name and
  // size, in that order.
  run_rows({
      {R"({"t":"FS","c":{"t":"CancelRead","c":{"conn_id":2,"id":7}}})", Accept, want},
      {R"({"t":"FS","c":{"c":{"conn_id":2,"id":7},"t":"CancelRead"}})", Accept, want},
      {R"({"c":{"c":{"conn_id":2,"id":7},"x":1,"t":"CancelRead"},"t":"FS"})", Accept, want},
      {R"({"t":"FS","c":{"t":"CancelRead"}})", Reject},
      {R"({"t":"FS","c":{"t":"SendConfirm"}})", Reject},
      {R"({"t":"FS","c":["CancelRead",{"id":7,"conn_id":2}]})", Accept, want},
      {R"({"t":"FS","c":[15,{"id":7,"conn_id":2}]})", Reject},
      {R"({"c":[15,{"id":7,"conn_id":2}],"t":"FS"})", Accept, want},
      {R"({"c":[18,{"id":7,"conn_id":2}],"t":"FS"})", Reject},
      {R"({"c":[15.0,{"id":7,"conn_id":2}],"t":"FS"})", Reject},
      {R"({"t":"FS","c":[{"CancelRead":null},{"id":7,"conn_id":2}]})", Reject},
      {R"({"t":"FS","c":{"t":{"CancelRead":null},"c":{"id":7,"conn_id":2}}})", Accept, want},
      {R"({"t":"FS","c":{"t":{"CancelRead":{}},"c":{"id":7,"conn_id":2}}})", Reject},
      {R"({"c":{"t":{"CancelRead":{}},"c":{"id":7,"conn_id":2}},"t":"FS"})", Accept, want},
      {R"({"t":"FS","c":{"t":"CancelRead","c":[7,2]}})", Reject},
      {R"({"t":"FS","c":{"t":"CancelRead","c":{"id":7}}})", Reject},
      {R"({"t":"FS","c":{"t":"CancelRead","c":{"id":7,"id":8,"conn_id":2}}})", Reject},
      {R"({"t":"FS","c":{"t":"CancelRead","c":{"id":7,"conn_id":2,"more":{"a":[null]}}}})", Accept, want},
      {R"({"t":"FS","c":{"t":"CancelRead","c":{"id":7,"conn_id":2},"t":"CancelRead"}})", Reject},
      {R"({"t":"FS","c":{"t":"CancelRead","c":{"id":7,"conn_id":2},"q":"x"}})", Accept, want},
      {R"({"t":"FS","c":{"t":"cancelRead","c":{"id":7,"conn_id":2}}})", Reject},
      {R"({"t":"FS","c":{"t":"ReadDir","c":{"Dir":"d","include_hidden":true}}})", Reject},
      {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967295}}})", Accept},
      {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967296}}})", Reject},
      {R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":-1}}})", Reject},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"","id":0,"file_num":0,"files":[["a"]],"overwrite_detection":false,"total_size":0,"conn_id":0}}})", Reject},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"","id":0,"file_num":0,"files":[[1,"a"]],"overwrite_detection":false,"total_size":0,"conn_id":0}}})", Reject},
      {R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"","id":0,"file_num":0,"files":[{"a":1}],"overwrite_detection":false,"total_size":0,"conn_id":0}}})", Reject},
      {"{\"t\":\"FS\",\"c\":{\"t\":\"WriteBlock\",\"c\":{\"id\":0,\"file_num\":0,\"data\":\"ok\x01\",\"compressed\":false}}}", Accept, Data(Data::FS{FS(wb)})},
      {"{\"c\":{\"t\":\"WriteBlock\",\"c\":{\"id\":0,\"file_num\":0,\"data\":\"ok\x01\",\"compressed\":false}},\"t\":\"FS\"}", Reject},
      {R"({"c":{"t":"WriteBlock","c":{"id":0,"file_num":0,"data":"ok\u0001","compressed":false}},"t":"FS"})", Accept, Data(Data::FS{FS(wb)})},
      {R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":0,"file_num":0,"data":[256],"compressed":false}}})", Reject},
      {R"({"t":"FS","c":{"t":"SendConfirm","c":"abc"}})", Reject},
      {R"({"c":{"t":"SendConfirm","c":"abc"},"t":"FS"})", Reject},
      {R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"d","include_hidden":1}}})", Reject},
  });
}

TEST(DataReader, NestingBudget) {
  // Gives n arrays nested in one another with nothing inside the innermost: deep(2) is [[]].
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Content first: envelope 1 + content object 1 + n arrays inside an unknown member.
  for (int n : {124, 125, 126}) {
    // The content stands before the tag, so the unknown member x cannot be skipped by type and is
    // held together with the rest, which makes its depth count.
    std::string text = R"({"c":{"text":"hi","x":)" + deep(n) + R"(},"t":"ChatMessage"})";
    // The limit is 127 levels, two of which are taken by the envelope and the content object. So
    // 125 arrays reach exactly 127 and pass, while 126 make 128 and fail.
    EXPECT_EQ(data_from_frame(text).has_value(), n + 2 <= 127) << n;
  }
  // Tag first: the unknown member is skipped and takes no budget, at any depth.
  std::string huge = R"({"t":"ChatMessage","c":{"text":"hi","x":)" + deep(1000000) + "}}";
  // A million levels also guards the way values are skipped: a skip that called itself once for
  // each level could run out of stack here.
  EXPECT_TRUE(data_from_frame(huge).has_value());
  // An unknown member of the envelope itself is skipped without cost too, even though the tag has
  // not been seen yet at that point.
  EXPECT_TRUE(data_from_frame(R"({"q":)" + deep(1000) + R"(,"t":"Close"})").has_value());
  // A member that is read counts: Options holds its map at level 2; a TOML array
  // in a configuration record nests to the budget.
  auto sync = [&](int n) {
    // Before the arrays begin, three levels are in use: the envelope, the pair of records and the
    // second record. The empty first record is accepted, so configuration fields may be missing,
    // unlike those of the other message records.
    return R"({"t":"SyncConfig","c":[{},{"trusted_devices_v2":)" + deep(n) + "}]}";
  };
  EXPECT_TRUE(data_from_frame(sync(124)).has_value());   // 3 + 124 = 127 levels
  EXPECT_FALSE(data_from_frame(sync(125)).has_value());  // 128 levels
}

TEST(DataReader, Float32Coordinates) {
  // Puts the given characters in as the x coordinate, unquoted, and returns no value when the
  // frame is refused. A refusal can thus be told apart from a coordinate of zero.
  auto cursor_x = [](const std::string& x) -> std::optional<float> {
    auto d = data_from_frame(R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":)" + x +
                             R"(,"y":0,"argb":0,"btns":0,"text":""}}]})");
    if (!d) return std::nullopt;
    // Unwraps the layers in order: the message, its pair of name and event, and the event's
    // cursor. A frame decoded to another alternative would make std::get throw and fail the test.
    return std::get<Cursor>(std::get<Data::Whiteboard>(d->v).value.second.v).x;
  };
  // A coordinate may be spelled without a fraction, although the integer fields do not accept the
  // reverse, a number such as 1.0.
  EXPECT_EQ(cursor_x("1"), 1.0f);
  EXPECT_EQ(cursor_x("1.5"), 1.5f);
  EXPECT_EQ(cursor_x("-7"), -7.0f);
  // 1e40 is a finite double but lies above the largest float, about 3.4e38. The narrowing gives
  // infinity and the frame is accepted, so code that uses coordinates must be ready for a value
  // that is not finite.
  auto inf = cursor_x("1e40");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf));
  EXPECT_FALSE(cursor_x("null"));
  EXPECT_FALSE(cursor_x("\"1\""));
  // Not finite coordinates are written as null and therefore do not read back.
  Cursor c{};
  // NaN is tested here and kept out of the round-trip samples, because it never compares equal to
  // itself and JSON has no number for it.
  c.x = std::numeric_limits<float>::quiet_NaN();
  std::string text = Data(Data::Whiteboard{{"w", CustomEvent(c)}}).to_json();
  EXPECT_NE(text.find("\"x\":null"), std::string::npos);
  EXPECT_FALSE(data_from_frame(text));
}

// A message's text written ahead for sending is its JSON text, and the message
// comes out of the writing as it went in: short secrets (held inside the string
// object) and long ones, text and bytes, in every field that may hold one.
TEST(DataWriter, FrameTextEqualsTheJsonAndLeavesTheMessageWhole) {
  // The records mix secrets of different lengths because a short string is usually stored inside
  // the string object and a long one on the heap, so moving or wiping the two behaves differently.
  pvk_common::config::Config c;
  c.id = "123456789";
  c.password = "pw";                    // short
  c.salt = std::string(40, 's');        // long
  c.key_pair = {Bytes(64, 7), Bytes(32, 9)};
  pvk_common::config::Config2 c2;
  c2.unlock_pin = "1234";
  c2.socks = Socks5Server{"socks5://proxy:1080", "user", std::string(30, 'p')};
  c2.options["k"] = "v";
  // Besides the messages with secrets, the list has an empty optional and a unit message, where
  // there is no secret field to handle.
  const std::vector<Data> messages = {
      Data(Data::SyncConfig{std::make_pair(c, c2)}),
      Data(Data::Socks{c2.socks}),
      Data(Data::Config{std::make_pair(std::string("permanent-password"), std::optional<std::string>("secret"))}),
      Data(Data::SyncConfig{}),
      Data(Data::Close{}),
  };
  for (const Data& original : messages) {
    // The text is produced from a copy, so the original stays untouched as the reference for both
    // checks below.
    Data message = original;
    auto text = frame_text(message);
    ASSERT_TRUE(text.ok()) << original.name();
    // The expected text comes from the original and not from the copy just used. If writing had
    // damaged the copy, comparing it with its own text could hide the damage.
    EXPECT_EQ(*text, original.to_json()) << original.name();
    // Equality after the call shows that whatever was taken out of the message during writing has
    // been put back, so a caller can go on using or resending it.
    EXPECT_TRUE(message == original) << original.name();
  }
}

}  // namespace
}  // namespace libquendrix::ipc
