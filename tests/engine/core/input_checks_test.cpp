/*
 * Sends rows of input values through one chain of checks and expects only the first problem to be
 * kept, whether it is read as text or thrown as an Error.
 */
#include "quorrin/engine/core/input_checks.h"

#include "quorrin/engine/core/errors.h"

#include <gtest/gtest.h>

using namespace quorrin;
using namespace Qt::StringLiterals;

TEST(InputChecks, FirstProblemOnlyAsOnePlainLine)
{
    const struct {
        const char *label;
        long long width;
        long long fps;
        long long offset;
        bool folder;
        // Empty when every check of the row should pass.
        QString problem;
    } cases[] = {
        {"all good", 1280, 24, 0, true, {}},
        {"folder first", 321, 0, -1, false, u"Select a folder."_s},
        {"odd width", 321, 0, -1, true,
         u"Width must be a positive even number (video encoders need even sizes), not 321."_s},
        {"negative width", -2, 24, 0, true,
         u"Width must be a positive even number (video encoders need even sizes), not -2."_s},
        {"zero fps", 64, 0, 0, true, u"FPS must be a positive whole number, not 0."_s},
        {"negative offset", 64, 24, -1, true, u"Offset must be 0 or more, not -1."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Made anew for each row, because a problem once recorded stays.
        InputChecks checks;
        // The order of the calls decides which problem wins: the "folder first" row breaks all
        // four rules, yet only the folder is reported.
        checks.require(c.folder, u"Select a folder."_s)
            .positive_even(u"Width"_s, c.width)
            .positive(u"FPS"_s, c.fps)
            .not_negative(u"Offset"_s, c.offset);
        EXPECT_EQ(checks.failed(), !c.problem.isEmpty());
        EXPECT_EQ(checks.problem(), c.problem);
        if (c.problem.isEmpty()) {
            EXPECT_NO_THROW(checks.throw_if_failed());
        } else {
            try {
                checks.throw_if_failed();
                // Reached only if nothing was thrown; without it a silent return would pass.
                ADD_FAILURE() << "no throw";
            } catch (const Error &e) {
                EXPECT_EQ(e.message(), c.problem);
            }
        }
    }
}
