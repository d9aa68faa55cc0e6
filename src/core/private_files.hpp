#pragma once
// The program's stores hold what the user said and did: their folders are made for the user alone
// (0700) and their files readable by the user alone (0600). SQLite gives the files it keeps beside
// a database (write-ahead log, shared memory, rollback journal) the database file's mode.
#include <filesystem>
#include <system_error>
#include <vector>

namespace velmo::core {

// Creates `dir` and every missing folder above it with mode 0700 (less nothing: the file-creation
// mask only ever removes bits). Folders that exist are left as they are. An error when a folder
// could not be made or something else is in the way.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Creates the empty file `file` with mode 0600 when nothing is there; anything already there is
// left untouched. An error only when the file could not be created.
std::error_code create_private_file(const std::filesystem::path& file);

// Makes a store private whatever made it (an earlier version, a copy, the file-creation mask): each
// of `folders` loses all access for group and others, and so do `file` and the files SQLite keeps
// beside it ("-wal", "-shm", "-journal"). Only folders and plain files of this user are changed,
// through descriptors that follow no link; what is missing or cannot be changed is left as it is.
void make_store_private(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& file);

}  // namespace velmo::core
