#pragma once
// Opening and dropping the process's perception store from tests and benchmarks, as a restart
// would: the journal's schema declared, the open store closed, the file at `db_path` opened.
#include <string>

#include "core/status.hpp"
#include "perception/journal.hpp"
#include "store/store.hpp"

namespace velmo::perception::testing {

// Closes the open store and opens a fresh one at `db_path` (a statement still running on the old
// one finishes first).
inline Status replace_store(const std::string& db_path) {
  if (auto declared = declare_journal_schema(); !declared) return declared;
  store::close();
  return store::open_file(db_path);
}

// Makes the store absent.
inline void drop_store() { store::close(); }

}  // namespace velmo::perception::testing
