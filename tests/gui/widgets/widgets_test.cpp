// The widget kit: icon lookup and guessing, the button factories, the path field, the timed message,
// the log pane, the fitted image loader and the theme's active-tab rule.

#include "quorrin/engine/core/resources.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/widgets/latest_only_job.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/temp_install.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTextBlock>
#include <QThread>

#include <memory>
#include <stdexcept>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

// Each test icon is a solid colour, so the colour in the middle of a button's icon tells which file
// it came from.
void write_icon(const QString &name, const QColor &colour, int size = 25)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    // Saving an image does not create folders, so the icon folder has to exist first.
    QDir().mkpath(ResourceLocator().icon_25px_dir());
    // A failed QVERIFY returns from this helper only: the test is marked as failed, but its
    // remaining lines still run.
    QVERIFY(image.save(ResourceLocator().icon_25px(name + u".png"_s)));
}

// Returns an invalid colour when the button has no icon, which equals none of the colours the
// tests write. For a 25x25 image the sampled pixel is (12, 12).
QColor icon_colour(const QAbstractButton *button)
{
    const QImage image = button->icon().pixmap(BUTTON_ICON_SIZE, BUTTON_ICON_SIZE).toImage();
    return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
}

// Tallies of clearly white and clearly green pixels. Blended pixels at the edges of letters may
// count as neither, so the sums do not add up to the image's size.
struct PixelCounts {
    int white = 0;
    int green = 0;
};

PixelCounts count_text_colours(const QImage &image)
{
    PixelCounts counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The two tests exclude each other, since white needs red above 225 and green needs it
            // below 140. The limits leave room for antialiasing.
            if (c.red() > 225 && c.green() > 225 && c.blue() > 225)
                ++counts.white;
            if (c.green() > 200 && c.red() < 140 && c.blue() < 190)
                ++counts.green;
        }
    }
    return counts;
}

} // namespace

// Tests the widget kit on real widgets under the program's theme, which is applied once for the
// whole run. Every test starts with a fresh temporary installation without the icons of earlier
// tests, so a test that wants an icon writes it with write_icon() before making the button. File
// dialogs and yes/no questions are answered in advance through static hooks, which are reset
// around each test.
class WidgetsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempInstall> m_install;

