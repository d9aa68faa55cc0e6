// Writes the interface's command list from the command table: to standard output, or to the file
// named by the one argument, replacing it (atomically) only when its text changes, so that a build
// that runs this does not rebuild the interface for nothing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "app/command_list.hpp"
#include "app/commands.hpp"

int main(int argc, char** argv) {
  velmo::command::CommandTable table;
  velmo::app::register_all_commands(table);
  const std::string text = velmo::app::command_list_ts(table);
  if (argc < 2) {
    std::cout << text;
    return std::cout ? 0 : 1;
  }
  const std::filesystem::path target = argv[1];
  {
    std::ifstream in(target, std::ios::binary);
    std::ostringstream old;
    old << in.rdbuf();
    if (in && old.str() == text) return 0;
  }
  const std::filesystem::path tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "velmo-command-list: cannot write " << tmp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::cerr << "velmo-command-list: cannot replace " << target << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
