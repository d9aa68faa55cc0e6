#pragma once
// File changes made through descriptors (the bundle's Files adapter): an action names a place (a
// folder descriptor and a name in it) once, and every later step acts on that place, so what was
// checked is what is changed. Under a granted folder the place is found beneath it: no link leads
// out of the folder, and a link swapped in between two steps is not followed.
//
// Functions answer 0, an errno value, or one of the outcomes below (negative, never an errno).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdint>
#include <memory>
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
  // A folder descriptor another place owns (see sibling), used when `dir` holds none.
  int borrowed_dir = -1;

  int dirfd() const { return dir ? dir.get() : borrowed_dir >= 0 ? borrowed_dir : AT_FDCWD; }
  int stat_flags() const { return follow ? 0 : AT_SYMLINK_NOFOLLOW; }
  int open_flags() const { return follow ? 0 : O_NOFOLLOW; }
};

// A path given as text, links followed as the system follows them.
Place place_of_path(std::string path);
// The name `name` in the folder of `in` (which must outlive it), never followed.
Place sibling(const Place& in, std::string name);

// Opens (O_PATH) the folder `rel`, a relative path, beneath the folder `root`: links are followed
// only while they stay beneath it; an absolute link, a ".." above `root` or a /proc-style link
// answers kLeavesFolder. openat2(RESOLVE_BENEATH) where the kernel has it, else a walk of
// O_NOFOLLOW opens that reads each link itself.
int open_folder_beneath(int root, std::string_view rel, UniqueFd& out);
// The walk alone (the kernel's way is preferred when present).
int open_folder_beneath_by_walk(int root, std::string_view rel, UniqueFd& out);

// A folder created for an action: its parent and its name (without a parent, the name is a path
// as given, read from the working folder).
struct MadeFolder {
  UniqueFd parent;
  std::string name;
};

// How a file is opened.
enum class OpenFor {
  Read,     // an existing plain file, for reading
  Create,   // a new file; whatever is at the name meanwhile (a link too) is left alone
  Append,   // appending, the file created when missing
  Replace,  // writing over an existing file where it is: read access too when it is granted
};

// An open plain file: what it was when opened, and whether it may be read back.
struct OpenFile {
  UniqueFd fd;
  struct stat st {};
  bool readable = false;
};

// The file system as the file actions reach it, through descriptors: places found once, files
// opened once and acted on through the descriptor. Every answer is 0, an errno value or one of the
// outcomes above. The program has system_files(); tests a fake that can make any step fail.
class Files {
 public:
  virtual ~Files() = default;

  // ---- places
  // Finds the place of `below` (the path's components under `folder`, none "." or "..") beneath
  // the granted `folder`. `follow_last`: a link at the last name is followed, beneath the folder
  // too. `make_folders`: missing folders on the way are created (listed in `made`, outermost
  // first). No components names the folder itself, as the grant names it.
  virtual int place_beneath(const std::string& folder, const std::vector<std::string>& below, bool follow_last,
                            bool make_folders, Place& out, std::vector<MadeFolder>* made) = 0;
  // Creates `folder`, a path given as text, with its missing ancestors; a failure ends the creation
  // silently (the step that needs the folder answers it). `made` lists the folders made, outermost
  // first.
  virtual void make_missing_folders(const std::string& folder, std::vector<MadeFolder>& made) = 0;
  // Removes what `made` lists, innermost first, while the folders are empty.
  virtual void remove_made_folders(std::vector<MadeFolder>& made) = 0;

  // ---- looking
  // What is at the place; `follow_last`: a link at its last name is read through.
  virtual int stat(const Place& p, bool follow_last, struct stat& st) = 0;
  // What the open descriptor `fd` is.
  virtual int fstat(int fd, struct stat& st) = 0;
  // The path with every link resolved (realpath).
  virtual int real_path(const std::string& path, std::string& out) = 0;
  // Opens (O_PATH) the folder `path`, given as text. `no_links`: a link anywhere on the path is
  // refused with ELOOP (openat2 RESOLVE_NO_SYMLINKS, else a walk of O_NOFOLLOW opens); otherwise
  // links are followed as the system follows them.
  virtual int open_folder(const std::string& path, bool no_links, UniqueFd& out) = 0;

  // ---- an open file
  // Opens only plain files (kNotRegularFile otherwise, for a pipe without a reader too, which is
  // not waited for), and for writing only where the system's permission answer allows it.
  virtual int open(const Place& p, OpenFor how, OpenFile& out) = 0;
  // Everything the file holds, from its start.
  virtual int read_all(int fd, std::string& out) = 0;
  // The length of what a read through the file from its position finds.
  virtual int read_length(int fd, uint64_t& out) = 0;
  // Writes all of `data`, at `at` when given, else at the file's position.
  virtual int write(int fd, std::string_view data, std::optional<uint64_t> at) = 0;
  virtual int truncate(int fd, uint64_t length) = 0;
  virtual int sync(int fd) = 0;
  // Closes the file, answering what the close answers (a write's late failure).
  virtual int close(UniqueFd& fd) = 0;

  // ---- replacing a file through a new one beside it
  // Creates an empty private temporary file beside `p`; `name` is its name in the place's folder.
  virtual int open_temporary(const Place& p, std::string& name, UniqueFd& out) = 0;
  // Gives the new file `fd` the owner, group, extended attributes and ACL of `like`.
  virtual int take_on(int fd, const OpenFile& like) = 0;
  virtual int set_mode(int fd, mode_t mode) = 0;
  virtual int set_owner(int fd, uid_t uid, gid_t gid) = 0;
  // Gives `to` exactly the extended attributes (ACL, labels) of `from`.
  virtual int copy_attributes(int from, int to) = 0;

  // ---- names
  virtual int rename(int from_dir, const std::string& from, int to_dir, const std::string& to) = 0;
  virtual int unlink(int dir, const std::string& name) = 0;
  // Swaps what the two names in `dir` hold, in one step. Where the file system cannot: EINVAL,
  // ENOSYS or EOPNOTSUPP (see is_unsupported).
  virtual int exchange(int dir, const std::string& a, const std::string& b) = 0;
  // Renames only while nothing is at `to` (EEXIST otherwise).
  virtual int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) = 0;
  // Removes a file, a link (never what it points to) or a folder with everything below it, never
  // following a link found in the tree.
  virtual int remove(const Place& p) = 0;
};

// The real file system.
std::shared_ptr<Files> system_files();

// The answer of exchange or rename_noreplace where the file system (or the kernel) lacks the step.
inline bool is_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// ---- changes at a place, over any Files ----------------------------------------------------------

// The length of the file's content, read through (nullopt when it cannot be read). Never opens
// anything that is not a plain file.
std::optional<uint64_t> read_length(Files& files, const Place& p);

// Creates a new file with `content` (refusing one that is there).
int create_file(Files& files, const Place& p, std::string_view content);
// Appends `content`, creating the file when missing. Only plain files; `sole_name`: one whose
// other names might lie elsewhere (kSharedFile) is refused.
int append_file(Files& files, const Place& p, std::string_view content, bool sole_name);
// Replaces the content of an existing plain file, refused when this process may not write it as
// open(O_WRONLY) decides. The file stays what it was (its other names, owner, mode, extended
// attributes and ACL): through a temporary file and a rename where that keeps all of it, else in
// place with the old content read first and put back when the write fails. `sole_name` as for
// append_file.
int replace_file(Files& files, const Place& p, std::string_view content, bool sole_name);

int rename_place(Files& files, const Place& from, const Place& to);

}  // namespace velmo::platform
