#pragma once

namespace quorrin {

// The start-up procedure: folder tree, logging and failure hooks, then either one command (three or
// more arguments: printed as JSON, exit code 0 or 2) or the window and its event loop. Failures
// escape to the bootstrap.
int app_main(int argc, char **argv);

} // namespace quorrin
