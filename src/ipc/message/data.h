// The `Data` message of the local IPC channels and every record nested in it.
//
// Each tagged type lists its alternatives once, in written order, in a
// std::variant; an alternative's index is its variant index and its `name` the
// written name. Writer and both readers are derived from these declarations
// (codec.h); the entry points are at the end of this header and in data_codec.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "libs/pvk_common/base/error.h"
#include "libs/pvk_common/base/key.h"
#include "libs/pvk_common/config/config.h"
#include "src/ipc/message/codec.h"
#include "src/ipc/message/file_transfer.h"

namespace libquendrix::ipc {

using codec::Bytes;
using codec::Bytes32;
using codec::SharedBytes;
using codec::StringMap;
using Socks5Server = pvk_common::config::Socks5Server;

#define QX_UNIT(N)                                                  \
  struct N {                                                        \
    static constexpr std::string_view name = #N;                    \
    static constexpr bool unit = true;                              \
    friend bool operator==(const N&, const N&) = default;           \
  }
#define QX_VALUE(N, ...)                                            \
  struct N {                                                        \
    static constexpr std::string_view name = #N;                    \
    __VA_ARGS__ value{};                                            \
    friend bool operator==(const N&, const N&) = default;           \
  }
// Constructors of a tagged type: empty (first alternative), or from any alternative.
#define QX_TAGGED_CTORS(X)                                                                  \
  X() = default;                                                                            \
  template <class A, class = std::enable_if_t<!std::is_base_of_v<X, std::decay_t<A>>>>       \
  X(A&& a) : v(std::forward<A>(a)) {} /* NOLINT: any alternative converts */                \
  friend bool operator==(const X&, const X&) = default;
#define QX_F(T, f) ::libquendrix::ipc::codec::field(#f, &T::f)

// ---------------------------------------------------------------- Key

// The key of a keyboard message (libs/pvk_common/base/key.h), written in its
// external tagged form.
using Key = pvk_common::Key;
// The variant index of the key written as `name`; codec::npos when none.
size_t key_variant_from_name(std::string_view name);

// ---------------------------------------------------------------- nested records

struct MouseButtonAlts {
  QX_UNIT(Left); QX_UNIT(Middle); QX_UNIT(Right); QX_UNIT(Back); QX_UNIT(Forward);
  QX_UNIT(ScrollUp); QX_UNIT(ScrollDown); QX_UNIT(ScrollLeft); QX_UNIT(ScrollRight);
  friend bool operator==(const MouseButtonAlts&, const MouseButtonAlts&) = default;
};
struct MouseButton : MouseButtonAlts {
  static constexpr codec::Form form = codec::Form::External;
  std::variant<Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight> v;
  QX_TAGGED_CTORS(MouseButton)
};

struct DataKeyboardAlts {
  QX_VALUE(Sequence, std::string);
  QX_VALUE(KeyDown, Key);
  QX_VALUE(KeyUp, Key);
  QX_VALUE(KeyClick, Key);
  QX_VALUE(GetKeyState, Key);
  friend bool operator==(const DataKeyboardAlts&, const DataKeyboardAlts&) = default;
};
struct DataKeyboard : DataKeyboardAlts {
  static constexpr codec::Form form = codec::Form::Adjacent;
  std::variant<Sequence, KeyDown, KeyUp, KeyClick, GetKeyState> v;
  QX_TAGGED_CTORS(DataKeyboard)
};

struct DataKeyboardResponseAlts {
  QX_VALUE(GetKeyState, bool);
  friend bool operator==(const DataKeyboardResponseAlts&, const DataKeyboardResponseAlts&) = default;
};
struct DataKeyboardResponse : DataKeyboardResponseAlts {
  static constexpr codec::Form form = codec::Form::Adjacent;
  std::variant<GetKeyState> v;
  QX_TAGGED_CTORS(DataKeyboardResponse)
};

struct DataMouseAlts {
  QX_VALUE(MoveTo, std::pair<int32_t, int32_t>);
  QX_VALUE(MoveRelative, std::pair<int32_t, int32_t>);
  QX_VALUE(Down, MouseButton);
  QX_VALUE(Up, MouseButton);
  QX_VALUE(Click, MouseButton);
  QX_VALUE(ScrollX, int32_t);
  QX_VALUE(ScrollY, int32_t);
  QX_UNIT(Refresh);
  friend bool operator==(const DataMouseAlts&, const DataMouseAlts&) = default;
};
struct DataMouse : DataMouseAlts {
  static constexpr codec::Form form = codec::Form::Adjacent;
  std::variant<MoveTo, MoveRelative, Down, Up, Click, ScrollX, ScrollY, Refresh> v;
  QX_TAGGED_CTORS(DataMouse)
};

struct DataControlAlts {
  struct Resolution {
    static constexpr std::string_view name = "Resolution";
    int32_t minx = 0, maxx = 0, miny = 0, maxy = 0;
    static constexpr auto fields() {
      return std::make_tuple(QX_F(Resolution, minx), QX_F(Resolution, maxx), QX_F(Resolution, miny),
                             QX_F(Resolution, maxy));
    }
    friend bool operator==(const Resolution&, const Resolution&) = default;
  };
  friend bool operator==(const DataControlAlts&, const DataControlAlts&) = default;
};
struct DataControl : DataControlAlts {
  static constexpr codec::Form form = codec::Form::Adjacent;
  std::variant<Resolution> v;
  QX_TAGGED_CTORS(DataControl)
};

struct DataPortableServiceAlts {
  QX_UNIT(Ping);
  QX_UNIT(Pong);
  QX_VALUE(AuthToken, std::string);
  QX_VALUE(AuthResult, bool);
  QX_VALUE(ConnCount, std::optional<uint64_t>);
  QX_VALUE(Mouse, std::tuple<Bytes, int32_t, std::string, uint32_t, bool, bool>);
  QX_VALUE(Pointer, std::pair<Bytes, int32_t>);
  QX_VALUE(Key, Bytes);
  QX_UNIT(RequestStart);
  QX_UNIT(WillClose);
  QX_VALUE(CmShowElevation, bool);
  friend bool operator==(const DataPortableServiceAlts&, const DataPortableServiceAlts&) = default;
};
struct DataPortableService : DataPortableServiceAlts {
  static constexpr codec::Form form = codec::Form::Adjacent;
  std::variant<Ping, Pong, AuthToken, AuthResult, ConnCount, Mouse, Pointer, Key, RequestStart, WillClose,
               CmShowElevation>
      v;
  QX_TAGGED_CTORS(DataPortableService)
};

struct PrivacyModeStateAlts {
  QX_UNIT(OffSucceeded);
  QX_UNIT(OffByPeer);
  QX_UNIT(OffUnknown);
  friend bool operator==(const PrivacyModeStateAlts&, const PrivacyModeStateAlts&) = default;
};
struct PrivacyModeState : PrivacyModeStateAlts {
  static constexpr codec::Form form = codec::Form::Adjacent;
  std::variant<OffSucceeded, OffByPeer, OffUnknown> v;
  QX_TAGGED_CTORS(PrivacyModeState)
};

// A whiteboard cursor; written with a leading "t":"Cursor" member that readers skip.
struct Cursor {
  static constexpr std::string_view name = "Cursor";
  static constexpr std::string_view leading_tag = "Cursor";
  static constexpr bool sequence_form = true;
  float x = 0, y = 0;
  uint32_t argb = 0;
  int32_t btns = 0;
  std::string text;
  static constexpr auto fields() {
    return std::make_tuple(QX_F(Cursor, x), QX_F(Cursor, y), QX_F(Cursor, argb), QX_F(Cursor, btns),
                           QX_F(Cursor, text));
  }
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct CustomEventAlts {
  QX_UNIT(Clear);
  QX_UNIT(Exit);
  friend bool operator==(const CustomEventAlts&, const CustomEventAlts&) = default;
};
struct CustomEvent : CustomEventAlts {
  static constexpr codec::Form form = codec::Form::Adjacent;
  std::variant<Cursor, Clear, Exit> v;
  QX_TAGGED_CTORS(CustomEvent)
};

struct SwitchSidesUuidActionAlts {
  QX_UNIT(Check);
  QX_UNIT(Consume);
  friend bool operator==(const SwitchSidesUuidActionAlts&, const SwitchSidesUuidActionAlts&) = default;
};
struct SwitchSidesUuidAction : SwitchSidesUuidActionAlts {
  static constexpr codec::Form form = codec::Form::External;
  std::variant<Check, Consume> v;
  QX_TAGGED_CTORS(SwitchSidesUuidAction)
};

struct TrustedDeviceActionAlts {
  QX_UNIT(List);
  QX_UNIT(Clear);
  QX_VALUE(Remove, std::vector<Bytes32>);
  QX_VALUE(Renew, std::vector<Bytes32>);
  friend bool operator==(const TrustedDeviceActionAlts&, const TrustedDeviceActionAlts&) = default;
};
struct TrustedDeviceAction : TrustedDeviceActionAlts {
  static constexpr codec::Form form = codec::Form::External;
  std::variant<List, Clear, Remove, Renew> v;
  QX_TAGGED_CTORS(TrustedDeviceAction)
};

struct TrustedDeviceReplyAlts {
  QX_UNIT(Done);
  QX_VALUE(Devices, std::string);
  friend bool operator==(const TrustedDeviceReplyAlts&, const TrustedDeviceReplyAlts&) = default;
};
struct TrustedDeviceReply : TrustedDeviceReplyAlts {
  static constexpr codec::Form form = codec::Form::External;
  std::variant<Done, Devices> v;
  QX_TAGGED_CTORS(TrustedDeviceReply)
};

// The payload of TrustedDeviceResponse: a reply, or an error text.
struct TrustedDeviceResultAlts {
  QX_VALUE(Ok, TrustedDeviceReply);
  QX_VALUE(Err, std::string);
  friend bool operator==(const TrustedDeviceResultAlts&, const TrustedDeviceResultAlts&) = default;
};
struct TrustedDeviceResult : TrustedDeviceResultAlts {
  static constexpr codec::Form form = codec::Form::External;
  std::variant<Ok, Err> v;
  QX_TAGGED_CTORS(TrustedDeviceResult)
};

struct FileResultAlts {
  QX_VALUE(Ok, Bytes);
  QX_VALUE(Err, std::string);
  friend bool operator==(const FileResultAlts&, const FileResultAlts&) = default;
};
struct FileResult : FileResultAlts {
  static constexpr codec::Form form = codec::Form::External;
  std::variant<Ok, Err> v;
  QX_TAGGED_CTORS(FileResult)
};

// ---------------------------------------------------------------- Data

struct DataAlts {
  struct Login {
    static constexpr std::string_view name = "Login";
    int32_t id = 0;
    bool is_file_transfer = false, is_view_camera = false, is_terminal = false;
    std::string peer_id, name_, avatar;
    bool authorized = false;
    std::string port_forward;
    bool keyboard = false, clipboard = false, audio = false, file = false, file_transfer_enabled = false,
         restart = false, recording = false, block_input = false, privacy_mode = false, from_switch = false;
    static constexpr auto fields() {
      return std::make_tuple(
          QX_F(Login, id), QX_F(Login, is_file_transfer), QX_F(Login, is_view_camera), QX_F(Login, is_terminal),
          QX_F(Login, peer_id), codec::field("name", &Login::name_), QX_F(Login, avatar), QX_F(Login, authorized),
          QX_F(Login, port_forward), QX_F(Login, keyboard), QX_F(Login, clipboard), QX_F(Login, audio),
          QX_F(Login, file), QX_F(Login, file_transfer_enabled), QX_F(Login, restart), QX_F(Login, recording),
          QX_F(Login, block_input), QX_F(Login, privacy_mode), QX_F(Login, from_switch));
    }
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct ChatMessage {
    static constexpr std::string_view name = "ChatMessage";
    std::string text;
    static constexpr auto fields() { return std::make_tuple(QX_F(ChatMessage, text)); }
    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
  };
  struct SwitchPermission {
    static constexpr std::string_view name = "SwitchPermission";
    std::string name_;
    bool enabled = false;
    static constexpr auto fields() {
      return std::make_tuple(codec::field("name", &SwitchPermission::name_), QX_F(SwitchPermission, enabled));
    }
    friend bool operator==(const SwitchPermission&, const SwitchPermission&) = default;
  };
  QX_VALUE(SystemInfo, std::optional<std::string>);
  QX_VALUE(ClickTime, int64_t);
  QX_VALUE(MouseMoveTime, int64_t);
  QX_UNIT(Authorize);
  QX_UNIT(Close);
  QX_VALUE(UserSid, std::optional<uint32_t>);
  QX_VALUE(OnlineStatus, std::optional<std::pair<int64_t, bool>>);
  QX_VALUE(Config, std::pair<std::string, std::optional<std::string>>);
  QX_VALUE(Options, std::optional<StringMap>);
  QX_VALUE(NatType, std::optional<int32_t>);
  QX_VALUE(ConfirmedKey, std::optional<std::pair<Bytes, Bytes>>);
  QX_VALUE(RawMessage, Bytes);
  QX_VALUE(Socks, std::optional<Socks5Server>);
  QX_VALUE(FS, ::libquendrix::ipc::FS);
  QX_UNIT(Test);
  QX_VALUE(SyncConfig, std::optional<std::pair<pvk_common::config::Config, pvk_common::config::Config2>>);
  QX_VALUE(ClipboardFileEnabled, bool);
  QX_VALUE(PrivacyModeState, std::tuple<int32_t, ::libquendrix::ipc::PrivacyModeState, std::string>);
  QX_UNIT(TestRendezvousServer);
  QX_UNIT(Deployed);
  QX_VALUE(Keyboard, DataKeyboard);
  QX_VALUE(KeyboardResponse, DataKeyboardResponse);
  QX_VALUE(Mouse, DataMouse);
  QX_VALUE(Control, DataControl);
  QX_VALUE(Theme, std::string);
  QX_VALUE(Language, std::string);
  QX_UNIT(Empty);
  QX_UNIT(Disconnected);
  QX_VALUE(DataPortableService, ::libquendrix::ipc::DataPortableService);
  QX_VALUE(SwitchSidesRequest, std::string);
  QX_VALUE(SwitchSidesUuid, std::tuple<std::string, std::string, SwitchSidesUuidAction, std::optional<bool>>);
  QX_UNIT(SwitchSidesBack);
  QX_VALUE(UrlLink, std::string);
  QX_UNIT(VoiceCallIncoming);
  QX_UNIT(StartVoiceCall);
  QX_VALUE(VoiceCallResponse, bool);
  QX_VALUE(CloseVoiceCall, std::string);
  QX_VALUE(FileTransferLog, std::pair<std::string, std::string>);
  QX_VALUE(CmErr, std::string);
  struct ReadJobInitResult {
    static constexpr std::string_view name = "ReadJobInitResult";
    int32_t id = 0, file_num = 0;
    bool include_hidden = false;
    int32_t conn_id = 0;
    FileResult result;
    static constexpr auto fields() {
      return std::make_tuple(QX_F(ReadJobInitResult, id), QX_F(ReadJobInitResult, file_num),
                             QX_F(ReadJobInitResult, include_hidden), QX_F(ReadJobInitResult, conn_id),
                             QX_F(ReadJobInitResult, result));
    }
    friend bool operator==(const ReadJobInitResult&, const ReadJobInitResult&) = default;
  };
  struct FileBlockFromCM {
    static constexpr std::string_view name = "FileBlockFromCM";
    int32_t id = 0, file_num = 0;
    SharedBytes block;  // stays inside one process: never written, read back empty
    bool compressed = false;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::make_tuple(QX_F(FileBlockFromCM, id), QX_F(FileBlockFromCM, file_num),
                             QX_F(FileBlockFromCM, compressed), QX_F(FileBlockFromCM, conn_id));
    }
    friend bool operator==(const FileBlockFromCM&, const FileBlockFromCM&) = default;
  };
  struct FileReadDone {
    static constexpr std::string_view name = "FileReadDone";
    int32_t id = 0, file_num = 0, conn_id = 0;
    static constexpr auto fields() {
      return std::make_tuple(QX_F(FileReadDone, id), QX_F(FileReadDone, file_num), QX_F(FileReadDone, conn_id));
    }
    friend bool operator==(const FileReadDone&, const FileReadDone&) = default;
  };
  struct FileReadError {
    static constexpr std::string_view name = "FileReadError";
    int32_t id = 0, file_num = 0;
    std::string err;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::make_tuple(QX_F(FileReadError, id), QX_F(FileReadError, file_num), QX_F(FileReadError, err),
                             QX_F(FileReadError, conn_id));
    }
    friend bool operator==(const FileReadError&, const FileReadError&) = default;
  };
  struct FileDigestFromCM {
    static constexpr std::string_view name = "FileDigestFromCM";
    int32_t id = 0, file_num = 0;
    uint64_t last_modified = 0, file_size = 0;
    bool is_resume = false;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::make_tuple(QX_F(FileDigestFromCM, id), QX_F(FileDigestFromCM, file_num),
                             QX_F(FileDigestFromCM, last_modified), QX_F(FileDigestFromCM, file_size),
                             QX_F(FileDigestFromCM, is_resume), QX_F(FileDigestFromCM, conn_id));
    }
    friend bool operator==(const FileDigestFromCM&, const FileDigestFromCM&) = default;
  };
  struct AllFilesResult {
    static constexpr std::string_view name = "AllFilesResult";
    int32_t id = 0, conn_id = 0;
    std::string path;
    FileResult result;
    static constexpr auto fields() {
      return std::make_tuple(QX_F(AllFilesResult, id), QX_F(AllFilesResult, conn_id), QX_F(AllFilesResult, path),
                             QX_F(AllFilesResult, result));
    }
    friend bool operator==(const AllFilesResult&, const AllFilesResult&) = default;
  };
  QX_UNIT(CheckHwcodec);
  QX_VALUE(VideoConnCount, std::optional<uint64_t>);
  QX_VALUE(WaylandScreencastRestoreToken, std::pair<std::string, std::string>);
  QX_VALUE(HwCodecConfig, std::optional<std::string>);
  QX_VALUE(TrustedDeviceManagement, TrustedDeviceAction);
  QX_VALUE(TrustedDeviceResponse, TrustedDeviceResult);
  QX_VALUE(SecurityConfigError, std::string);
  QX_VALUE(InstallOption, std::optional<std::pair<std::string, std::string>>);
  QX_VALUE(ControllingSessionCount, uint64_t);
  QX_VALUE(SocksWs, std::optional<std::pair<std::optional<Socks5Server>, std::string>>);
  QX_VALUE(HasNoActiveConns, std::optional<bool>);
  QX_VALUE(Whiteboard, std::pair<std::string, CustomEvent>);
  QX_VALUE(ControlPermissionsRemoteModify, std::optional<bool>);

