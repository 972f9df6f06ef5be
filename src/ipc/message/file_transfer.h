// File-transfer requests carried by the `FS` variant of `Data`: 18 alternatives in
// written order; every field is required on reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/message/codec.h"

namespace libquendrix::ipc {

// Stringizes the member, so the name handed to the codec is the C++ identifier itself: renaming
// `conn_id` in a record also renames the field it is read and written under.
#define QX_FS_FIELD(T, f) ::libquendrix::ipc::codec::field(#f, &T::f)
// Defines one record from its name, its declarations and its field list. MEMBERS is a single macro
// argument, so it needs its own closing semicolon and may hold no comma outside parentheses; the
// field list has commas and therefore comes last, as the variadic part. The two are not checked
// against each other: a member missing from the field list still compiles and counts in ==, but
// fields() does not report it.
#define QX_FS_RECORD(N, MEMBERS, ...)                                        \
  struct N {                                                                 \
    static constexpr std::string_view name = #N;                             \
    MEMBERS                                                                  \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
    static size_t field_from_name(std::string_view s) {                      \
      return ::libquendrix::ipc::codec::RecordCodec<N>::field_from_name(s);  \
    }                                                                        \
    friend bool operator==(const N&, const N&) = default;                    \
  }

// Holds no data, only the alternative types. As a base it is already complete when FS forms its
// variant, so the default member initializers of these nested structs can be used there, which
// they could not if the structs were nested in FS itself.
struct FSAlts {
  using FileEntry = std::pair<std::string, uint64_t>;  // name, size
  // Every number and flag in these records has an initializer, so a default-constructed one holds
  // zeros, false and empty strings, not indeterminate values.
  QX_FS_RECORD(ReadEmptyDirs, std::string dir; bool include_hidden = false;,
               QX_FS_FIELD(ReadEmptyDirs, dir), QX_FS_FIELD(ReadEmptyDirs, include_hidden));
  QX_FS_RECORD(ReadDir, std::string dir; bool include_hidden = false;, QX_FS_FIELD(ReadDir, dir),
               QX_FS_FIELD(ReadDir, include_hidden));
  QX_FS_RECORD(RemoveDir, std::string path; int32_t id = 0; bool recursive = false;, QX_FS_FIELD(RemoveDir, path),
               QX_FS_FIELD(RemoveDir, id), QX_FS_FIELD(RemoveDir, recursive));
  QX_FS_RECORD(RemoveFile, std::string path; int32_t id = 0; int32_t file_num = 0;, QX_FS_FIELD(RemoveFile, path),
               QX_FS_FIELD(RemoveFile, id), QX_FS_FIELD(RemoveFile, file_num));
  QX_FS_RECORD(CreateDir, std::string path; int32_t id = 0;, QX_FS_FIELD(CreateDir, path),
               QX_FS_FIELD(CreateDir, id));
  // The FileEntry alias is needed here: written out, the comma in std::pair<std::string, uint64_t>
  // would end the MEMBERS argument early.
  QX_FS_RECORD(NewWrite,
               std::string path; int32_t id = 0; int32_t file_num = 0;
               std::vector<FileEntry> files; bool overwrite_detection = false;
               uint64_t total_size = 0; int32_t conn_id = 0;,
               QX_FS_FIELD(NewWrite, path), QX_FS_FIELD(NewWrite, id), QX_FS_FIELD(NewWrite, file_num),
               QX_FS_FIELD(NewWrite, files), QX_FS_FIELD(NewWrite, overwrite_detection),
               QX_FS_FIELD(NewWrite, total_size), QX_FS_FIELD(NewWrite, conn_id));
  QX_FS_RECORD(CancelWrite, int32_t id = 0;, QX_FS_FIELD(CancelWrite, id));
  QX_FS_RECORD(WriteBlock, int32_t id = 0; int32_t file_num = 0; codec::SharedBytes data; bool compressed = false;,
               QX_FS_FIELD(WriteBlock, id), QX_FS_FIELD(WriteBlock, file_num), QX_FS_FIELD(WriteBlock, data),
               QX_FS_FIELD(WriteBlock, compressed));
  QX_FS_RECORD(WriteDone, int32_t id = 0; int32_t file_num = 0;, QX_FS_FIELD(WriteDone, id),
               QX_FS_FIELD(WriteDone, file_num));
  QX_FS_RECORD(WriteError, int32_t id = 0; int32_t file_num = 0; std::string err;, QX_FS_FIELD(WriteError, id),
               QX_FS_FIELD(WriteError, file_num), QX_FS_FIELD(WriteError, err));
  QX_FS_RECORD(WriteOffset, int32_t id = 0; int32_t file_num = 0; uint32_t offset_blk = 0;,
               QX_FS_FIELD(WriteOffset, id), QX_FS_FIELD(WriteOffset, file_num), QX_FS_FIELD(WriteOffset, offset_blk));
  QX_FS_RECORD(CheckDigest,
               int32_t id = 0; int32_t file_num = 0; uint64_t file_size = 0; uint64_t last_modified = 0;
               bool is_upload = false; bool is_resume = false;,
               QX_FS_FIELD(CheckDigest, id), QX_FS_FIELD(CheckDigest, file_num), QX_FS_FIELD(CheckDigest, file_size),
               QX_FS_FIELD(CheckDigest, last_modified), QX_FS_FIELD(CheckDigest, is_upload),
               QX_FS_FIELD(CheckDigest, is_resume));
  // Written by hand because it carries one bare byte value instead of named fields. It has `name`
  // like the others but no fields() or field_from_name(), so code that walks the fields of an
  // alternative must treat it separately.
  struct SendConfirm {
    static constexpr std::string_view name = "SendConfirm";
    codec::Bytes value;
    friend bool operator==(const SendConfirm&, const SendConfirm&) = default;
  };
  QX_FS_RECORD(Rename, int32_t id = 0; std::string path; std::string new_name;, QX_FS_FIELD(Rename, id),
               QX_FS_FIELD(Rename, path), QX_FS_FIELD(Rename, new_name));
  QX_FS_RECORD(ReadFile,
               std::string path; int32_t id = 0; int32_t file_num = 0; bool include_hidden = false;
               int32_t conn_id = 0; bool overwrite_detection = false;,
               QX_FS_FIELD(ReadFile, path), QX_FS_FIELD(ReadFile, id), QX_FS_FIELD(ReadFile, file_num),
               QX_FS_FIELD(ReadFile, include_hidden), QX_FS_FIELD(ReadFile, conn_id),
               QX_FS_FIELD(ReadFile, overwrite_detection));
  QX_FS_RECORD(CancelRead, int32_t id = 0; int32_t conn_id = 0;, QX_FS_FIELD(CancelRead, id),
               QX_FS_FIELD(CancelRead, conn_id));
  QX_FS_RECORD(SendConfirmForRead,
               int32_t id = 0; int32_t file_num = 0; bool skip = false; uint32_t offset_blk = 0; int32_t conn_id = 0;,
               QX_FS_FIELD(SendConfirmForRead, id), QX_FS_FIELD(SendConfirmForRead, file_num),
               QX_FS_FIELD(SendConfirmForRead, skip), QX_FS_FIELD(SendConfirmForRead, offset_blk),
               QX_FS_FIELD(SendConfirmForRead, conn_id));
  QX_FS_RECORD(ReadAllFiles, std::string path; int32_t id = 0; bool include_hidden = false; int32_t conn_id = 0;,
               QX_FS_FIELD(ReadAllFiles, path), QX_FS_FIELD(ReadAllFiles, id),
               QX_FS_FIELD(ReadAllFiles, include_hidden), QX_FS_FIELD(ReadAllFiles, conn_id));

