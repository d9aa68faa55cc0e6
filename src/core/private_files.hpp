#pragma once
// The program's stores hold what the user said and did: their folders are made for the user alone
// (0700) and their files readable by the user alone (0600). SQLite gives the files it keeps beside
// a database (write-ahead log, shared memory, rollback journal) the database file's mode.
#include <filesystem>
#include <system_error>

namespace velmo::core {

// Creates `dir` and every missing folder above it with mode 0700 (less nothing: the file-creation
// mask only ever removes bits). Folders that exist are left as they are. An error when a folder
// could not be made or something else is in the way.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Creates the empty file `file` with mode 0600 when nothing is there; anything already there is
// left untouched. An error only when the file could not be created.
std::error_code create_private_file(const std::filesystem::path& file);

}  // namespace velmo::core