  friend bool operator==(const DataAlts&, const DataAlts&) = default;
};

struct Data : DataAlts {
  // The variant table: the order is the variant index.
  using Variant = std::variant<
      Login, ChatMessage, SwitchPermission, SystemInfo, ClickTime, MouseMoveTime, Authorize, Close, UserSid,
      OnlineStatus, Config, Options, NatType, ConfirmedKey, RawMessage, Socks, FS, Test, SyncConfig,
      ClipboardFileEnabled, PrivacyModeState, TestRendezvousServer, Deployed, Keyboard, KeyboardResponse, Mouse,
      Control, Theme, Language, Empty, Disconnected, DataPortableService, SwitchSidesRequest, SwitchSidesUuid,
      SwitchSidesBack, UrlLink, VoiceCallIncoming, StartVoiceCall, VoiceCallResponse, CloseVoiceCall,
      FileTransferLog, CmErr, ReadJobInitResult, FileBlockFromCM, FileReadDone, FileReadError, FileDigestFromCM,
      AllFilesResult, CheckHwcodec, VideoConnCount, WaylandScreencastRestoreToken, HwCodecConfig,
      TrustedDeviceManagement, TrustedDeviceResponse, SecurityConfigError, InstallOption, ControllingSessionCount,
      SocksWs, HasNoActiveConns, Whiteboard, ControlPermissionsRemoteModify>;
  static constexpr size_t kVariantCount = 61;
  static constexpr codec::Form form = codec::Form::Adjacent;

