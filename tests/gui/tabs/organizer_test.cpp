// ctest-labels: ffmpeg
// The Organizer tab: roots in the tree, the grid filled off the GUI thread, previews and details,
// send buttons by kind, routing through the main window, probes remembered between showings, work in
// parallel with the cells in view first (and stopped when another folder is shown), the pane widths.

#include "quorrin/gui/tabs/organizer/organizer.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/tabs/encode_merge.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/clips.h"
#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QTreeWidget>

#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <optional>
#include <set>

#ifndef _WIN32
#include <csignal>
#endif

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

// ffprobe and ffmpeg runs take far longer on a loaded machine than on an idle one.
constexpr int LONG_WAIT_MS = 60000;

// What the fake ffprobe prints for every file: a 0.4-second 640 x 360 clip at 24 frames per second
// (short enough for the real ffmpeg to find a frame in the tests' half-second clips).
const QString PROBE_ANSWER =
    uR"({"streams": [{"codec_type": "video", "width": 640, "height": 360, "r_frame_rate": "24/1"}], )"
    uR"("format": {"duration": "0.400000"}})"_s;

// The files the fake ffprobe was run on, in the order of the runs (its "count:" step).
QStringList runs_on(const QString &count_file)
{
    QStringList names;
    for (const QString &line : QString::fromUtf8(test::read_file(count_file)).split(u'\n', Qt::SkipEmptyParts))
        names.append(QFileInfo(line).fileName());
    return names;
}

// Signal 0 is not delivered, it only asks whether the process exists. A process that has ended
// still counts until its parent collects it, so waiting for false waits for that as well.
bool process_alive(long long pid)
{
#ifndef _WIN32
    return ::kill(pid_t(pid), 0) == 0;
#else
    Q_UNUSED(pid);
    return false;
#endif
}

} // namespace

class OrganizerTabTest : public QObject {
    Q_OBJECT

    std::optional<TempInstall> m_install;
    // Given to the tabs. Where a test reads through a new SettingsStore() instead, it checks what
    // really reached the disk.
    std::unique_ptr<SettingsStore> m_store;

    // With native separators, because the tab's texts and stored folders are compared with these
    // paths character by character.
    QString path(const QString &relative) const { return QDir::toNativeSeparators(m_install->path(relative)); }

    // A failed QVERIFY marks the test as failed but leaves only this function. The folder is made
    // if needed, so callers don't have to.
    void save_png(const QString &file, int width = 40, int height = 30)
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::darkMagenta);
        QVERIFY(image.save(file, "PNG"));
    }

    // A folder of one image, one clip and one text file; the clip is made before any fake ffmpeg.
    QString mixed_folder(const QString &name)
    {
        // The first letters fix the order in the grid whatever the order of creation: 0 is the
        // clip, 1 the image, 2 the text file. The tests use these numbers.
        const QString folder = path(name);
        save_png(folder + u"/b_photo.png"_s);
        test::make_clip(folder + u"/a_clip.mp4"_s);
        test::write_file(folder + u"/c_notes.txt"_s, "notes");
        return folder;
    }

    // Walks the whole table of targets, so a comparison with this set notices a button that is
    // wrongly on as well as one that is wrongly off.
    static std::set<QString> enabled_sends(const OrganizerTab &tab)
    {
        std::set<QString> enabled;
        for (const organizer::SendTarget &target : organizer::SEND_TARGETS) {
            if (tab.send_button(qs(target.action))->isEnabled())
                enabled.insert(qs(target.action));
        }
        return enabled;
    }

    // The kinds are empty until the background job has found them. The check for an empty list is
    // needed because all_of is true for one, which would end a wait before the names are even
    // there.
    static bool classified(const OrganizerTab &tab)
    {
        return !tab.files().empty() &&
               std::all_of(tab.files().begin(), tab.files().end(), [](const auto &f) { return !f.kind.isEmpty(); });
    }

    // The index is the file's place in the grid. The cell must exist, so wait for the grid to be
    // filled first.
    static QLabel *picture(const OrganizerTab &tab, int index)
    {
        return qobject_cast<QFrame *>(tab.grid()->itemAt(index)->widget())->findChild<QLabel *>(u"picture"_s);
    }

    // Presses on the name inside the cell, as a user would: a plain label passes the press on to
    // its parent. There is no release, so the press alone has to select the file.
    static void press_cell(OrganizerTab &tab, int index)
    {
        QWidget *cell = tab.grid()->itemAt(index)->widget();
        QTest::mousePress(cell->findChild<QLabel *>(u"name"_s), Qt::LeftButton);
    }

    static QTreeWidgetItem *top_item(const OrganizerTab &tab, int index) { return tab.tree()->topLevelItem(index); }

