// `window-bench --cat`: `cat` of large files through the shipped program's window against
// a bare pty reader in the same run.
#pragma once

namespace window_bench {

// argv[0] is "--cat"; returns the process's exit status.
int cat_main(int argc, char** argv);

}  // namespace window_bench
