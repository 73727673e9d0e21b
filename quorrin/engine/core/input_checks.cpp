/*
 * Collects the first failed check of a chain as a message and throws it on request; the named
 * checks all go through require, and a non-empty message is what marks failure.
 */
#include "quorrin/engine/core/input_checks.h"

#include "quorrin/engine/core/errors.h"

using namespace Qt::StringLiterals;

namespace quorrin {

InputChecks &InputChecks::require(bool ok, const QString &problem)
{
    // An empty problem text would leave failed() false, so callers must pass a real message.
    if (!ok && !failed())
        m_problem = problem;
    return *this;
}

InputChecks &InputChecks::positive(const QString &name, long long value)
{
    return require(value > 0, u"%1 must be a positive whole number, not %2."_s.arg(name).arg(value));
}

InputChecks &InputChecks::positive_even(const QString &name, long long value)
{
    // Zero is even, so it takes the first condition to refuse it.
    return require(
        value > 0 && value % 2 == 0,
        u"%1 must be a positive even number (video encoders need even sizes), not %2."_s.arg(name).arg(value));
}

InputChecks &InputChecks::not_negative(const QString &name, long long value)
{
    return require(value >= 0, u"%1 must be 0 or more, not %2."_s.arg(name).arg(value));
}

void InputChecks::throw_if_failed() const
{
    if (failed())
        throw Error(m_problem);
}

} // namespace quorrin
