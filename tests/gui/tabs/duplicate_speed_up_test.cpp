// ctest-labels: ffmpeg
// The Duplicate Speed Up tab: controls that mirror the duplicate_speed_up section, the preview that
// follows the Folder field in the background, and runs, Stop and Revert inside the main window.

#include "quorrin/gui/tabs/duplicate_speed_up.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/media/media.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/clips.h"
#include "support/gui/gui_support.h"
#include "support/gui/tab_test_fixture.h"
#include "support/temp_install.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin {

class DuplicateSpeedUpTabTest : public test::TabTestFixture {
    Q_OBJECT
public:
    DuplicateSpeedUpTabTest() : TabTestFixture("duplicate_speed_up") {}

private:
    // Tiny clips (0.5 s, 64x64) named as given, in a fresh folder.
    QString clips_folder(const QString &name, const QStringList &clips, double seconds = 0.5)
    {
        const QString folder = m_install->path(name);
        QDir().mkpath(folder);
        test::ClipSpec spec;
        spec.seconds = seconds;
        // Only the first clip is encoded, and the others are copies of it, which saves time. The
        // list must not be empty, because front() needs an element.
        const QString first = folder + u'/' + clips.front();
        test::make_clip(first, spec);
        for (const QString &clip : clips.mid(1))
            QFile::copy(first, folder + u'/' + clip);
        return folder;
    }

