// Layout arithmetic and command-line building of the Windows launcher, compiled natively.
// The Windows tests (wine_launcher_test.py) check the same command lines against the real
// system splitter.

#include "../launcher_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorrin::launcher {

void PrintTo(const PixelRect &r, std::ostream *os)
{
    *os << r.width << "x" << r.height << " at (" << r.x << ", " << r.y << ")";
}

namespace {

TEST(SplashWindowRect, TruncatesToWholePixelsAndCentres)
{
    struct Case {
        int screen_width;
        int screen_height;
        PixelRect expected;
    };
    const Case cases[] = {
        {1920, 1080, {557, 313, 806, 453}},
        {1280, 720, {371, 209, 537, 302}},
        // 1366 * 0.42 = 573.72 and 573 * 9 / 16 = 322.3: both truncate, the odd margins too.
        {1366, 768, {396, 223, 573, 322}},
        {2560, 1440, {742, 418, 1075, 604}},
        // A square screen still gets a 16:9 window.
        {1000, 1000, {290, 382, 420, 236}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(splash_window_rect(c.screen_width, c.screen_height), c.expected)
            << c.screen_width << "x" << c.screen_height;
    }
}

TEST(CoverRect, FillsTheAreaAndCutsTheOverflowEvenly)
{
    struct Case {
        const char *name;
        int area_width, area_height, image_width, image_height;
        PixelRect expected;
    };
    const Case cases[] = {
        // 16:9 picture in the 1920 x 1080 splash: the width fits exactly, 0.375 px of height
        // overflow truncates away.
        {"same aspect", 806, 453, 1920, 1080, {0, 0, 806, 453}},
        {"taller picture: top and bottom cut", 537, 302, 1200, 900, {0, -50, 537, 402}},
        {"wider picture: sides cut", 806, 453, 400, 100, {-503, 0, 1812, 453}},
        {"small picture is enlarged", 100, 50, 10, 5, {0, 0, 100, 50}},
        // (51 - 100) / 2 truncates towards zero: -24, not -25.
        {"odd overflow", 100, 51, 10, 10, {0, -24, 100, 100}},
        {"empty picture", 806, 453, 0, 0, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cover_rect(c.area_width, c.area_height, c.image_width, c.image_height), c.expected) << c.name;
    }
}

TEST(SplashTexts, BandsFollowTheClientHeight)
{
    const auto texts = splash_texts(453); // 453 / 2 = 226
    EXPECT_EQ(texts[0].text, L"QRN");
    EXPECT_EQ(texts[0].band_top, 172);
    EXPECT_EQ(texts[0].band_height(), 52);
    EXPECT_EQ(texts[0].weight, 700);
    EXPECT_EQ(texts[0].rgb, 0x39ff88u);

    EXPECT_EQ(texts[1].text, L"Quorrin");
    EXPECT_EQ(texts[1].band_top, 220);
    EXPECT_EQ(texts[1].band_height(), 46);
    EXPECT_EQ(texts[1].weight, 600);
    EXPECT_EQ(texts[1].rgb, 0xffffffu);

    EXPECT_EQ(texts[2].text, L"Loading, please wait");
    EXPECT_EQ(texts[2].band_top, 401);
    EXPECT_EQ(texts[2].band_height(), 35);
    EXPECT_EQ(texts[2].weight, 400);
    EXPECT_EQ(texts[2].rgb, 0xe1e8f4u);

    const auto small = splash_texts(302);
    EXPECT_EQ(small[0].band_top, 97);
    EXPECT_EQ(small[1].band_top, 145);
    EXPECT_EQ(small[2].band_top, 250);
}

TEST(LauncherFolder, CutsAtTheLastSeparatorOfEitherKind)
{
    struct Case {
        std::wstring path;
        std::wstring folder;
    };
    const Case cases[] = {
        {L"E:\\Apps\\launcher.exe", L"E:\\Apps"},
        {L"E:/Apps/launcher.exe", L"E:/Apps"},
        {L"E:\\a/b\\launcher.exe", L"E:\\a/b"},
        {L"E:\\a\\b/launcher.exe", L"E:\\a\\b"},
        {L"\\\\server\\share\\launcher.exe", L"\\\\server\\share"},
        {L"\\\\?\\C:\\very long\\launcher.exe", L"\\\\?\\C:\\very long"},
        {L"E:\\launcher.exe", L"E:"},
        {L"launcher.exe", L""},
        {L"", L""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(launcher_folder(c.path), c.folder);
}

TEST(StartDirectory, BareDriveGetsItsRoot)
{
    EXPECT_EQ(start_directory(L"E:"), L"E:\\");
    EXPECT_EQ(start_directory(L"E:\\Apps"), L"E:\\Apps");
    EXPECT_EQ(start_directory(L"\\\\server\\share"), L"\\\\server\\share");
    EXPECT_EQ(start_directory(L""), L"");
}

TEST(QuoteArgument, EscapesOnlyQuotesAndTheBackslashesThatPrecedeThem)
{
    struct Case {
        std::wstring argument;
        std::wstring quoted;
    };
    // Raw literals: what is between R"( and )" is exactly the text.
    const Case cases[] = {
        {LR"(--x)", LR"("--x")"},
        {LR"(a b)", LR"("a b")"},
        {LR"()", LR"("")"},
        {L"tab\there", L"\"tab\there\""},
        {LR"(C:\dir\file)", LR"("C:\dir\file")"},       // backslashes inside stay single
        {LR"(\\server\share)", LR"("\\server\share")"}, // so do leading ones
        {LR"(a"b)", LR"("a\"b")"},                      // the quote is escaped
        {LR"(")", LR"("\"")"},
        {LR"(a\"b)", LR"("a\\\"b")"}, // a backslash before a quote is doubled
        {LR"(a\\"b)", LR"("a\\\\\"b")"},
        {LR"(trailing\)", LR"("trailing\\")"}, // a trailing run is doubled
        {LR"(C:\dir with blank\)", LR"("C:\dir with blank\\")"},
        {LR"(two\\)", LR"("two\\\\")"},
        {L"\u00fcber", L"\"\u00fcber\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quote_argument(c.argument), c.quoted);
}

TEST(BuildCommandLine, QuotedProgramThenEveryArgument)
{
    const std::wstring app = LR"(E:\Apps\QRN resources\Quorrin-App.exe)";
    EXPECT_EQ(build_command_line(app, {L"--x", L"a b"}), LR"("E:\Apps\QRN resources\Quorrin-App.exe" "--x" "a b")");
    EXPECT_EQ(build_command_line(app, {}), LR"("E:\Apps\QRN resources\Quorrin-App.exe")");
    EXPECT_EQ(build_command_line(app, {L"", L""}), LR"("E:\Apps\QRN resources\Quorrin-App.exe" "" "")");
}

// Splits the arguments after the program name the way CommandLineToArgvW and the C runtime do:
// 2n backslashes before a quote give n backslashes and a quote that toggles quoting, 2n+1 give n
// and a literal quote, backslashes elsewhere are literal, and "" inside quotes is a literal quote.
std::vector<std::wstring> split_arguments(const std::wstring &line)
{
    std::vector<std::wstring> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    // Program name: up to the closing quote (it is always quoted here).
    if (i < n && line[i] == L'"') {
        i = line.find(L'"', 1);
        i = i == std::wstring::npos ? n : i + 1;
    }
    for (;;) {
        while (i < n && (line[i] == L' ' || line[i] == L'\t'))
            ++i;
        if (i >= n)
            break;
        std::wstring arg;
        bool quoted = false;
        while (i < n) {
            const wchar_t c = line[i];
            if (c == L'\\') {
                std::size_t j = i;
                while (j < n && line[j] == L'\\')
                    ++j;
                const std::size_t count = j - i;
                if (j < n && line[j] == L'"') {
                    arg.append(count / 2, L'\\');
                    if (count % 2 == 1) {
                        arg += L'"';
                        ++j;
                    }
                } else {
                    arg.append(count, L'\\');
                }
                i = j;
            } else if (c == L'"') {
                if (quoted && i + 1 < n && line[i + 1] == L'"') {
                    arg += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else if (!quoted && (c == L' ' || c == L'\t')) {
                break;
            } else {
                arg += c;
                ++i;
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(BuildCommandLine, SplitsBackIntoTheOriginalArguments)
{
    const std::vector<std::wstring> args = {
        L"--x",
        L"a b",
        L"",
        L"  ",
        L"\"",
        L"\"\"",
        L"\\",
        L"\\\\",
        L"\\\"",
        L"trailing\\",
        L"C:\\dir with blank\\",
        L"\\\\server\\share\\",
        L"quote\"inside",
        L"back\\\\\"quote",
        L"\"quoted phrase\"",
        L"tab\there",
        L"--name=\"x y\"\\",
    };
    const std::wstring line = build_command_line(L"C:\\A\\Quorrin-App.exe", args);
    EXPECT_EQ(split_arguments(line), args);
    for (const auto &arg : args)
        EXPECT_EQ(split_arguments(L"\"p\" " + quote_argument(arg)), std::vector<std::wstring>{arg});
}

} // namespace
} // namespace quorrin::launcher
