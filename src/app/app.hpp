#pragma once

namespace velmo {

// Assembles the application and runs it: desktop mode by default, `--headless` for the JSON-lines
// scripting interface, `--serve [ADDR:PORT]` for browser mode. Returns only when the mode ends.
int run_application(int argc, char** argv);

}  // namespace velmo