    // Sorted by name and limited to files, so the result can be compared directly with a written
    // list.
    static QStringList names(const QString &folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

private Q_SLOTS:
    void controlsStartFromTheSectionAndEveryChangeIsSaved()
    {
        m_store->set("duplicate_speed_up", "duplicates", 5, false);
        m_store->set("duplicate_speed_up", "final_speed", "80", false);
        m_store->set("duplicate_speed_up", "crop", {{"top", 10}, {"left", 3}}, false);
        DuplicateSpeedUpTab tab(*m_store);

        QCOMPARE(tab.folder()->label()->text(), u"Folder:"_s);
        QCOMPARE(tab.folder()->mode(), PathPicker::Mode::Folder);
        const std::pair<const char *, QString> texts[] = {
            {"duplicates", u"5"_s}, {"speed_up", u"12"_s}, {"final", u"2"_s}, {"final_speed", u"80"_s},
            {"top", u"10"_s},       {"bottom", u"0"_s},    {"left", u"3"_s},  {"right", u"12"_s}};
        for (const auto &[name, text] : texts)
            QCOMPARE(edit(tab, name)->text(), text);
        QCOMPARE(tab.duplicate_button()->text().trimmed(), u"Duplicate"_s);
        QCOMPARE(tab.revert_button()->text().trimmed(), u"Revert"_s);
        for (QWidget *w : tab.findChildren<QWidget *>()) {
            if (qobject_cast<QLineEdit *>(w) || qobject_cast<QPushButton *>(w))
                QVERIFY2(!w->toolTip().trimmed().isEmpty(), qPrintable(w->objectName()));
        }
        // Nothing grabbed without a folder.
        QVERIFY(!tab.preview_pending());

        edit(tab, "duplicates")->setText(u"4"_s);
        QCOMPARE_JSON(stored("duplicates"), ordered_json(4));
        // Half-typed numbers keep the stored value; crop sides fall back to 0.
        edit(tab, "duplicates")->setText(u"4x"_s);
        QCOMPARE_JSON(stored("duplicates"), ordered_json(4));
        edit(tab, "final")->setText(u" -1 "_s);
        QCOMPARE_JSON(stored("final"), ordered_json(-1));
        edit(tab, "top")->setText(u"abc"_s);
        QCOMPARE_JSON(stored("crop"), ordered_json({{"top", 0}, {"bottom", 0}, {"left", 3}, {"right", 12}}));
        tab.folder()->setText(u"\"/some/where\""_s);
        QCOMPARE_JSON(stored("folder_path"), ordered_json("/some/where"));
        QTRY_VERIFY(!tab.preview_pending());
        QCOMPARE(tab.preview_label()->text(), u"Folder not found: "_s + QDir::toNativeSeparators(u"/some/where"_s));
        tab.folder()->setText(m_install->root());
        QTRY_VERIFY(!tab.preview_pending());
        QCOMPARE(tab.preview_label()->text(), u"No mp4 files found."_s);
    }

    void typingAPathNeverWaitsForFfmpegAndOnlyTheNewestPreviewShows()
    {
        // b.mp4 is created before a.mp4, so the later "Preview: a.mp4" shows that the name decides
        // and not the order of creation.
        const QString first = clips_folder(u"first"_s, {u"b.mp4"_s, u"a.mp4"_s});
        const QString second = clips_folder(u"second"_s, {u"z.mp4"_s});
        DuplicateSpeedUpTab tab(*m_store);

        // A stand-in ffmpeg that never ends: a grab on the GUI thread would freeze typing for 20 s.
        test::install_fake_tool(u"ffmpeg"_s);
        {
            test::EnvOverride hang("QRN_FAKE_PROCESS", u"hang"_s);
            QElapsedTimer typing;
            typing.start();
            // Sets each longer beginning of the path in turn, as if it were typed character by
            // character; each one is a change of the field.
            for (qsizetype n = 1; n <= first.size(); ++n)
                tab.folder()->setText(first.left(n));
            QTest::qWait(DuplicateSpeedUpTab::PREVIEW_DELAY_MS + 200); // the grab is now hanging
            QVERIFY(tab.preview_pending());
            // The time includes the wait above, so the limit leaves room for it but not for a grab
            // that blocks the GUI thread.
            QVERIFY2(typing.elapsed() < 5000, qPrintable(QString::number(typing.elapsed())));
        }
        // A newer path stops the hanging grab; the real ffmpeg then shows the newest folder only.
        QFile::remove(tool_path(u"ffmpeg"_s));
        tab.folder()->setText(second);
        // The limit of 15 s is below the 20 s of the hanging process, so simply waiting for that
        // process to end would not pass.
        QTRY_VERIFY_WITH_TIMEOUT(!tab.preview_pending(), 15000);
        QCOMPARE(tab.status_label()->text(), u"Preview: z.mp4"_s);
        QVERIFY(!tab.preview_label()->pixmap().isNull());

        tab.load_organizer_folder(first);
        QTRY_COMPARE(tab.status_label()->text(), u"Preview: a.mp4"_s);
        QCOMPARE_JSON(stored("folder_path"), ordered_json(u8(first)));
        // A folder that does not exist is ignored, and the field keeps the last good one.
        tab.load_organizer_folder(m_install->path(u"missing"_s));
        QCOMPARE(tab.folder()->text(), first);
    }

    void runLocksTheWindowAndRevertRestoresTheFolder()
    {
        const QString folder = clips_folder(u"clips"_s, {u"a.mp4"_s, u"b.mp4"_s});
        auto window = make_window();
        auto *tab = qobject_cast<DuplicateSpeedUpTab *>(window->get_tab(u"duplicate_speed_up"_s));
        window->activate_tab(u"duplicate_speed_up"_s, false);
        tab->folder()->setText(folder);
        edit(*tab, "duplicates")->setText(u"1"_s);

        // Every text the status line shows during the run, and every value of the bar.
        QStringList statuses;
        QList<int> values;
        auto *bar = tab->findChild<QProgressBar *>(u"progress"_s);
        connect(bar, &QProgressBar::valueChanged, this, [&](int value) { values.append(value); });
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (statuses.isEmpty() || statuses.last() != tab->status_label()->text())
                statuses.append(tab->status_label()->text());
        });
        watch.start(1);

        tab->duplicate_button()->click();
        QVERIFY(window->is_app_busy());
        QCOMPARE(tab->duplicate_button()->text().trimmed(), u"Stop"_s);
        QVERIFY(tab->duplicate_button()->isEnabled());
        QVERIFY(!tab->revert_button()->isEnabled());
        QVERIFY(!edit(*tab, "duplicates")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!tab->running(), 60000);
        QTRY_COMPARE(tab->status_label()->text(), u"Duplicate Speed Up complete."_s);
        QCOMPARE(bar->value(), 100);
        watch.stop();
        // Sentences only: neither ffmpeg's status lines nor the commands run.
        for (const QString &status : std::as_const(statuses))
            QVERIFY2(!status.contains(u"frame="_s) && !status.startsWith(u"Running: "_s), qPrintable(status));
        QVERIFY(statuses.size() > 2);
        // The bar moved through the run, not only at its end.
        QVERIFY2(std::count_if(values.cbegin(), values.cend(), [](int v) { return v > 0 && v < 100; }) >= 3,
                 qPrintable(QString::number(values.size())));
        QVERIFY(!window->is_app_busy());
        QCOMPARE(tab->duplicate_button()->text().trimmed(), u"Duplicate"_s);
        // Two numbered, two crops, one round of four, two finals, and the mapping.
        QCOMPARE(names(folder).size(), 11);
        QTRY_VERIFY(!tab->preview_pending());
        QCOMPARE(tab->status_label()->text(), u"Duplicate Speed Up complete."_s);

