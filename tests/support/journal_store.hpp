#pragma once
// Opening and dropping a run's perception store from tests and benchmarks, as a restart would: the
// journal's schema declared, the open connection closed, the file at `db_path` opened.
#include <string>

#include "core/status.hpp"
#include "perception/journal.hpp"
#include "store/store.hpp"

namespace velmo::perception::testing {

// Closes the open connection of `s` and opens a fresh one at `db_path` (a statement still running
// on the old one finishes first).
inline core::Status replace_store(store::Store& s, const std::string& db_path) {
  if (auto declared = declare_journal_schema(s); !declared) return declared;
  s.close();
  return s.open_file(db_path);
}

// Makes the store absent.
inline void drop_store(store::Store& s) { s.close(); }

}  // namespace velmo::perception::testing
