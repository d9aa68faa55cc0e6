#pragma once
// What the undo of a file write needs, kept by the write in the perception store: the exact bytes
// it replaced (none for a file it made), the identity of the file it left and a digest of what it
// wrote. The undo acts only while the file is still exactly that.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace velmo::store {
class Store;
}  // namespace velmo::store

namespace velmo::action_ops {

// The most old content one write keeps for its undo, and all the records kept together: the
// oldest records go first once either bound is passed.
inline constexpr uint64_t kUndoOldMax = 16u << 20;
inline constexpr uint64_t kUndoKeptBytesMax = 64u << 20;
inline constexpr int64_t kUndoKeptRecordsMax = 200;

// Why a write offers no undo (its answer's "undo_note").
inline constexpr const char* kNoUndoTooLargeText =
    "No Undo: the replaced content ({} bytes) is larger than the {} bytes kept for an undo.";
inline constexpr const char* kNoUndoUnreadableText = "No Undo: the replaced content could not be read ({}).";
inline constexpr const char* kNoUndoNotKeptText = "No Undo: what the undo needs could not be kept ({}).";

// Why an undo is refused; each leaves the file as it is.
inline constexpr const char* kUndoNotKeptText = "this write's undo is no longer kept; nothing was changed";
inline constexpr const char* kUndoChangedText = "the file changed after the write; undoing would lose those changes";
inline constexpr const char* kUndoFolderText = "a folder is at the file's name now; undo leaves it alone";
inline constexpr const char* kUndoLinkText = "a link is at the file's name now; undo leaves it alone";
inline constexpr const char* kUndoNotFileText = "something other than a file is at the name now; undo leaves it alone";
inline constexpr const char* kUndoGoneText = "the file was removed after the write; nothing was changed";
inline constexpr const char* kUndoUncheckedText = "the file could not be read to check it is unchanged ({}); nothing was changed";
// Something was saved at the name, or put there, while the undo swapped the old bytes in: what the
// undo took out is put back, and the undo answers this.
inline constexpr const char* kUndoChangedWhileText = "the file changed while undoing; it was left as it is";
// As above, but the name was taken again before the undo could put back what it took out: that is
// kept beside it under the name given, nothing lost.
inline constexpr const char* kUndoChangedWhileKeptText =
    "the file changed while undoing; what was at the name is kept beside it as {}";
inline constexpr const char* kUndoNoExchangeText =
    "this file system cannot swap two files in one step, so the undo could not check that nothing changed "
    "meanwhile; nothing was changed";
inline constexpr const char* kUndoFolderChangedText =
    "the folder holding the file is not the one written to any more; nothing was changed";
inline constexpr const char* kUndoLinkOnPathText = "a link is on the file's path now; undo leaves it alone";
inline constexpr const char* kUndoSharedText = "the file has other names (hard links) now; undo leaves it alone";

struct UndoRecord {
  std::string key;   // what the write's answer hands out
  std::string path;  // as the write was given it
  bool was_link = false;  // the name was a link to the file written
  uint64_t dev = 0, ino = 0, size = 0;  // the file as the write left it
  std::string digest;  // of what the write wrote
  std::optional<std::string> old;  // the exact bytes replaced; none: the write made the file
  // The folder the file was written in, found by descriptor (none in records kept before it was).
  std::optional<uint64_t> dir_dev, dir_ino;
  // The replaced file: its permission bits, owner and group, and identity.
  std::optional<uint32_t> mode, uid, gid;
  std::optional<uint64_t> old_dev, old_ino;
};

// SHA-256 of `data`, raw.
std::string content_digest(std::string_view data);

// Keeps `r` under a new key (answered); the oldest records go when the bounds are passed.
core::Result<std::string> keep_undo_record(store::Store& store, UndoRecord r);
// The record kept under `key`, if any.
std::optional<UndoRecord> find_undo_record(store::Store& store, std::string_view key);
void drop_undo_record(store::Store& store, std::string_view key);
// An undo put `content` back as the new file `now_dev`/`now_ino` where the file `was_dev`/`was_ino`
// had been: the records of the writes that left exactly that file now name the new one, so their
// own undo finds it unchanged.
void relink_undo_records(store::Store& store, uint64_t was_dev, uint64_t was_ino, std::string_view content,
                         uint64_t now_dev, uint64_t now_ino);

}  // namespace velmo::action_ops
