#pragma once

#include <QProcess>

namespace quorrin::platform {

// Prepares a QProcess before start() so that the child behaves as the media runner expects on this
// operating system. On Windows the child is created without a console window (CREATE_NO_WINDOW):
// the application is a GUI program, and every ffmpeg call would otherwise flash a console. Elsewhere
// nothing changes.
void prepare_child_process(QProcess &process);

// The exit code reported for a child that did not exit on its own. On POSIX systems a child ended by
// a signal reports the negated signal number (a killed child gives -9), the usual shell convention;
// on Windows the process's own exit code is kept. Never 0, so such a run can never pass as success.
int crash_exit_code(const QProcess &process);

} // namespace quorrin::platform