private Q_SLOTS:
    void initTestCase() { apply_theme(*qApp); }

    void init()
    {
        // The icon helpers write to the folder that ResourceLocator reports, so the temporary
        // installation has to be in place before a test body runs.
        m_install = std::make_unique<TempInstall>();
        // Prepared answers and the last request are static state. Clearing them before and after
        // each test keeps an unused answer from reaching the next dialog.
        FileDialog::reset_for_testing();
        Question::reset_for_testing();
    }

    void cleanup()
    {
        FileDialog::reset_for_testing();
        Question::reset_for_testing();
        m_install.reset();
    }

    // The words are searched anywhere in the text, regardless of case, and where several match the
    // order of the rules decides. "Stop loading" holds both "stop" and "load" and gets play, so
    // moving the stop rule ahead of load would change its icon.
    void guess_icon_name_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("icon");
        QTest::newRow("browse") << u"Browse..."_s << u"browse"_s;
        QTest::newRow("case-insensitive") << u"BROWSE"_s << u"browse"_s;
        QTest::newRow("load") << u"Load"_s << u"play"_s;
        QTest::newRow("download contains load") << u"Download models"_s << u"play"_s;
        QTest::newRow("process") << u"Process all"_s << u"play"_s;
        QTest::newRow("duplicate") << u"Duplicate"_s << u"play"_s;
        QTest::newRow("load before stop") << u"Stop loading"_s << u"play"_s;
        QTest::newRow("stop") << u"Stop"_s << u"stop"_s;
        QTest::newRow("revert") << u"Revert"_s << u"revert"_s;
        QTest::newRow("reset crop is revert") << u"Reset crop"_s << u"revert"_s;
        QTest::newRow("trim") << u"Trim from here"_s << u"trim"_s;
        QTest::newRow("export") << u"Export frame"_s << u"export"_s;
        QTest::newRow("crop") << u"Crop"_s << u"crop"_s;
        QTest::newRow("show original") << u"Show original"_s << u"image_effect"_s;
        QTest::newRow("previous") << u"Previous image"_s << u"previous"_s;
        QTest::newRow("exactly <") << u"<"_s << u"previous"_s;
        QTest::newRow("exactly <<") << u"<<"_s << u"previous"_s;
        // The arrow signs count only when they are the whole text. Neither other words nor
        // surrounding blanks are stripped first, so " < " gets no icon.
        QTest::newRow("< inside a text") << u"Go <"_s << QString();
        QTest::newRow("< with blanks") << u" < "_s << QString();
        QTest::newRow("next") << u"Next"_s << u"next"_s;
        QTest::newRow("exactly >") << u">"_s << u"next"_s;
        QTest::newRow("exactly >>") << u">>"_s << u"next"_s;
        QTest::newRow("test") << u"Test"_s << u"image_effect"_s;
        // Matching inside words also has side effects such as this one. The row pins it, so a
        // switch to whole-word matching would show up here.
        QTest::newRow("latest contains test") << u"Latest"_s << u"image_effect"_s;
        QTest::newRow("effect") << u"Apply effect"_s << u"image_effect"_s;
        QTest::newRow("browse wins over crop") << u"Browse crops"_s << u"browse"_s;
        QTest::newRow("no rule") << u"Save"_s << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void guess_icon_name()
    {
        QFETCH(QString, text);
        QFETCH(QString, icon);
        // The namespace is spelled out because this test slot has the same name and would hide the
        // free function.
        QCOMPARE(quorrin::guess_icon_name(text), icon);
    }

    void make_button_takes_the_guessed_or_given_icon()
    {
        // Without icon files the buttons stay exactly as labelled.
        std::unique_ptr<QPushButton> bare(make_button(u"Browse..."_s));
        // The installation holds no icons yet, so this button shows the result of a guessed name
        // without a file. The button has no parent, so the unique_ptr owns it.
        QCOMPARE(bare->text(), u"Browse..."_s);
        QVERIFY(bare->icon().isNull());
        QCOMPARE(bare->cursor().shape(), Qt::PointingHandCursor);

        write_icon(u"browse"_s, Qt::red);
        write_icon(u"previous"_s, Qt::blue);
        write_icon(u"stop"_s, Qt::green);

        std::unique_ptr<QPushButton> browse(make_button(u"Browse..."_s));
        // Two blanks are put in front of the label to set it off from the icon. They are added
        // only when an icon was really found, as the bare button above shows.
        QCOMPARE(browse->text(), u"  Browse..."_s);
        QCOMPARE(browse->iconSize(), QSize(25, 25));
        QCOMPARE(icon_colour(browse.get()), QColor(Qt::red));

        std::unique_ptr<QPushButton> back(make_button(u"<"_s));
        QCOMPARE(icon_colour(back.get()), QColor(Qt::blue));
        std::unique_ptr<QPushButton> go(make_button(u"Go <"_s));
        // previous.png exists by now, so the missing icon comes from the guess and not from a
        // missing file.
        QVERIFY(go->icon().isNull());
        QCOMPARE(go->text(), u"Go <"_s);

        // An explicit name wins over the guess; an empty one means no icon at all.
        std::unique_ptr<QPushButton> given(make_button(u"Browse..."_s, u"stop"_s));
        QCOMPARE(icon_colour(given.get()), QColor(Qt::green));
        // Passing an empty string differs from leaving the argument out: the first switches the
        // icon off, the second asks for a guess.
        std::unique_ptr<QPushButton> none(make_button(u"Browse..."_s, QString()));
        QVERIFY(none->icon().isNull());
        QCOMPARE(none->text(), u"Browse..."_s);
    }

    void apply_button_icon_never_doubles_the_padding()
    {
        write_icon(u"play"_s, Qt::green);
        write_icon(u"stop"_s, Qt::red);
        QPushButton button(u"Process"_s);
        QVERIFY(apply_button_icon(&button, u"play"_s));
        // The second call meets a text that already starts with the two blanks and must leave it
        // as it is. Padding added blindly would give four.
        QVERIFY(apply_button_icon(&button, u"play"_s));
        QCOMPARE(button.text(), u"  Process"_s);

        // The relabelling cycle of a running job: "Stop" with stop, back to the action with play.
        button.setText(u"Stop"_s);
        QVERIFY(apply_button_icon(&button, u"stop"_s));
        QCOMPARE(button.text(), u"  Stop"_s);
        QCOMPARE(icon_colour(&button), QColor(Qt::red));
        // Here the caller restores a label that was padded earlier, while "Stop" above came in
        // without blanks. Both forms must end with exactly two.
        button.setText(u"  Process"_s);
        QVERIFY(apply_button_icon(&button, u"play"_s));
        QCOMPARE(button.text(), u"  Process"_s);

        // A missing file or an empty name leaves the earlier icon and the text alone.
        QVERIFY(!apply_button_icon(&button, u"no_such_icon"_s));
        QVERIFY(!apply_button_icon(&button, QString()));
        QCOMPARE(button.text(), u"  Process"_s);
        QCOMPARE(icon_colour(&button), QColor(Qt::green));
    }

    void make_icon_button_falls_back_to_standard_arrows()
    {
        // No icon has been written yet, so this button must take the arrow of the widget style.
        std::unique_ptr<QPushButton> up(make_icon_button(u"up"_s, u"Move up"_s));
        QCOMPARE(up->objectName(), u"IconButton"_s);
        QCOMPARE(up->size(), QSize(30, 30));
        QCOMPARE(up->toolTip(), u"Move up"_s);
        QCOMPARE(up->styleSheet(), u"padding: 0px;"_s);
        const QImage standard_up = up->style()->standardIcon(QStyle::SP_ArrowUp).pixmap(25, 25).toImage();
        QVERIFY(!up->icon().isNull());
        // Both sides are drawn at 25x25 from the button's own style, so equal images mean that the
        // same arrow was used.
        QCOMPARE(up->icon().pixmap(25, 25).toImage(), standard_up);

        // The third argument is the side of the square, 30 when left out. An empty tooltip text
        // leaves the tooltip unset.
        std::unique_ptr<QPushButton> down(make_icon_button(u"down"_s, QString(), 40));
        QCOMPARE(down->size(), QSize(40, 40));
        QVERIFY(down->toolTip().isEmpty());
        QCOMPARE(down->icon().pixmap(25, 25).toImage(),
                 down->style()->standardIcon(QStyle::SP_ArrowDown).pixmap(25, 25).toImage());

        // A name without a file and without a standard arrow gives a button with no icon, not a
        // failure.
        std::unique_ptr<QPushButton> other(make_icon_button(u"delete"_s));
        QVERIFY(other->icon().isNull());

        // A shipped file wins over the fallback.
        write_icon(u"up"_s, Qt::magenta);
        std::unique_ptr<QPushButton> drawn(make_icon_button(u"up"_s));
        QCOMPARE(icon_colour(drawn.get()), QColor(Qt::magenta));
    }

    void make_thin_button_is_compact_and_never_guesses()
    {
        // The file exists and the text would match the browse rule, so an icon on the first button
        // could only come from a guess.
        write_icon(u"browse"_s, Qt::red);
        std::unique_ptr<QPushButton> plain(make_thin_button(u"Browse"_s));
        QCOMPARE(plain->objectName(), u"ThinButton"_s);
        QCOMPARE(plain->height(), 26);
        QCOMPARE(plain->text(), u"Browse"_s);
        QVERIFY(plain->icon().isNull());

        std::unique_ptr<QPushButton> with_icon(make_thin_button(u"Browse"_s, u"browse"_s));
        // Unlike make_button(), the thin button keeps its text without leading blanks even when it
        // has an icon.
        QCOMPARE(with_icon->text(), u"Browse"_s);
        QCOMPARE(with_icon->iconSize(), QSize(18, 18));
        QVERIFY(!with_icon->icon().isNull());
    }

    // text() removes outer blanks first and then the quotes around the path, as left by a path
    // pasted from a file manager or a shell. Repeated quotes go as well, so a path in doubled
    // quotes comes out bare.
    void path_picker_text_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << u"C:/clips/set 1"_s << u"C:/clips/set 1"_s;
        QTest::newRow("blanks") << u"   /clips/a.mp4 \t"_s << u"/clips/a.mp4"_s;
        QTest::newRow("quotes and blanks") << u"  \"C:\\My clips\\a.mp4\"  "_s << u"C:\\My clips\\a.mp4"_s;
        QTest::newRow("doubled quotes") << u"\"\"/clips\"\""_s << u"/clips"_s;
        // Blanks are not trimmed a second time after the quotes are gone, because inside quotes
        // they belong to the path.
        QTest::newRow("blank inside quotes kept") << u"\" /clips \""_s << u" /clips "_s;
        QTest::newRow("only quotes") << u"\"\""_s << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void path_picker_text()
    {
        QFETCH(QString, typed);
        QFETCH(QString, text);
        PathPicker picker(u"Video"_s);
        picker.setText(typed);
        QCOMPARE(picker.edit()->text(), typed); // setText stores the text as given
        QCOMPARE(picker.text(), text);
    }

    void path_picker_layout_and_tooltip()
    {
        PathPicker picker(u"Folder"_s, PathPicker::Mode::Folder);
        QCOMPARE(picker.label()->text(), u"Folder"_s);
        QCOMPARE(picker.mode(), PathPicker::Mode::Folder);
        QCOMPARE(picker.button()->text(), u"Browse..."_s); // no browse.png in a fresh installation
        QCOMPARE(picker.layout()->spacing(), UI_SPACING);
        picker.setToolTip(u"Folder with the source clips."_s);
        // The tooltip must reach every part, since the children cover most of the picker. The
        // casts give the list one common element type.
        for (QWidget *part : {static_cast<QWidget *>(&picker), static_cast<QWidget *>(picker.label()),
                              static_cast<QWidget *>(picker.edit()), static_cast<QWidget *>(picker.button())})
            QCOMPARE(part->toolTip(), u"Folder with the source clips."_s);
    }

    void question_answered_in_advance()
    {
        for (const bool yes : {true, false}) {
            // The answer has to be set before each question, as ask_yes_no() returns it directly.
            // Running both values rules out a constant result.
            Question::set_next_answer(yes);
            QCOMPARE(Question::ask_yes_no(nullptr, u"Delete"_s, u"Delete \"a\"?"_s), yes);
            // Checked before it is dereferenced below, because nothing has been recorded until a
            // question was asked.
            QVERIFY(Question::last_asked());
            QCOMPARE(Question::last_asked()->title, u"Delete"_s);
            QCOMPARE(Question::last_asked()->text, u"Delete \"a\"?"_s);
        }
    }

    void path_picker_browse()
    {
        const QString existing = m_install->root();
        const QString gone = m_install->path(u"removed folder"_s);

        PathPicker folder(u"Folder"_s, PathPicker::Mode::Folder);
        QSignalSpy changed(folder.edit(), &QLineEdit::textChanged);
        // The field holds the path in quotes. The dialog can start in that folder only if browsing
        // uses the cleaned text() instead of the raw field.
        folder.setText(u"\""_s + existing + u"\""_s);
        // The click runs the whole browse step before it returns, so the answer must be ready
        // beforehand.
        FileDialog::set_next_answer(u"/picked/folder"_s);
        QTest::mouseClick(folder.button(), Qt::LeftButton);
        QVERIFY(FileDialog::last_request());
        QCOMPARE(FileDialog::last_request()->kind, FileDialog::Kind::ExistingDirectory);
        QCOMPARE(FileDialog::last_request()->caption, u"Select folder"_s);
        QCOMPARE(FileDialog::last_request()->dir, existing);
        QCOMPARE(folder.edit()->text(), u"/picked/folder"_s);
        // One change comes from setText() and one from the picked folder. Clearing the field in
        // between would make it three.
        QCOMPARE(changed.count(), 2);

        // A path that no longer exists starts the dialog in the home folder; cancelling changes nothing.
        PathPicker file(u"Video"_s);
        file.setText(gone);
        // An empty answer stands for a cancelled dialog.
        FileDialog::set_next_answer(QString());
        file.browse();
        QCOMPARE(FileDialog::last_request()->kind, FileDialog::Kind::OpenFile);
        QCOMPARE(FileDialog::last_request()->caption, u"Select file"_s);
        QCOMPARE(FileDialog::last_request()->filter, QString());
        QCOMPARE(FileDialog::last_request()->dir, QDir::homePath());
        QCOMPARE(file.edit()->text(), gone);

        // An empty field has no folder to start from and falls back to the home folder, like a
        // path that is gone.
        file.setText(QString());
        QCOMPARE(file.browse_start(), QDir::homePath());
    }

    void timed_message_wraps_centres_and_closes_itself()
    {
        QWidget window;
        window.resize(1280, 900);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QLineEdit field(&window);
        field.show();

        const QString long_text = u"Scenarios are still under construction and not functional. "_s.repeated(4);
        // The QPointer turns null when the dialog is deleted, which lets the test watch for the
        // end without touching a dead object. The message is asked to last 400 milliseconds.
        QPointer<QDialog> dialog = show_timed_message(&window, long_text, 400);
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        // A modal dialog would block the window beneath it, which the typing test further down
        // relies on.
        QVERIFY(!dialog->isModal());
        QVERIFY(dialog->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
        auto *label = dialog->findChild<QLabel *>();
        QVERIFY(label);
        QCOMPARE(label->text(), long_text);
        QVERIFY(label->wordWrap());
        QVERIFY(label->width() >= 460);
        // More than twice the height of one line means at least three lines, so the label grew
        // with its text instead of cutting it off.
        QVERIFY2(label->height() > 2 * label->fontMetrics().height(), "a long text wraps onto several lines");
        QVERIFY(dialog->width() < 1280);

        const QPoint centre = window.frameGeometry().center();
        // The message is centred on the window's frame, not on the screen. With a centre of (640,
        // 450) and a dialog of 600x100 it belongs at (340, 400).
        QCOMPARE(dialog->pos(), QPoint(centre.x() - dialog->width() / 2, centre.y() - dialog->height() / 2));

        // The window keeps taking input while the message is up.
        QTest::keyClicks(&field, u"abc"_s);
        QCOMPARE(field.text(), u"abc"_s);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 3000); // closed and deleted by itself
    }

    void timed_message_lasts_three_seconds_by_default()
    {
        QWidget window;
        window.show();
        QPointer<QDialog> dialog = show_timed_message(&window, u"Saved."_s);
        // The two waits bracket the default: the message must still be there after 2.7 seconds and
        // be gone within a further 1.5, that is by about 4.2 seconds.
        QTest::qWait(2700);
        // The pointer is tested first, since it would be null had the dialog closed too early.
        QVERIFY(dialog && dialog->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 1500);
    }

    void log_panel_appends_plain_lines_and_follows_them()
    {
        LogPanel log;
        log.resize(400, 140);
        log.show();
        QVERIFY(log.isReadOnly());
        QCOMPARE(log.minimumHeight(), 140);
        for (int i = 0; i < 200; ++i)
            log.append_line(u"line %1"_s.arg(i));
        log.append_line(u"<b>not bold</b> & <stdin>"_s);
        // 200 numbered lines and one with markup give 201 blocks. An empty block before the first
        // line would make it 202.
        QCOMPARE(log.document()->blockCount(), 201);
        QCOMPARE(log.document()->firstBlock().text(), u"line 0"_s);
        // Angle brackets and ampersands must come through as typed, because tool output may
        // contain them and must not be read as HTML.
        QCOMPARE(log.document()->lastBlock().text(), u"<b>not bold</b> & <stdin>"_s);
        // There must be something to scroll, or the next check would compare zero with zero.
        QVERIFY(log.verticalScrollBar()->maximum() > 0);
        QCOMPARE(log.verticalScrollBar()->value(), log.verticalScrollBar()->maximum());
    }

    // The image takes the largest size that fits the box and keeps its shape, so the smaller ratio
    // decides. For 400x200 in 100x100 the ratios are 0.25 and 0.5, giving 100x50. For 40x30 in
    // 400x400 they are 10 and about 13.3, giving 400x300.
    void load_pixmap_fit_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("scaled down, wide") << QSize(400, 200) << QSize(100, 100) << QSize(100, 50);
        QTest::newRow("scaled down, tall") << QSize(200, 400) << QSize(100, 100) << QSize(50, 100);
        QTest::newRow("scaled up") << QSize(40, 30) << QSize(400, 400) << QSize(400, 300);
        QTest::newRow("exact") << QSize(160, 90) << QSize(160, 90) << QSize(160, 90);
    }

    void load_pixmap_fit()
    {
        QFETCH(QSize, image);
        QFETCH(QSize, box);
        QFETCH(QSize, expected);
        QImage source(image, QImage::Format_RGB32);
        source.fill(Qt::darkCyan);
        const QString path = m_install->path(u"picture.png"_s);
        QVERIFY(source.save(path));
        // Qualified because the slot's own name hides the free function.
        QCOMPARE(quorrin::load_pixmap_fit(path, box.width(), box.height()).size(), expected);
    }

    // A missing file and a file that cannot be decoded look the same to the caller: a null pixmap,
    // with no exception.
    void load_pixmap_fit_of_unreadable_files_is_empty()
    {
        QVERIFY(quorrin::load_pixmap_fit(m_install->path(u"missing.png"_s), 100, 100).isNull());
        const QString broken = m_install->path(u"broken.png"_s);
        quorrin::test::write_file(broken, "not an image");
        QVERIFY(quorrin::load_pixmap_fit(broken, 100, 100).isNull());
    }

    // A wrapped label measures as QLabel does: the same hints and heights for every text, font and
    // margin, and none kept past a change.
    void wrapped_label_measures_as_qlabel_does()
    {
        const QString long_text = u"Set the ComfyUI root for file routing, the local API URL for scenario rendering, "
                                  u"and an optional launcher to start ComfyUI when scenarios run."_s;
        // The plain QLabel is the reference. Both labels go through the same changes, so each
        // expected size comes from Qt itself and not from numbers that depend on the fonts of the
        // machine.
        WrappedLabel wrapped(long_text);
        QLabel plain(long_text);
        plain.setWordWrap(true);
        // Compares both hints and a series of heights. It returns a bool so that the caller's
        // QVERIFY ends the test, and the warning names the step and the sizes that differ.
        const auto same = [&](const char *what) {
            if (wrapped.sizeHint() != plain.sizeHint() || wrapped.minimumSizeHint() != plain.minimumSizeHint()) {
                qWarning("%s: hints %dx%d / %dx%d against %dx%d / %dx%d", what, wrapped.sizeHint().width(),
                         wrapped.sizeHint().height(), wrapped.minimumSizeHint().width(),
                         wrapped.minimumSizeHint().height(), plain.sizeHint().width(), plain.sizeHint().height(),
                         plain.minimumSizeHint().width(), plain.minimumSizeHint().height());
                return false;
            }
            // 300 comes twice in a row and 120 returns after other widths, so a remembered height
            // given back for the wrong width is caught. 37 is narrower than many words, and 0 is
            // the edge case.
            for (const int width : {120, 300, 300, 650, 120, 2000, 37, 0}) {
                if (wrapped.heightForWidth(width) != plain.heightForWidth(width)) {
                    qWarning("%s: width %d: %d against %d", what, width, wrapped.heightForWidth(width),
                             plain.heightForWidth(width));
                    return false;
                }
            }
            return true;
        };
        const auto both = [&](const auto &change) {
            // The change is made through a QLabel reference, so the base class's non-virtual
            // setters run. WrappedLabel therefore has to notice a new text or margin without
            // relying on setters of its own.
            change(static_cast<QLabel &>(wrapped));
            change(plain);
        };
        QVERIFY(same("first text"));
        const int before = wrapped.heightForWidth(300);
        both([&](QLabel &label) { label.setText(long_text + u' ' + long_text); });
        QVERIFY(same("longer text"));
        // Shows that the longer text really is taller at this width, so a height kept from the
        // first text could not pass unnoticed.
        QVERIFY(wrapped.heightForWidth(300) > before);
        for (const QString &text : {u"Update status: checking is not configured."_s, u"No resource scan has run."_s,
                                    u"Recommended PNG sizes: logos roughly 635x109 to 2608x1102 px."_s,
                                    u"Averyveryverylongwordwithoutanyspacesinsideitatall and a tail"_s, u"x"_s}) {
            both([&](QLabel &label) { label.setText(text); });
            QVERIFY2(same("texts"), qPrintable(text));
        }
        both([&](QLabel &label) {
            QFont font = label.font();
            font.setPointSize(font.pointSize() * 2);
            font.setBold(true);
            label.setFont(font);
        });
        QVERIFY(same("larger bold font"));
        // The changes pile up: these margins are measured with the doubled bold font still in
        // place, and the label margin comes on top of them.
        both([&](QLabel &label) { label.setContentsMargins(20, 10, 20, 10); });
        QVERIFY(same("contents margins"));
        both([&](QLabel &label) { label.setMargin(7); });
        QVERIFY(same("label margin"));
        // A minimum width is part of the sizes (QLabel reads it when it first measures).
        {
            // A new pair is needed because the minimum width has to be set before the first
            // measurement, and the labels above have been measured many times.
            WrappedLabel narrow_wrapped(long_text);
            QLabel narrow_plain(long_text);
            narrow_plain.setWordWrap(true);
            for (QLabel *label : std::initializer_list<QLabel *>{&narrow_wrapped, &narrow_plain})
                label->setMinimumWidth(260);
            QCOMPARE(narrow_wrapped.sizeHint(), narrow_plain.sizeHint());
            QCOMPARE(narrow_wrapped.minimumSizeHint(), narrow_plain.minimumSizeHint());
            // Asks for 100, which is less than the minimum width of 260, to check that both labels
            // treat such a width alike.
            QCOMPARE(narrow_wrapped.heightForWidth(100), narrow_plain.heightForWidth(100));
        }
        // Text QLabel measures itself: rich text.
        both([&](QLabel &label) { label.setText(u"<b>Bold</b> and a long plain tail of several words"_s); });
        QVERIFY(same("rich text"));
    }

    void latest_only_job_tells_the_newest_failure_and_drops_replaced_ones()
    {
        LatestOnlyJob job(u"probe"_s, 0);
        QSignalSpy failed(&job, &LatestOnlyJob::failed);
        QSignalSpy results(&job, &LatestOnlyJob::result_ready);
        // Builds a job that throws the given message. The captured pointer stays valid because
        // string literals last as long as the program. The return type must be written out, as a
        // body that only throws would be deduced as void.
        const auto failing = [](const char *message) {
            return [message](CancelFlag &, const LogFn &, const ProgressFn &) -> QVariant {
                throw std::runtime_error(message);
            };
        };
        job.request_now(failing("Could not read notes.txt: Invalid data found when processing input"));
        // A failed job reports through both signals: failed carries the message, and result_ready
        // still arrives with an invalid value. A receiver of results must therefore check
        // isValid().
        QTRY_COMPARE(results.count(), 1);
        QCOMPARE(failed.count(), 1);
        // Only the message, without the type and call stack of the job's failure text.
        QCOMPARE(failed.at(0).at(0).toString(),
                 u"Could not read notes.txt: Invalid data found when processing input"_s);
        QVERIFY(!results.at(0).at(0).value<QVariant>().isValid());

        // A failure replaced by a newer request is stale: only the newer outcome arrives.
        job.request_now([](CancelFlag &cancel, const LogFn &, const ProgressFn &) -> QVariant {
            // This job ends only when its cancel flag is set, so the test also shows that a newer
            // request cancels the one that is running. Without that the loop would go on and the
            // fresh result might never come.
            while (!cancel.is_set())
                QThread::msleep(5);
            throw std::runtime_error("stale");
        });
        job.request_now([](CancelFlag &, const LogFn &, const ProgressFn &) { return QVariant(u"fresh"_s); });
        QTRY_COMPARE(results.count(), 2);
        // The second result is already the fresh one, so the replaced job added no empty result in
        // between.
        QCOMPARE(results.at(1).at(0).value<QVariant>().toString(), u"fresh"_s);
        // Still the one failure from the first part: "stale" was thrown but not passed on.
        QCOMPARE(failed.count(), 1);
    }

    void theme_sets_palette_and_style_sheet()
    {
        // These values were set by apply_theme() in initTestCase(), and no test in this class
        // changes them.
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(u"#05070d"_s));
        QCOMPARE(QApplication::palette().color(QPalette::Highlight), QColor(u"#7a4dff"_s));
        QVERIFY(qApp->styleSheet().startsWith(u"QWidget {"_s));

        const QString sheet = app_style_sheet();
        QVERIFY(!sheet.contains(u'@')); // every colour name was filled in
        // No rule reads a picture: the first picture read by detection loads every image plugin.
        QVERIFY(!sheet.contains(u"url("_s));
    }

    void check_boxes_are_drawn_in_the_theme()
    {
        // The 17 px box at the left of each state, sampled in its middle and on its border.
        struct Box {
            // Taken from inside the box near its top edge, which shows the fill colour.
            QColor middle;
            QColor border;
            int dark = 0; // pixels of the check mark
        };
        const auto render = [](bool checked, bool enabled) {
            QCheckBox box(u"Seamless chains"_s);
            box.setChecked(checked);
            box.setEnabled(enabled);
            box.resize(box.sizeHint());
            const QImage image = box.grab().toImage();
            // The box is centred vertically in the widget. In an image 20 pixels high it starts at
            // row (20 - 17) / 2 = 1 and ends at row 17.
            const int top = (image.height() - 17) / 2;
            // Column 8 is the middle of the 17 columns, and two rows down lies inside the border.
            // The border is sampled at column 0, halfway down the left edge.
            Box seen{image.pixelColor(8, top + 2), image.pixelColor(0, top + 8), 0};
            // The count means a check mark only for a ticked box. The fill of an unticked one,
            // #0a1020, has a grey value of about 16 and would itself count as dark, while the
            // disabled ticked fill #4b4f59 is about 79 and does not.
            for (int y = top; y < top + 17; ++y)
                for (int x = 0; x < 17; ++x)
                    seen.dark += qGray(image.pixel(x, y)) < 40 ? 1 : 0;
            return seen;
        };
        const Box off = render(false, true);
        QCOMPARE(off.middle, QColor(u"#0a1020"_s));
        QCOMPARE(off.border, QColor(MEDIUM_PURPLE));
        const Box on = render(true, true);
        QCOMPARE(on.middle, QColor(FLASH_GREEN));
        QVERIFY2(on.dark > 12, "a ticked box shows its check mark");
        const Box greyed = render(true, false);
        QCOMPARE(greyed.middle, QColor(u"#4b4f59"_s));
        QVERIFY2(greyed.dark > 12, "a disabled ticked box still shows its mark");
        // Ticked and unticked boxes keep different fills when disabled, so the state can be read
        // without the mark.
        QCOMPARE(render(false, false).middle, QColor(u"#252831"_s));

        // As wide as box, spacing and text, and as tall as the box or the text.
        QCheckBox sized(u"Seamless chains"_s);
        // Measured with the mnemonic flag, so an ampersand that marks a shortcut would not add to
        // the width.
        const QSize text = sized.fontMetrics().size(Qt::TextShowMnemonic, sized.text());
        QCOMPARE(sized.sizeHint().height(), std::max(17, text.height()));
        QVERIFY(sized.sizeHint().width() >= 17 + 6 + text.width());
    }

    void active_tab_keeps_green_text_under_the_mouse()
    {
        // Hovered buttons turn white, but the active tab's rule comes later and keeps it green.
        auto render = [](bool active) {
            // Wide letters give many text pixels, which makes the counts clear of the thresholds
            // used below.
            QPushButton button(u"MMMMMMMM"_s);
            button.setObjectName(u"TopTabButton"_s);
            // The name and the property are set before the button is first shown, because style
            // sheet rules that depend on them are matched when the widget is polished. A later
            // change would need the style to be applied again.
            button.setProperty("activeTab", active);
            button.resize(220, 32);
            button.show();
            if (!QTest::qWaitForWindowExposed(&button))
                return PixelCounts{};
            // The middle of the 220x32 button. The test then waits until Qt reports the hover,
            // since the picture must not be taken before the hover rule applies.
            QTest::mouseMove(&button, QPoint(110, 16));
            if (!QTest::qWaitFor([&] { return button.underMouse(); }))
                return PixelCounts{};
            // If the window is not exposed or the hover never arrives, the counts stay zero. The
            // test then fails on the white or the green count, so a missing hover cannot pass as
            // success.
            return count_text_colours(button.grab().toImage());
        };
        const PixelCounts inactive = render(false);
        const PixelCounts active = render(true);
        QVERIFY2(inactive.white > 30, "an ordinary hovered button shows white text");
        // Not a single white pixel is allowed, so the hover colour must not show even in part of
        // the text.
        QCOMPARE(active.white, 0);
        // Compared with the inactive tab, because other parts of the button could add green pixels
        // to both.
        QVERIFY2(active.green > inactive.green + 30, "the active tab's text is green");
    }
};

} // namespace quorrin

// The class has Q_OBJECT in a .cpp file, so the moc output is included below it, where the full
// class definition is known.
QTEST_MAIN(quorrin::WidgetsTest)
#include "widgets_test.moc"