        test::write_file(folder + u"/my_final.mp4"_s, "mine");
        tab->revert_button()->click();
        QCOMPARE(tab->status_label()->text(), u"Revert complete."_s);
        QCOMPARE(bar->value(), 0); // the run's bar does not outlive the revert
        QCOMPARE(names(folder), (QStringList{u"a.mp4"_s, u"b.mp4"_s, u"my_final.mp4"_s}));
        tab->revert_button()->click();
        QCOMPARE(tab->status_label()->text(), u"No mapping file found."_s);
    }

    void stopRemovesWhatTheRunWroteAndSaysHowToGetTheNamesBack()
    {
        const QString folder = clips_folder(u"clips"_s, {u"a.mp4"_s, u"b.mp4"_s, u"c.mp4"_s}, 3.0);
        auto window = make_window();
        auto *tab = qobject_cast<DuplicateSpeedUpTab *>(window->get_tab(u"duplicate_speed_up"_s));
        window->activate_tab(u"duplicate_speed_up"_s, false);
        tab->folder()->setText(folder);

        tab->duplicate_button()->click();
        // Two copies of the first round done (the status line moves on to the next log line at once).
        QTRY_VERIFY_WITH_TIMEOUT(tab->findChild<QProgressBar *>(u"progress"_s)->value() >= 12, 60000);
        tab->duplicate_button()->click();
        // Said at once, and kept while ffmpeg is ended and the copies are removed.
        QCOMPARE(tab->status_label()->text(), u"Stopping\u2026"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!window->is_app_busy(), 30000);
        QCOMPARE(tab->status_label()->text(), u"Stopped; Revert restores the original names"_s);
        QCOMPARE(tab->findChild<QProgressBar *>(u"progress"_s)->value(), 0);
        QCOMPARE(names(folder),
                 (QStringList{u"001_a.mp4"_s, u"002_b.mp4"_s, u"003_c.mp4"_s, u"_rename_mapping.txt"_s}));
    }

    void aFolderWithoutClipsFailsWithItsMessage()
    {
        const QString folder = m_install->path(u"empty"_s);
        QDir().mkpath(folder);
        auto window = make_window();
        auto *tab = qobject_cast<DuplicateSpeedUpTab *>(window->get_tab(u"duplicate_speed_up"_s));
        window->activate_tab(u"duplicate_speed_up"_s, false);
        tab->folder()->setText(folder);
        // The click starts a run as usual, and the failure arrives through the status line. The
        // window must be free again afterwards.
        tab->duplicate_button()->click();
        QTRY_COMPARE(tab->status_label()->text(), u"Failed: No mp4 files found."_s);
        QVERIFY(!window->is_app_busy());
    }

    // Not a check but a look: with QRN_SCREENSHOT_DIR set, saves the tab in the themed window.
    void screenshot()
    {
        const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR");
        if (out.isEmpty())
            QSKIP("QRN_SCREENSHOT_DIR not set");
        const QString folder = clips_folder(u"harbour"_s, {u"a.mp4"_s, u"b.mp4"_s, u"c.mp4"_s});
        test::ClipSpec big;
        big.width = 640;
        big.height = 360;
        // a.mp4 is the clip the preview shows, so only this one is made again in a larger size;
        // the others can stay tiny.
        QFile::remove(folder + u"/a.mp4"_s);
        test::make_clip(folder + u"/a.mp4"_s, big);
        test::copy_built_assets();
        apply_theme(*qApp);
        auto window = make_window();
        window->activate_tab(u"duplicate_speed_up"_s, false);
        auto *tab = qobject_cast<DuplicateSpeedUpTab *>(window->get_tab(u"duplicate_speed_up"_s));
        window->resize(1280, 900);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        tab->folder()->setText(folder);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->preview_pending(), 20000);
        // QPixmap::save does not create folders, so the target has to exist first.
        QDir().mkpath(out);
        QVERIFY(window->grab().save(out + u"/duplicate_speed_up.png"_s));
    }
};

} // namespace quorrin

// As a Q_OBJECT class in a source file, the test needs its .moc file included below.
QTEST_MAIN(quorrin::DuplicateSpeedUpTabTest)
#include "duplicate_speed_up_test.moc"