  // A defaulted == compares base subobjects too, so without this one for the empty base the == of
  // FS would be deleted.
  friend bool operator==(const FSAlts&, const FSAlts&) = default;
};

// Adds the stored value to the inherited alternative names. The position in Variant is the index
// of an alternative: an FS built from FS::CancelRead{3, 1} has v.index() 15, and one built from a
// SendConfirm has 12.
struct FS : FSAlts {
  using Variant = std::variant<ReadEmptyDirs, ReadDir, RemoveDir, RemoveFile, CreateDir, NewWrite, CancelWrite,
                               WriteBlock, WriteDone, WriteError, WriteOffset, CheckDigest, SendConfirm, Rename,
                               ReadFile, CancelRead, SendConfirmForRead, ReadAllFiles>;
  // Written out as a constant and compared with the real size of the variant below the struct, so
  // adding an alternative means changing both.
  static constexpr size_t kVariantCount = 18;
  static constexpr codec::Form form = codec::Form::Adjacent;
  Variant v;

  // Has to be declared since the constructor template suppresses the implicit one. The variant
  // then holds its first alternative, a ReadEmptyDirs with an empty dir.
  FS() = default;
  // The condition keeps FS and types derived from it out of this template; otherwise copying a
  // non-const FS would prefer it to the copy constructor and try to put an FS into the variant.
  template <class A, class = std::enable_if_t<!std::is_base_of_v<FS, std::decay_t<A>>>>
  FS(A&& a) : v(std::forward<A>(a)) {}  // NOLINT: any alternative converts

  // The traits of FS are looked up inside a member function body, where FS counts as complete.
  static size_t variant_from_name(std::string_view name) {
    return codec::find_name(codec::TaggedTraits<FS>::names, name);
  }
  friend bool operator==(const FS&, const FS&) = default;
};

// Adding or removing an alternative without updating the constant stops the build here.
static_assert(std::variant_size_v<FS::Variant> == FS::kVariantCount);
// Pins two positions in the order: moving Rename ahead of SendConfirm, for example, would put
// Rename at 12 and fail. A swap among the first twelve is not noticed.
static_assert(std::is_same_v<std::variant_alternative_t<12, FS::Variant>, FS::SendConfirm>);
static_assert(std::is_same_v<std::variant_alternative_t<17, FS::Variant>, FS::ReadAllFiles>);

}  // namespace libquendrix::ipc

#undef QX_FS_FIELD
#undef QX_FS_RECORD