  Variant v;

  // The variant index of an alternative, found by type: dispatch names the
  // alternative, so a change of the table's order cannot misroute a message.
  template <class T>
  static constexpr size_t index_of = [] {
    return []<class... Ts>(std::variant<Ts...>*) {
      constexpr bool same[] = {std::is_same_v<T, Ts>...};
      size_t i = 0;
      while (i < sizeof...(Ts) && !same[i]) ++i;
      return i;
    }(static_cast<Variant*>(nullptr));
  }();

  QX_TAGGED_CTORS(Data)

  size_t index() const { return v.index(); }
  std::string_view name() const;
  static std::string_view variant_name(size_t index);
  // Index of a variant name, exact and case-sensitive; npos for none.
  static size_t variant_from_name(std::string_view name);

  // Appends the compact JSON text of this message. A value that JSON cannot carry
  // so that it reads back the same (a float that is not finite) is refused with a
  // logged error; `out` then holds an unusable text and must not be sent.
  pvk_common::Status write_json(std::string& out) const;
  // The text without that check (a not-finite float comes out as null): for
  // tests and diagnostics; sending goes through write_json.
  std::string to_json() const {
    std::string s;
    s.reserve(128);
    (void)write_json(s);
    return s;
  }
  // Reads one envelope at the reader's position; nullopt on any rejection.
  static std::optional<Data> from_json(pvk_common::json::Reader& r);
  // Reads one envelope from a held value (the buffered road as a whole).
};

