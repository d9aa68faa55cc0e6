#pragma once
#include <cstdio>

namespace velmo::app {

// Assembles the application and runs it: desktop mode by default, `--headless` for the JSON-lines
// scripting interface (on `in` and `out`), `--serve [ADDR:PORT]` for browser mode. Returns only
// when the mode ends, with every thread it started joined and everything it built released.
int run_application(int argc, char** argv, std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace velmo::app
