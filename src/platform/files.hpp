#pragma once
// File changes made through descriptors: an action names a place (a folder descriptor and a name
// in it) once, and every later step acts on that place, so what was checked is what is changed.
// Under a granted folder the place is found beneath it: no link leads out of the folder, and a link
// swapped in between two steps is not followed.
//
// Functions answer 0, an errno value, or one of the outcomes below (negative, never an errno).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"

namespace velmo::platform {

// The path, read after its links, leaves the granted folder.
inline constexpr int kLeavesFolder = -1001;
// The file is a device, pipe, socket or anything else that is not a plain file.
inline constexpr int kNotRegularFile = -1002;
// The file has other names (hard links), which may lie outside the granted folder.
inline constexpr int kSharedFile = -1003;

using core::UniqueFd;

// A name in a folder. Without a folder descriptor the name is a path as the user gave it, read
// from the working folder with its links followed (`follow`); a place found beneath a granted
// folder has a descriptor, a single name, and never follows a link at that name.
struct Place {
  UniqueFd dir;
  std::string name;
  bool follow = true;

  int dirfd() const { return dir ? dir.get() : AT_FDCWD; }
  int stat_flags() const { return follow ? 0 : AT_SYMLINK_NOFOLLOW; }
  int open_flags() const { return follow ? 0 : O_NOFOLLOW; }
};

// A path given as text, links followed as the system follows them.
Place place_of_path(std::string path);

// Opens (O_PATH) the folder `rel`, a relative path, beneath the folder `root`: links are followed
// only while they stay beneath it; an absolute link, a ".." above `root` or a /proc-style link
// answers kLeavesFolder. openat2(RESOLVE_BENEATH) where the kernel has it, else a walk of
// O_NOFOLLOW opens that reads each link itself.
int open_folder_beneath(int root, std::string_view rel, UniqueFd& out);
// The walk alone (the kernel's way is preferred when present).
int open_folder_beneath_by_walk(int root, std::string_view rel, UniqueFd& out);

// The folder `made` names a folder created for an action: its parent and its name.
struct MadeFolder {
  UniqueFd parent;
  std::string name;
};

// Finds the place of `below` (the path's components under `folder`, none "." or "..") beneath the
// granted `folder`. `follow_last`: a link at the last name is followed, beneath the folder too.
// `make_folders`: missing folders on the way are created (listed in `made`, outermost first).
// No components names the folder itself, as the grant names it.
int place_beneath(const std::string& folder, const std::vector<std::string>& below, bool follow_last,
                  bool make_folders, Place& out, std::vector<MadeFolder>* made = nullptr);

// Removes what `made` lists, innermost first, while the folders are empty.
void remove_made_folders(std::vector<MadeFolder>& made);

// ---- changes at a place -----------------------------------------------------------------------

int stat_place(const Place& p, struct stat& st);

// The length of the file's content, read through (nullopt when it cannot be read). Never opens
// anything that is not a plain file.
std::optional<uint64_t> read_length(const Place& p);

// Creates a new file with `content` (refusing one that is there).
int create_file(const Place& p, std::string_view content);
// Appends `content`, creating the file when missing. Only plain files; `sole_name`: one whose
// other names might lie elsewhere (kSharedFile) is refused.
int append_file(const Place& p, std::string_view content, bool sole_name);
// Replaces the content of an existing plain file, refused when this process may not write it as
// open(O_WRONLY) decides. The file stays what it was (its other names, owner, mode, extended
// attributes and ACL): through a temporary file and a rename where that keeps all of it, else in
// place with the old content put back when the write fails. `sole_name` as for append_file.
int replace_file(const Place& p, std::string_view content, bool sole_name);

// Removes a file, a link (never what it points to) or a folder with everything below it, never
// following a link found in the tree.
int remove_place(const Place& p);

int rename_place(const Place& from, const Place& to);

}  // namespace velmo::platform
