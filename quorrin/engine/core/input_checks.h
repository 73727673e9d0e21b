#pragma once

// Checks of a tool's settings made before any work starts, so that a mistake is refused at once
// instead of failing after minutes of encoding. Only the first problem is kept: the user reads one
// plain line, fixes it and tries again.
//
//     InputChecks checks;
//     checks.require(QFileInfo(folder).isDir(), u"Select a valid source folder."_s)
//         .positive_even(u"Width"_s, width)
//         .positive(u"FPS"_s, fps);
//     if (checks.failed())
//         show_refusal(status, log, checks.problem());   // in a tab, before any job starts
//     checks.throw_if_failed();                           // in a job function, before any work
//
// A check after a failed one records nothing; guard a costly check with failed() so it is skipped.

#include <QString>

namespace quorrin {

class InputChecks {
public:
    // Records problem when ok is false.
    InputChecks &require(bool ok, const QString &problem);
    // "{name} must be a positive whole number, not {value}."
    InputChecks &positive(const QString &name, long long value);
    // "{name} must be a positive even number (video encoders need even sizes), not {value}." The
    // H.264 encoder in yuv420p, the format every video tool writes, rejects odd widths and heights.
    InputChecks &positive_even(const QString &name, long long value);
    // "{name} must be 0 or more, not {value}."
    InputChecks &not_negative(const QString &name, long long value);

    bool failed() const { return !m_problem.isEmpty(); }
    // The first problem; empty while every check passed.
    const QString &problem() const { return m_problem; }
    // Throws Error(problem()) when a check failed.
    void throw_if_failed() const;

private:
    QString m_problem;
};

} // namespace quorrin