static_assert(std::variant_size_v<Data::Variant> == Data::kVariantCount);
static_assert(std::is_same_v<std::variant_alternative_t<7, Data::Variant>, Data::Close>);
static_assert(std::is_same_v<std::variant_alternative_t<16, Data::Variant>, Data::FS>);
static_assert(std::is_same_v<std::variant_alternative_t<18, Data::Variant>, Data::SyncConfig>);
static_assert(std::is_same_v<std::variant_alternative_t<31, Data::Variant>, Data::DataPortableService>);
static_assert(std::is_same_v<std::variant_alternative_t<48, Data::Variant>, Data::CheckHwcodec>);
static_assert(std::is_same_v<std::variant_alternative_t<60, Data::Variant>, Data::ControlPermissionsRemoteModify>);

// One frame's bytes to a message: checks UTF-8, reads the envelope with a fresh
// nesting budget of 128 and allows only whitespace after it. nullopt: the frame
// yields no message (the reason is not kept).
std::optional<Data> data_from_frame(std::string_view frame);

// Overwrites the secrets a message may carry (the identity and settings records
// of SyncConfig: password, salt, key pair, unlock PIN; proxy credentials; a
// confirmed key pair; a configuration entry's value) before the message is
// released.
void wipe_secrets(Data& message);
void wipe_secrets(pvk_common::config::Config& config);
void wipe_secrets(pvk_common::config::Config2& config2);