private Q_SLOTS:
    // The installation must stand before the settings are created in it; the reset drops a dialog
    // answer left over from a failed test.
    void init()
    {
        m_install.emplace();
        m_store = std::make_unique<SettingsStore>();
        FileDialog::reset_for_testing();
    }

    // A tab that closes while a thumbnail hangs has to stop it, or the wait here runs out and the
    // test fails.
    void cleanup()
    {
        // Jobs of closed tabs end on their own; the temporary installation must outlive them.
        QTRY_COMPARE_WITH_TIMEOUT(running_job_count(), 0, LONG_WAIT_MS);
        // The overrides are global; without this, the tabs switched off in one test would be
        // missing in the next.
        clear_tab_factory_overrides();
        m_store.reset();
        m_install.reset();
    }

    // The output folder of the configured ComfyUI root is shown without having been added, so
    // there is no stored entry that could be removed.
    void automatic_root_is_shown_and_cannot_be_removed()
    {
        QDir().mkpath(path(u"comfy/output/renders"_s));
        m_store->set(keys::settings::COMFYUI_ROOT, u8(path(u"comfy"_s)), false);
        OrganizerTab tab(*m_store);
        QCOMPARE(tab.tree()->topLevelItemCount(), 1);
        QTreeWidgetItem *root = top_item(tab, 0);
        QCOMPARE(root->text(0), u"output"_s);
        tab.tree()->setCurrentItem(root);
        // Making an item current doesn't count as a click, so the signal the tab listens to is
        // sent by hand.
        Q_EMIT tab.tree()->itemClicked(root, 0);
        QVERIFY(!tab.findChild<QPushButton *>(u"remove_source"_s)->isEnabled());
        // A disabled button ignores click(); the root still being there shows that it can't be
        // removed this way.
        tab.findChild<QPushButton *>(u"remove_source"_s)->click();
        QCOMPARE(tab.tree()->topLevelItemCount(), 1);
        // Lazy: the sub-folders are listed on first expansion.
        QCOMPARE(root->childCount(), 0);
        // The folder is read while the item expands, so the child can be checked on the next line
        // without a wait.
        root->setExpanded(true);
        QCOMPARE(root->childCount(), 1);
        QCOMPARE(root->child(0)->text(0), u"renders"_s);
    }

    void roots_are_added_once_and_removed()
    {
        QDir().mkpath(path(u"Media"_s));
        OrganizerTab tab(*m_store);
        auto *add = tab.findChild<QPushButton *>(u"add_source"_s);
        // The answer is queued first, since the dialog is asked for inside click().
        FileDialog::set_next_answer(path(u"Media"_s));
        add->click();
        QCOMPARE(FileDialog::last_request()->caption, u"Add source folder"_s);
        QCOMPARE(FileDialog::last_request()->dir, QDir::homePath());
        // The same folder in other letters and with a slash at the end: it must be known as
        // already added, and the first spelling stays in the settings.
        FileDialog::set_next_answer(path(u"MEDIA/"_s));
        add->click();
        // Read through a new store, so the list has been written and isn't just held in memory.
        QCOMPARE_JSON(SettingsStore().get(keys::organizer::SOURCE_ROOTS), ordered_json::array({u8(path(u"Media"_s))}));
        QCOMPARE(tab.tree()->topLevelItemCount(), 1);

        QTreeWidgetItem *root = top_item(tab, 0);
        tab.tree()->setCurrentItem(root);
        Q_EMIT tab.tree()->itemClicked(root, 0);
        auto *remove = tab.findChild<QPushButton *>(u"remove_source"_s);
        QVERIFY(remove->isEnabled());
        remove->click();
        // Removing the last root leaves an empty list in the settings.
        QCOMPARE_JSON(SettingsStore().get(keys::organizer::SOURCE_ROOTS), ordered_json::array());
        QCOMPARE(tab.tree()->topLevelItemCount(), 0);
    }

    // 7 files at three to a row: indices 0 to 2 and 3 to 5 fill two rows, and index 6 is alone in
    // row 2.
    void seven_files_fill_rows_of_three_three_and_one()
    {
        const QString folder = path(u"seven"_s);
        for (int i = 1; i <= 7; ++i)
            test::write_file(folder + u"/n%1.txt"_s.arg(i), "x");
        OrganizerTab tab(*m_store);
        tab.show_folder(folder);
        // Names first, before any kind is known.
        QTRY_COMPARE_WITH_TIMEOUT(tab.grid()->count(), 7, LONG_WAIT_MS);
        std::vector<int> per_row(3, 0);
        for (int i = 0; i < 7; ++i) {
            int row = 0, column = 0, rows = 0, columns = 0;
            tab.grid()->getItemPosition(i, &row, &column, &rows, &columns);
            // The real place in the layout is compared with what grid_cell() works out for the
            // same index.
            QCOMPARE(std::pair(row, column), organizer::grid_cell(i));
            ++per_row[row];
        }
        QCOMPARE(per_row, (std::vector<int>{3, 3, 1}));
        QTRY_VERIFY_WITH_TIMEOUT(classified(tab), LONG_WAIT_MS);
        // Knowing the kinds isn't the end of the work; the cells are counted as settled once the
        // tab is no longer busy.
        QTRY_VERIFY_WITH_TIMEOUT(!tab.busy(), LONG_WAIT_MS);
        // Text files get no thumbnail but still count as settled, otherwise the number would stay
        // at 0.
        QCOMPARE(tab.settled_cells(), 7);
        // With nothing to show, the picture label is hidden and not just left empty.
        QVERIFY(picture(tab, 0)->isHidden());
    }

    void mixed_folder_previews_details_and_send_buttons()
    {
        const QString folder = mixed_folder(u"mixed"_s);
        // Thumbnails are held back so the placeholder can be seen.
        test::install_fake_tool(u"ffmpeg"_s);
        test::EnvOverride hang("QRN_FAKE_PROCESS", u"hang"_s);
        OrganizerTab tab(*m_store);
        tab.resize(1200, 800);
        tab.show();
        QCOMPARE(enabled_sends(tab), std::set<QString>{});
        tab.show_folder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(classified(tab), LONG_WAIT_MS);
        QCOMPARE(tab.files()[0].kind, u"video"_s);
        QCOMPARE(tab.files()[1].kind, u"image"_s);
        QCOMPARE(tab.files()[2].kind, u"file"_s);
        QCOMPARE(picture(tab, 0)->text(), u"Video"_s);
        QCOMPARE(picture(tab, 0)->frameShape(), QFrame::Box);
        QVERIFY(!picture(tab, 1)->pixmap().isNull());
        QCOMPARE(picture(tab, 1)->pixmap().size(), QSize(150, 112));

        press_cell(tab, 0);
        QCOMPARE(tab.preview()->text(), u"Video thumbnail is being prepared\u2026"_s);
        QCOMPARE(tab.details()->text(), u"a_clip.mp4\nVideo\n"_s + folder + u"\n0.50 s, 64 × 64, 24 fps"_s);
        QCOMPARE(enabled_sends(tab), (std::set<QString>{u"encode_merge"_s, u"duplicate_speed_up"_s, u"trim_clip"_s,
                                                        u"encode_brand"_s, u"interpolate"_s}));
        press_cell(tab, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.preview()->pixmap().isNull(), LONG_WAIT_MS);
        QCOMPARE(enabled_sends(tab), (std::set<QString>{u"encode_merge"_s, u"duplicate_speed_up"_s, u"cropper"_s,
                                                        u"image_effect"_s, u"scenarios"_s}));
        press_cell(tab, 2);
        QCOMPARE(tab.preview()->text(), u"No visual preview for this file."_s);
        QCOMPARE(tab.details()->text(), u"c_notes.txt\nFile\n"_s + folder);
        QCOMPARE(enabled_sends(tab), (std::set<QString>{u"encode_merge"_s, u"duplicate_speed_up"_s}));
    }

    // Uses the real ffmpeg from the first run to the cached picture.
    void thumbnails_replace_the_placeholder_and_the_preview()
    {
        const QString folder = mixed_folder(u"thumbs"_s);
        OrganizerTab tab(*m_store);
        tab.show();
        tab.show_folder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(classified(tab), LONG_WAIT_MS);
        // Selected before its thumbnail is known to be ready: the preview must then change by
        // itself, without a second press.
        press_cell(tab, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!picture(tab, 0)->pixmap().isNull(), LONG_WAIT_MS);
        // The box belongs to the placeholder and goes away together with its text.
        QCOMPARE(picture(tab, 0)->frameShape(), QFrame::NoFrame);
        QVERIFY(picture(tab, 0)->text().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!tab.preview()->pixmap().isNull(), LONG_WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.busy(), LONG_WAIT_MS);
        // All three cells count, the image and the text file included.
        QCOMPARE(tab.settled_cells(), 3);

        // Shown again: the thumbnail comes from the cache, and no job is needed for it.
        OrganizerTab again(*m_store);
        // This tab is never shown on screen; the picture must be there all the same once it is no
        // longer busy.
        again.show_folder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(!again.busy(), LONG_WAIT_MS);
        QVERIFY(!picture(again, 0)->pixmap().isNull());
    }

    // A fake ffmpeg that hangs shows whether the tab really ends the process, and one that works
    // then shows that the next folder isn't held up.
    void switching_folders_stops_the_running_thumbnail()
    {
        const QString first = mixed_folder(u"first"_s);
        const QString second = mixed_folder(u"second"_s);
        // The picture that the second fake run hands over as its result.
        const QString frame = path(u"frame.jpg"_s);
        QImage(20, 10, QImage::Format_RGB32).save(frame, "JPEG");
        test::install_fake_tool(u"ffmpeg"_s);
        const QString pid_file = path(u"pid.txt"_s);
        OrganizerTab tab(*m_store);
        {
            // The fake writes its process id to the file and then hangs. The override can end with
            // this block because a running process keeps the environment it was started with.
            test::EnvOverride hang("QRN_FAKE_PROCESS", u"pid:"_s + pid_file + u";hang"_s);
            tab.show_folder(first);
            // A size above 0 shows that the process has started and that its id can be read.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pid_file).size() > 0, LONG_WAIT_MS);
        }
        const long long pid = test::read_file(pid_file).trimmed().toLongLong();
        // Without this check, the later wait for its end would also pass if it had ended by
        // itself.
        QVERIFY(process_alive(pid));

        // Set before the second folder is shown, so that its ffmpeg run copies the picture and
        // ends.
        test::EnvOverride copy("QRN_FAKE_PROCESS", u"copy:"_s + frame);
        tab.show_folder(second);
        QTRY_VERIFY_WITH_TIMEOUT(!process_alive(pid), LONG_WAIT_MS);
        // The second folder's clip gets its thumbnail, so the stopped job doesn't block the ones
        // after it.
        QTRY_VERIFY_WITH_TIMEOUT(!picture(tab, 0)->pixmap().isNull(), LONG_WAIT_MS);
        QCOMPARE(tab.files()[0].path, second + QDir::separator() + u"a_clip.mp4"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.busy(), LONG_WAIT_MS);
        // The stopped run left no thumbnail for the first folder's clip.
        QCOMPARE(organizer::cached_thumbnail(first + u"/a_clip.mp4"_s), std::nullopt);
    }

    // A folder shown again (in a new tab, as after a restart) runs no ffprobe for files that did not
    // change; a touched file is probed again, and its facts come from that probe.
    void a_folder_shown_again_probes_only_what_changed()
    {
        const QString folder = mixed_folder(u"Été renders"_s);
        // A fake ffprobe that answers for a clip whatever it is asked about (the notes too); the
        // thumbnails come from the real ffmpeg.
        test::install_fake_tool(u"ffprobe"_s);
        const QString probes = path(u"probes.txt"_s);
        test::EnvOverride env("QRN_FAKE_PROCESS", u"count:"_s + probes + u";out:"_s + PROBE_ANSWER);
        {
            OrganizerTab tab(*m_store);
            tab.show_folder(folder);
            QTRY_VERIFY_WITH_TIMEOUT(classified(tab) && !tab.busy(), LONG_WAIT_MS);
            QStringList probed = runs_on(probes);
            probed.sort(); // side by side, in either order
            QCOMPARE(probed, (QStringList{u"a_clip.mp4"_s, u"c_notes.txt"_s}));
            tab.select_file(0);
            QCOMPARE(tab.details()->text().section(u'\n', 3), u"0.40 s, 640 × 360, 24 fps"_s);
            tab.select_file(1);
            QCOMPARE(tab.details()->text().section(u'\n', 3), u"40 × 30"_s);
        }
        {
            OrganizerTab tab(*m_store);
            tab.show_folder(folder);
            QTRY_VERIFY_WITH_TIMEOUT(classified(tab) && !tab.busy(), LONG_WAIT_MS);
            QCOMPARE(runs_on(probes).size(), 2);
            QCOMPARE(tab.files()[0].kind, u"video"_s);
            QVERIFY(!picture(tab, 0)->pixmap().isNull());
            tab.select_file(0);
            QCOMPARE(tab.details()->text().section(u'\n', 3), u"0.40 s, 640 × 360, 24 fps"_s);

            QFile clip(folder + u"/a_clip.mp4"_s);
            QVERIFY(clip.open(QIODevice::ReadWrite));
            QVERIFY(clip.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
            clip.close();
            tab.refresh();
            QTRY_VERIFY_WITH_TIMEOUT(classified(tab) && !tab.busy(), LONG_WAIT_MS);
            QCOMPARE(runs_on(probes).size(), 3);
            QCOMPARE(runs_on(probes).last(), u"a_clip.mp4"_s);
            // A new thumbnail for the touched clip, under its new key.
            QVERIFY(organizer::cached_thumbnail(folder + u"/a_clip.mp4"_s).has_value());
        }
    }

    // More files than places: the first places go to the files in listing order; once the pane is
    // scrolled to the bottom, the cells shown there come next. Showing another folder stops the
    // probes still running and starts none of the old folder's others.
    void cells_in_view_go_first_and_leaving_stops_the_folders_work()
    {
        const int places = OrganizerTab::max_parallel_jobs();
        const int count = 3 * places + 30;
        const QString folder = path(u"many"_s);
        for (int i = 0; i < count; ++i)
            test::write_file(folder + u"/n%1.txt"_s.arg(i, 3, 10, QChar(u'0')), "x");
        const QString empty = path(u"empty"_s);
        QDir().mkpath(empty);
        test::install_fake_tool(u"ffprobe"_s);
        const QString probes = path(u"probes.txt"_s);
        OrganizerTab tab(*m_store);
        tab.resize(1000, 500);
        tab.show();
        {
            // Slow probes that end in failure (a plain file), so the places free up again.
            test::EnvOverride slow("QRN_FAKE_PROCESS", u"count:"_s + probes + u";sleep:1500;exit:1"_s);
            tab.show_folder(folder);
            QTRY_COMPARE_WITH_TIMEOUT(tab.grid()->count(), count, LONG_WAIT_MS);
            QTRY_COMPARE_WITH_TIMEOUT(runs_on(probes).size(), places, LONG_WAIT_MS);
            QCOMPARE(tab.running_jobs(), places);
            auto *scroll = tab.findChild<QScrollArea *>(u"files"_s)->verticalScrollBar();
            QTRY_VERIFY(scroll->maximum() > 0);
            scroll->setValue(scroll->maximum());
            const QString last = u"n%1.txt"_s.arg(count - 1, 3, 10, QChar(u'0'));
            QTRY_VERIFY_WITH_TIMEOUT(runs_on(probes).contains(last), LONG_WAIT_MS);
            const QStringList order = runs_on(probes);
            // The last cell was asked about before a file out of view that comes after two whole
            // rounds of places in listing order (so even a scroll one round late shows the order).
            const QString middle = u"n%1.txt"_s.arg(3 * places, 3, 10, QChar(u'0'));
            QVERIFY2(!order.contains(middle) || order.indexOf(last) < order.indexOf(middle),
                     qPrintable(order.join(u' ')));
            QVERIFY(tab.busy());
        }
        // Probes that only end when stopped.
        test::EnvOverride hang("QRN_FAKE_PROCESS", u"count:"_s + probes + u";hang"_s);
        const int before_hang = int(runs_on(probes).size());
        QTRY_VERIFY_WITH_TIMEOUT(runs_on(probes).size() > before_hang, LONG_WAIT_MS);
        tab.show_folder(empty);
        QTRY_COMPARE_WITH_TIMEOUT(tab.running_jobs(), 0, LONG_WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.busy(), LONG_WAIT_MS);
        const int after_leave = int(runs_on(probes).size());
        QVERIFY(after_leave < count);
        // No job of the old folder is left to start one more.
        QTRY_COMPARE_WITH_TIMEOUT(running_job_count(), 0, LONG_WAIT_MS);
        QCOMPARE(int(runs_on(probes).size()), after_leave);
        QVERIFY(tab.findChild<QLabel *>(u"empty"_s));
    }

    // Showing a folder and clicking it in the tree differ: after the first nothing is selected,
    // after the second the folder itself is and can be sent.
    void empty_folder_by_refresh_and_by_tree_click()
    {
        const QString empty = path(u"Roots/empty"_s);
        QDir().mkpath(empty);
        // Stored before the tab is built, which reads its roots at that time; the click further
        // down needs the item.
        m_store->set(keys::organizer::SOURCE_ROOTS, ordered_json::array({u8(empty)}), false);
        OrganizerTab tab(*m_store);
        tab.show_folder(empty);
        QTRY_VERIFY_WITH_TIMEOUT(tab.findChild<QLabel *>(u"empty"_s), LONG_WAIT_MS);
        QCOMPARE(tab.findChild<QLabel *>(u"empty"_s)->text(), u"No files in this folder."_s);
        tab.findChild<QPushButton *>(u"refresh"_s)->click();
        QTRY_VERIFY_WITH_TIMEOUT(tab.findChild<QLabel *>(u"empty"_s), LONG_WAIT_MS);
        QCOMPARE(tab.preview()->text(), u"No preview"_s);
        QVERIFY(tab.details()->text().isEmpty());
        // After a refresh nothing is selected, so all send buttons are off.
        QCOMPARE(enabled_sends(tab), std::set<QString>{});

        QTreeWidgetItem *root = top_item(tab, 0);
        Q_EMIT tab.tree()->itemClicked(root, 0);
        QTRY_VERIFY_WITH_TIMEOUT(tab.findChild<QLabel *>(u"empty"_s), LONG_WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.busy(), LONG_WAIT_MS);
        QCOMPARE(tab.preview()->text(),
                 u"Folder selected. Choose a file or send this folder to a folder-based tool."_s);
        QCOMPARE(tab.details()->text(), empty);
        // Only the tools that take a whole folder: the two that take any file, and the two image
        // tools cropper and image_effect.
        QCOMPARE(enabled_sends(tab),
                 (std::set<QString>{u"encode_merge"_s, u"duplicate_speed_up"_s, u"cropper"_s, u"image_effect"_s}));
        QCOMPARE(tab.shown_folder(), empty);
        // The clicked folder is remembered on disk for the next start.
        QCOMPARE(SettingsStore().get_string(keys::organizer::LAST_FOLDER), empty);
    }

    void sending_goes_through_the_window_to_the_tool()
    {
        const QString folder = path(u"clips"_s);
        test::write_file(folder + u"/a.txt"_s, "x");
        // A factory of nullptr leaves a tab out, so the window holds just the sender and one
        // receiver.
        for (const TabSpec &spec : TAB_SPECS) {
            if (spec.tab_id != "organizer" && spec.tab_id != "encode_merge")
                override_tab_factory(spec.tab_id, nullptr);
        }
        // The window needs a logger; the null sink throws the lines away.
        auto window = std::make_unique<MainWindow>(
            *m_store, std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::null_sink_mt>()));
        window->hide_splash();
        auto *tab = qobject_cast<OrganizerTab *>(window->get_tab(u"organizer"_s));
        QVERIFY(tab);
        window->activate_tab(u"organizer"_s, false);
        window->show();
        tab->show_folder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(classified(*tab), LONG_WAIT_MS);
        press_cell(*tab, 0);
        tab->send_button(u"duplicate_speed_up"_s)->click(); // enabled, but that tab is not in this window
        // The button depends on the kind of file and not on the tabs present; a target that isn't
        // there must leave the window where it is.
        QCOMPARE(window->current_tab_id(), u"organizer"_s);
        tab->send_button(u"encode_merge"_s)->click();
        QCOMPARE(window->current_tab_id(), u"encode_merge"_s);
        auto *encode = qobject_cast<EncodeMergeTab *>(window->get_tab(u"encode_merge"_s));
        // The tool is given the file's folder and not a.txt itself. Its field may use other
        // separators, so both sides are compared in native form.
        QCOMPARE(QDir::toNativeSeparators(encode->source()->text()), folder);
        // Lets the work finish before the window is destroyed at the end of the function.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->busy(), LONG_WAIT_MS);
    }

    // Two tabs one after the other: the first finds usable settings, the second a list of widths
    // that is too short and a folder that doesn't exist.
    void pane_widths_and_last_folder_come_back()
    {
        const QString folder = path(u"last"_s);
        test::write_file(folder + u"/x.txt"_s, "x");
        m_store->set(keys::organizer::SPLITTER_SIZES, ordered_json::array({300, 400, 500}), false);
        m_store->set(keys::organizer::LAST_FOLDER, u8(folder), false);
        {
            OrganizerTab tab(*m_store);
            // No show_folder() here: the constructor alone brings back the stored folder.
            QCOMPARE(tab.shown_folder(), folder);
            QTRY_COMPARE_WITH_TIMEOUT(tab.grid()->count(), 1, LONG_WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(!tab.busy(), LONG_WAIT_MS);
            // Showing the folder saved the section before the panes were ever laid out: the stored
            // widths stay the ones the user left.
            QCOMPARE_JSON(SettingsStore().get(keys::organizer::SPLITTER_SIZES), ordered_json::array({300, 400, 500}));
        }
        // Not three entries: the defaults.
        m_store->set(keys::organizer::SPLITTER_SIZES, ordered_json::array({300, 400}), false);
        m_store->set(keys::organizer::LAST_FOLDER, u8(path(u"gone"_s)), false);
        OrganizerTab tab(*m_store);
        // A remembered folder that is gone counts as none, and the tab asks for a choice.
        QVERIFY(tab.shown_folder().isEmpty());
        QCOMPARE(tab.findChild<QLabel *>(u"location"_s)->text(), u"Select a folder to browse its files."_s);
        // Opening the tab doesn't overwrite the two entries; the widths are saved when a pane is
        // moved.
        QCOMPARE_JSON(m_store->get(keys::organizer::SPLITTER_SIZES), ordered_json::array({300, 400}));
        // The panes have real widths only once the tab has a size and is shown.
        tab.resize(1300, 600);
        tab.show();
        auto *splitter = tab.findChild<QSplitter *>(u"splitter"_s);
        // The splitter sends this signal when a user drags a handle, so it is sent by hand here;
        // the handler must save the widths as they are now.
        Q_EMIT splitter->splitterMoved(10, 1);
        ordered_json widths = ordered_json::array();
        for (const int width : splitter->sizes())
            widths.push_back(width);
        QCOMPARE(widths.size(), 3U);
        QCOMPARE_JSON(SettingsStore().get(keys::organizer::SPLITTER_SIZES), widths);
    }

    // On a 1366-pixel screen at the default pane widths, with the theme (its panel borders make cells
    // wider), the third column is whole: no cell reaches past the files pane's visible width.
    void three_whole_columns_fit_a_small_screen()
    {
        // Six files make two full rows, so the third column is used twice.
        const QString folder = path(u"pictures"_s);
        for (int i = 1; i <= 6; ++i)
            save_png(folder + u"/p%1.png"_s.arg(i), 400, 300);
        test::copy_built_assets();
        // Needs the assets copied just before. It is set on the application, so it also stays for
        // the tests that run after this one.
        apply_theme(*qApp);
        auto window = test::window_with_only(*m_store, "organizer");
        auto *tab = qobject_cast<OrganizerTab *>(window->get_tab(u"organizer"_s));
        QVERIFY(tab);
        window->activate_tab(u"organizer"_s, false);
        // The screen size has to hold the window's frame too, so the allowance for it is taken off
        // before resizing.
        window->resize(1366 - WINDOW_FRAME_ALLOWANCE.width(), 768 - WINDOW_FRAME_ALLOWANCE.height());
        window->show();
        tab->show_folder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->busy(), LONG_WAIT_MS);
        QCOMPARE(tab->findChild<QSplitter *>(u"splitter"_s)->sizes().size(), 3);
        auto *files = tab->findChild<QScrollArea *>(u"files"_s);
        // Layout changes are posted as events; without this the scroll bar could still show its
        // range from before.
        QApplication::processEvents();
        // A maximum of 0 means there is nothing to scroll to the side.
        QTRY_COMPARE(files->horizontalScrollBar()->maximum(), 0);
        for (int i = 0; i < 6; ++i) {
            QWidget *cell = tab->grid()->itemAt(i)->widget();
            // The cell's right edge in the coordinates of the visible area. It is one past the
            // last pixel, so being equal to the width still fits.
            const int right = cell->mapTo(files->viewport(), QPoint(cell->width(), 0)).x();
            QVERIFY2(right <= files->viewport()->width(),
                     qPrintable(u"cell %1 ends at %2 of %3"_s.arg(i).arg(right).arg(files->viewport()->width())));
        }
    }

    // The registry entry must build this very tab, not just some page. There is no parent here, so
    // the test owns the page and deletes it.
    void registered_in_the_tab_registry()
    {
        const TabSpec *spec = find_tab_spec("organizer");
        QVERIFY(spec && spec->widget_class);
        std::unique_ptr<TabPage> page(spec->widget_class(*m_store, nullptr));
        QVERIFY(qobject_cast<OrganizerTab *>(page.get()));
    }
};

} // namespace quorrin

QTEST_MAIN(quorrin::OrganizerTabTest)
#include "organizer_test.moc"