// The message's JSON text for one frame, written once into a buffer reserved in
// full beforehand, so that no block of it is ever released holding a secret:
// its length is learnt from a first writing with every secret field replaced,
// in place and for that moment only, by a mask of the same length whose JSON
// form is the longest (no copy of the message is made). The caller holds the
// message exclusively meanwhile. The text holds the secrets: wipe it once sent.
pvk_common::Result<std::string> frame_text(Data& message);

}  // namespace libquendrix::ipc

namespace libquendrix::ipc::codec {
template <>
struct TaggedTraits<Key> {
  static constexpr size_t N = Key::kCount;
  static const std::array<std::string_view, N> names;
  static const std::array<Content, N> contents;
  static size_t index(const Key& k) { return static_cast<size_t>(k.code); }
  static void write_content(std::string& o, const Key& k);
  static bool read_content(size_t i, Reader& r, Key& k);
  static bool content_from_value(size_t i, BufferedValue& b, Key& k);
  static void set_empty(size_t i, Key& k) { k = Key::named(static_cast<Key::Code>(i)); }
};
template <>
struct Codec<Key> : ExternalCodec<Key> {};

// The configuration records as carried by configuration synchronisation.
template <>
struct Codec<pvk_common::config::Socks5Server> {
  using T = pvk_common::config::Socks5Server;
  static void write(std::string& o, const T& v);
  static bool read(Reader& r, T& v);
  static bool from_value(BufferedValue& b, T& v);
};
template <>
struct Codec<pvk_common::config::Config> {
  using T = pvk_common::config::Config;
  static void write(std::string& o, const T& v);
  static bool read(Reader& r, T& v);
  static bool from_value(BufferedValue& b, T& v);
};
template <>
struct Codec<pvk_common::config::Config2> {
  using T = pvk_common::config::Config2;
  static void write(std::string& o, const T& v);
  static bool read(Reader& r, T& v);
  static bool from_value(BufferedValue& b, T& v);
};
template <>
struct Codec<pvk_common::config::TomlValue> {
  using T = pvk_common::config::TomlValue;
  static void write(std::string& o, const T& v);
  static bool read(Reader& r, T& v);
  static bool from_value(BufferedValue& b, T& v);
};
}  // namespace libquendrix::ipc::codec

// The declaration helpers above serve this header only. (QX_KEYS stays: the
// key-name table of data_codec.cpp is built from the same list.)
#undef QX_UNIT
#undef QX_VALUE
#undef QX_TAGGED_CTORS
#undef QX_F
