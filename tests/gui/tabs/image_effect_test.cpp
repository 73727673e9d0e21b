// The Image Effect tab: linked fields and sliders, presets, navigation with wrap-around, the live
// preview with its stale renders dropped, the test image, and batch processing with Stop inside the
// main window; then the two widgets of the tab, the zoomable preview and the resetting slider.

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/image/effect_batch.h"
#include "quorrin/engine/image/image_io.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/tab_registry.h"
#include "quorrin/gui/tabs/image_effect/image_effect.h"
#include "quorrin/gui/tabs/image_effect/reset_slider.h"
#include "quorrin/gui/tabs/image_effect/zoom_image_preview.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>

#include <memory>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

// The pixels follow from the coordinates and the seed alone, so a test can build the expected
// picture again instead of keeping it. With seed 2 the top left pixel is red 80, green 0, blue 2.
// Pictures of the same size need different seeds if a test has to tell them apart.
QImage pattern(int w, int h, int seed = 0)
{
    // The exact comparisons later in the tests rely on PNG being lossless and on the pixels being
    // opaque RGB.
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb((x * 7 + seed * 40) % 256, (y * 5) % 256, (x + y + seed) % 256));
    return image;
}

// QVERIFY2 returns from this helper only: a failed write marks the test as failed, but the calling
// test runs on.
void save(const QImage &image, const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QVERIFY2(image.save(path), qPrintable(path));
}

// Sends one wheel event at the centre of the widget. A delta of 120 is one notch of an ordinary
// mouse wheel, and a negative delta turns the other way. sendEvent delivers it before returning,
// so callers can check the result on the next line.
void wheel(QWidget *widget, int delta)
{
    const QPointF pos(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent event(pos, widget->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

} // namespace

// Qt Test calls each private slot as a test, with init() before and cleanup() after it, and again
// for each data row. Every test therefore starts with its own install folder and settings. The
// private helpers open the tab, find its controls by object name and read settings back.
class ImageEffectTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempInstall> m_install;
    // Declared after m_install so that it is destroyed first, the same order cleanup() uses. Tabs
    // and windows are built on a reference to this store and must be gone before it is replaced or
    // reset.
    std::unique_ptr<SettingsStore> m_store;

    // Without a name this gives the folder itself, otherwise a file in it.
    QString pics(const QString &name = {}) const
    {
        return name.isEmpty() ? m_install->path(u"pics"_s) : m_install->path(u"pics/"_s + name);
    }

    // Images a.png, b.png, ... of the given size.
    void make_pics(int count, int w = 64, int h = 48)
    {
        // The index serves as both letter and seed, so c.png holds pattern seed 2. The names stay
        // letters only up to a count of 26.
        for (int i = 0; i < count; ++i)
            save(pattern(w, h, i), pics(QString(QChar(u'a' + i)) + u".png"_s));
    }

    // Shows the tab at a fixed size, because focus and key events need a visible window. A timeout
    // only warns here: the QVERIFY macros leave with a bare return, which a function returning a
    // pointer cannot use.
    std::unique_ptr<ImageEffectTab> open_tab()
    {
        auto tab = std::make_unique<ImageEffectTab>(*m_store);
        tab->resize(1200, 900);
        tab->show();
        if (!QTest::qWaitForWindowExposed(tab.get()))
            qWarning("tab not exposed");
        return tab;
    }

    // Opens the tab on the pics folder and waits for the first image.
    std::unique_ptr<ImageEffectTab> open_on_pics()
    {
        // The folder is set before the tab is built, since the tab takes it from the settings when
        // it opens.
        m_store->set(keys::image_effect::FOLDER_PATH, u8(pics()));
        auto tab = open_tab();
        if (!QTest::qWaitFor([&] { return tab->image_loaded(); }, 10000))
            qWarning("image not loaded");
        return tab;
    }

    // The tab names its controls after the setting key, so "noise" gives "noise_field" and
    // "noise_slider". findChild returns null for an unknown name, and the tests use the result
    // unchecked, so renaming a control breaks them here.
    static QLineEdit *field(QWidget &tab, const QString &key) { return tab.findChild<QLineEdit *>(key + u"_field"_s); }
    static QSlider *slider(QWidget &tab, const QString &key) { return tab.findChild<QSlider *>(key + u"_slider"_s); }
    static QComboBox *presets(QWidget &tab) { return tab.findChild<QComboBox *>(u"presets"_s); }
    static QPushButton *button(QWidget &tab, const QString &name) { return tab.findChild<QPushButton *>(name); }

    // Reads through a new store instead of m_store, so a value counts only once it has been
    // written out and not merely held in memory.
    ordered_json on_disk(const std::string &key) const { return SettingsStore().get("image_effect", key); }

    // Types key by key over the selected old text, so the tab sees each intermediate text: "12.5"
    // passes through "1", "12" and "12.". With finish set, Return ends the edit, and that is when
    // the field text may be rewritten. Without it the edit stays open.
    static void type_into(QLineEdit *edit, const QString &text, bool finish)
    {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        if (finish)
            QTest::keyClick(edit, Qt::Key_Return);
    }

private Q_SLOTS:
    // The install comes first, as the store is built without a path and has to find the temporary
    // folder already in place.
    void init()
    {
        m_install = std::make_unique<TempInstall>();
        m_store = std::make_unique<SettingsStore>();
        QDir().mkpath(pics());
    }

    // Jobs may still be reading or writing pictures when a test ends, so the folder is removed
    // only after the job count has dropped to 0.
    void cleanup()
    {
        QTRY_COMPARE_WITH_TIMEOUT(running_job_count(), 0, 30000);
        // The overrides belong to the process and not to a test object, so they would otherwise
        // carry over into the next test.
        clear_tab_factory_overrides();
        m_store.reset();
        m_install.reset();
    }

    // ---- linked controls --------------------------------------------------------------------------

    void linked_fields_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("finish");
        QTest::addColumn<int>("position");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("shown");

        // 12.5 lies exactly between two slider steps. Half to even gives 12, where rounding half
        // up would give 13. The value and the field keep the fraction.
        QTest::newRow("fraction keeps its value, slider rounds half to even")
            << u"saturation"_s << u"12.5"_s << false << 12 << 12.5 << u"12.5"_s;
        QTest::newRow("fraction kept when the edit finishes")
            << u"saturation"_s << u"12.5"_s << true << 12 << 12.5 << u"12.5"_s;
        // While typing, the slider and the value are already held at 100 but the text is left
        // alone, so the user can go on editing. The next row finishes the edit, and the text
        // becomes 100 too.
        QTest::newRow("above the range while typing") << u"noise"_s << u"150"_s << false << 100 << 100.0 << u"150"_s;
        QTest::newRow("above the range rewritten on finish")
            << u"noise"_s << u"150"_s << true << 100 << 100.0 << u"100"_s;
        // The slider starts at 3, so the 0 expected here shows that finishing really replaced the
        // old value.
        QTest::newRow("not a number becomes 0 on finish") << u"contrast"_s << u"abc"_s << true << 0 << 0.0 << u"0"_s;
        // The lone minus sign typed first is not yet a number. -3 is inside the range, and -30 is
        // then held at the lower limit of -10.
        QTest::newRow("below the range") << u"brightness"_s << u"-30"_s << true << -10 << -10.0 << u"-10"_s;
    }

    // Runs once for each row above and checks that the slider, the current values, the field text
    // and the stored setting agree after the same input.
    void linked_fields()
    {
        QFETCH(QString, key);
        QFETCH(QString, typed);
        QFETCH(bool, finish);
        QFETCH(int, position);
        QFETCH(double, value);
        QFETCH(QString, shown);

        auto tab = open_tab();
        // A value that is not yet a number changes nothing while typing.
        slider(*tab, key)->setValue(3);
        // Starting from 3 makes a change visible even in the row that ends at 0.
        type_into(field(*tab, key), typed, finish);
        QCOMPARE(slider(*tab, key)->value(), position);
        QCOMPARE(tab->current_values().value(u8(key)), value);
        QCOMPARE(field(*tab, key)->text(), shown);
        // What is stored is the limited value with its fraction, not the typed text: 150 is stored
        // as 100, and 12.5 stays 12.5 although the slider stands at 12.
        QCOMPARE(on_disk(u8(key)).get<double>(), value);
    }

    // The inner braces destroy the first tab before the store it refers to is replaced. The new
    // store and tab then stand in for a restart.
    void fraction_is_stored_and_shown_whole_after_a_restart()
    {
        {
            auto tab = open_tab();
            type_into(field(*tab, u"saturation"_s), u"12.5"_s, true);
            QCOMPARE(on_disk("saturation").get<double>(), 12.5);
        }
        m_store = std::make_unique<SettingsStore>();
        auto tab = open_tab();
        // Opening the tab shows the stored 12.5 as 12. Choosing a preset is different: there the
        // field shows the fraction.
        QCOMPARE(field(*tab, u"saturation"_s)->text(), u"12"_s);
        QCOMPARE(slider(*tab, u"saturation"_s)->value(), 12);
    }

    // The colour channels have a caption instead of an input field, so the caption has to follow
    // the slider, sign included.
    void channel_sliders_show_their_value_in_the_caption()
    {
        auto tab = open_tab();
        QCOMPARE(tab->findChild<QLabel *>(u"red_caption"_s)->text(), u"Red: 0"_s);
        slider(*tab, u"red"_s)->setValue(-42);
        QCOMPARE(tab->findChild<QLabel *>(u"red_caption"_s)->text(), u"Red: -42"_s);
        QCOMPARE(tab->current_values().red, -42.0);
        QCOMPARE(on_disk("red").get<int>(), -42);
        // A slider moved by hand shows its whole value in its field.
        slider(*tab, u"bloom"_s)->setValue(30);
        QCOMPARE(field(*tab, u"bloom"_s)->text(), u"30"_s);
    }

    // ---- presets ----------------------------------------------------------------------------------

    void preset_names_and_delete()
    {
        // A new tab stands on Custom, which is no stored preset, so there is nothing to delete.
        auto tab = open_tab();
        QComboBox *list = presets(*tab);
        QCOMPARE(list->currentText(), u"Custom"_s);
        QVERIFY(!button(*tab, u"delete_preset"_s)->isEnabled());

        button(*tab, u"save_preset"_s)->click();
        // With every value at 0 there is nothing to build a name from, and the preset is called
        // Neutral.
        QCOMPARE(list->currentText(), u"Neutral"_s);
        QCOMPARE(tab->status_text(), u"Preset saved: Neutral"_s);

        type_into(field(*tab, u"saturation"_s), u"20"_s, true);
        type_into(field(*tab, u"contrast"_s), u"-5"_s, true);
        slider(*tab, u"blue"_s)->setValue(10);
        // The name lists the values that are not 0: saturation 20, contrast -5 and blue 10 give
        // "S20 C-5 Blue10". Saving the same values again adds a numbered entry and does not
        // overwrite the first one.
        for (const QString &expected : {u"S20 C-5 Blue10"_s, u"S20 C-5 Blue10 (2)"_s, u"S20 C-5 Blue10 (3)"_s}) {
            button(*tab, u"save_preset"_s)->click();
            QCOMPARE(list->currentText(), expected);
            QVERIFY(button(*tab, u"delete_preset"_s)->isEnabled());
            QCOMPARE(on_disk("selected_preset").get<std::string>(), u8(expected));
        }
        QStringList entries;
        for (int i = 0; i < list->count(); ++i)
            entries.append(list->itemText(i));
        // Custom stays on top, and the presets follow in the order they were saved.
        QCOMPARE(entries, (QStringList{u"Custom"_s, u"Neutral"_s, u"S20 C-5 Blue10"_s, u"S20 C-5 Blue10 (2)"_s,
                                       u"S20 C-5 Blue10 (3)"_s}));

        // The last save left "(3)" selected, so that is the entry removed, and the list falls back
        // to Custom.
        button(*tab, u"delete_preset"_s)->click();
        QCOMPARE(tab->status_text(), u"Preset deleted: S20 C-5 Blue10 (3)"_s);
        QCOMPARE(list->currentText(), u"Custom"_s);
        QVERIFY(!button(*tab, u"delete_preset"_s)->isEnabled());
        QVERIFY(!on_disk("presets").contains("S20 C-5 Blue10 (3)"));
        QCOMPARE(on_disk("selected_preset").get<std::string>(), std::string());
    }

    void choosing_a_preset_then_moving_a_slider_shows_custom()
    {
        // Two damaged entries are planted on purpose: a text where Warm should have a number, and
        // a plain 3 where Broken should have a map.
        m_store->set(keys::image_effect::PRESETS,
                     ordered_json{{"Warm", {{"saturation", 12.5}, {"red", 20}, {"noise", "x"}}}, {"Broken", 3}});
        auto tab = open_tab();
        QComboBox *list = presets(*tab);
        list->setCurrentText(u"Warm"_s);
        QCOMPARE(field(*tab, u"saturation"_s)->text(), u"12.5"_s);
        QCOMPARE(slider(*tab, u"saturation"_s)->value(), 12);
        QCOMPARE(slider(*tab, u"red"_s)->value(), 20);
        // The unusable text for noise counts as 0 and does not keep the rest of the preset from
        // being applied.
        QCOMPARE(field(*tab, u"noise"_s)->text(), u"0"_s);
        // Applying a preset moves the sliders itself. Those moves must not count as changes by the
        // user, or the list would jump back to Custom at once.
        QCOMPARE(list->currentText(), u"Warm"_s);
        QVERIFY(button(*tab, u"delete_preset"_s)->isEnabled());
        QCOMPARE(on_disk("selected_preset").get<std::string>(), std::string("Warm"));

        // A change by hand leaves the preset, but the stored entry stays as it was, including its
        // unusable noise value.
        slider(*tab, u"green"_s)->setValue(5);
        QCOMPARE(list->currentText(), u"Custom"_s);
        QVERIFY(!button(*tab, u"delete_preset"_s)->isEnabled());
        QCOMPARE_JSON(on_disk("presets")["Warm"], (ordered_json{{"saturation", 12.5}, {"red", 20}, {"noise", "x"}}));

        // A stored entry that is not a map enables Delete but sets nothing.
        list->setCurrentText(u"Broken"_s);
        QVERIFY(button(*tab, u"delete_preset"_s)->isEnabled());
        QCOMPARE(slider(*tab, u"green"_s)->value(), 5);
    }

    // ---- folder, navigation, routing --------------------------------------------------------------

    void navigation_wraps_around()
    {
        // Images load in the background, so each step waits for the status text. The text holds
        // the file name, the position counted from 1, and the number of images.
        make_pics(3);
        auto tab = open_on_pics();
        QCOMPARE(tab->status_text(), u"a.png (1/3)"_s);
        button(*tab, u"previous"_s)->click();
        QTRY_COMPARE(tab->status_text(), u"c.png (3/3)"_s);
        QCOMPARE(on_disk("current_image_name").get<std::string>(), std::string("c.png"));
        button(*tab, u"next"_s)->click();
        QTRY_COMPARE(tab->status_text(), u"a.png (1/3)"_s);
        button(*tab, u"next"_s)->click();
        QTRY_COMPARE(tab->status_text(), u"b.png (2/3)"_s);
    }

    void organizer_routing()
    {
        make_pics(3);
        // The listing leaves out this file: the counts below stay at 3, not 4.
        save(pattern(10, 10), pics(u"z.webp"_s));
        auto window = test::window_with_only(*m_store, "image_effect");
        auto *tab = qobject_cast<ImageEffectTab *>(window->get_tab(u"image_effect"_s));
        QVERIFY(tab);

        // Goes through the main window, which has to hand the file to the tab. The tab opens the
        // file's folder and selects the file in it.
        QVERIFY(window->send_organizer_selection(u"image_effect"_s, pics(u"b.png"_s), u"image"_s));
        QTRY_COMPARE(tab->status_text(), u"b.png (2/3)"_s);
        QCOMPARE(tab->folder_picker()->text(), pics());
        // The same folder again, with an image the listing does not show: the first image.
        tab->load_organizer_image(pics(u"z.webp"_s));
        QTRY_COMPARE(tab->status_text(), u"a.png (1/3)"_s);
        // A missing file changes nothing.
        tab->load_organizer_image(pics(u"missing.png"_s));
        // Index 0 is still a.png from the step before.
        QCOMPARE(tab->current_index(), 0);

        // This folder was never created. The list is emptied within the call, so the checks need
        // no waiting.
        QVERIFY(window->send_organizer_selection(u"image_effect"_s, m_install->path(u"nothing here"_s), u"folder"_s));
        QCOMPARE(tab->images(), QStringList());
        QCOMPARE(tab->preview()->text(), u"No images found."_s);
        QCOMPARE(tab->status_text(), QString());
        // The empty folder keeps the previous image name.
        QCOMPARE(on_disk("current_image_name").get<std::string>(), std::string("a.png"));
    }

    void an_undecodable_image_is_reported()
    {
        // Only the name makes this file an image. It is listed and counted, and the failure shows
        // up when it is decoded.
        test::write_file(pics(u"bad.png"_s), "not a picture");
        make_pics(1);
        m_store->set(keys::image_effect::CURRENT_IMAGE_NAME, "bad.png");
        m_store->set(keys::image_effect::FOLDER_PATH, u8(pics()));
        // open_on_pics() does not fit here: it waits for a loaded image, which this file cannot
        // give, and would run into its timeout.
        auto tab = open_tab();
        QTRY_VERIFY(tab->status_text().startsWith(u"Could not load bad.png: "_s));
        QCOMPARE(tab->preview()->text(), u"Could not load image."_s);
        QVERIFY(!tab->image_loaded());
        // bad.png is the second of two, so Next wraps around to a.png. A failed image must not
        // block navigation.
        button(*tab, u"next"_s)->click();
        QTRY_COMPARE(tab->status_text(), u"a.png (1/2)"_s);
    }

    // ---- live preview -----------------------------------------------------------------------------

    void value_change_shows_proxy_then_full_size()
    {
        save(pattern(1200, 900), pics(u"big.png"_s));
        auto tab = open_on_pics();
        QCOMPARE(tab->preview()->image().size(), QSize(1200, 900));
        // The spy counts finished full size renders, which tells a real render from merely showing
        // the source again.
        QSignalSpy full(tab.get(), &ImageEffectTab::full_preview_shown);
        slider(*tab, u"saturation"_s)->setValue(-100);
        // Nothing before the debounce has run out.
        QCOMPARE(tab->preview()->image().size(), QSize(1200, 900));
        // The render may be over between two polls, so a finished one is accepted as well as a
        // running one.
        QTRY_VERIFY(tab->preview()->busy() || full.count() == 1);
        QTRY_COMPARE(full.count(), 1);
        QVERIFY(!tab->preview()->busy());
        // The preview must match a direct call of the effect function pixel for pixel.
        QCOMPARE(tab->preview()->image(), apply_effects_to_image(pattern(1200, 900), {.saturation = -100}));

        // Show Original shows the source; Show Preview renders again at once.
        QPushButton *toggle = button(*tab, u"show_original"_s);
        toggle->click();
        QCOMPARE(toggle->text().trimmed(), u"Show Preview"_s);
        QCOMPARE(tab->preview()->image(), pattern(1200, 900));
        // While the original is shown a value change does not start a preview.
        slider(*tab, u"red"_s)->setValue(10);
        // Waits beyond the debounce time, so a preview wrongly started by the slider would have
        // had time to appear.
        QTest::qWait(ImageEffectTab::DEBOUNCE_MS + 100);
        QCOMPARE(tab->preview()->image(), pattern(1200, 900));
        toggle->click();
        QCOMPARE(toggle->text().trimmed(), u"Show Original"_s);
        // The second render covers the change made while the original was shown, so red 10 was
        // kept and not lost.
        QTRY_COMPARE(full.count(), 2);

        // All values 0: the source itself, no render.
        slider(*tab, u"saturation"_s)->setValue(0);
        // Both changes fall within one debounce period. The state in between, with red still at
        // 10, must not be rendered, or the count would rise above 2.
        slider(*tab, u"red"_s)->setValue(0);
        QTRY_COMPARE(tab->preview()->image(), pattern(1200, 900));
        QCOMPARE(full.count(), 2);
    }

    void stale_full_size_render_is_discarded()
    {
        // The first picture is large so that its render is still running when Next is pressed. The
        // second is small and has another seed, so the two cannot be confused.
        save(pattern(2400, 1800, 1), pics(u"a.png"_s));
        save(pattern(64, 48, 2), pics(u"b.png"_s));
        auto tab = open_on_pics();
        QSignalSpy full(tab.get(), &ImageEffectTab::full_preview_shown);
        QSignalSpy shown(tab.get(), &ImageEffectTab::image_shown);
        slider(*tab, u"bloom"_s)->setValue(100);
        // The render of a.png starts when the debounce runs out; the user moves on before it ends. Looked
        // at after every turn of the event loop (a fixed polling step could miss a quick render).
        QVERIFY(QTest::qWaitFor([&] { return tab->preview()->busy(); }, 10000));
        // Moving on raises the generation, which marks the render still running for a.png as out
        // of date.
        const quint64 generation = tab->preview_generation();
        button(*tab, u"next"_s)->click();
        QVERIFY(tab->preview_generation() > generation);
        QTRY_COMPARE(shown.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(running_job_count(), 0, 30000);
        // The job has ended, but its result may still be queued for this thread. Only after the
        // queue is worked off does a count of 0 show that the result was dropped.
        QCoreApplication::processEvents();
        QCOMPARE(full.count(), 0);
        QCOMPARE(tab->status_text(), u"b.png (2/2)"_s);
        // Bloom still stands at 100, yet at this point b.png is shown as it was loaded.
        QCOMPARE(tab->preview()->image(), pattern(64, 48, 2));
    }

    void test_writes_the_test_image()
    {
        make_pics(2);
        auto tab = open_on_pics();
        button(*tab, u"test"_s)->click();
        const QString written = pics(QString::fromLatin1(EFFECT_TEST_FILE));
        QTRY_COMPARE(tab->status_text(), u"Test complete: "_s + QDir::toNativeSeparators(written));
        QVERIFY(QFileInfo(written).isFile());
        // The test image lies in the same folder, but the listing leaves it out. Otherwise it
        // would turn up as a third image.
        QCOMPARE(list_images(pics()).size(), 2);
    }

    // ---- batch ------------------------------------------------------------------------------------

    void process_image_reports_its_output()
    {
        make_pics(3);
        auto tab = open_on_pics();
        button(*tab, u"process_image"_s)->click();
        const QString out = QDir(pics(QString::fromLatin1(EFFECT_OUTPUT_FOLDER))).filePath(u"a.png"_s);
        QTRY_COMPARE(tab->status_text(), u"PROCESS COMPLETE: "_s + out);
        QCOMPARE(tab->findChild<QProgressBar *>(u"progress"_s)->value(), 100);
        // Only the current image is processed, although the folder holds three.
        QCOMPARE(QDir(pics(QString::fromLatin1(EFFECT_OUTPUT_FOLDER))).entryList(QDir::Files), QStringList{u"a.png"_s});
        QCOMPARE(button(*tab, u"process_image"_s)->text().trimmed(), u"Process Image"_s);
    }

    void process_folder_locks_the_window_and_stop_cleans_up()
    {
        // Ten images make each finished one worth 10 percent of the progress bar, which the Stop
        // step below depends on. With another count the value 30 might not occur.
        for (int i = 0; i < 10; ++i)
            save(pattern(900, 700, i), pics(u"p%1.png"_s.arg(i)));
        auto window = test::window_with_only(*m_store, "image_effect");
        auto *tab = qobject_cast<ImageEffectTab *>(window->get_tab(u"image_effect"_s));
        window->activate_tab(u"image_effect"_s, false);
        window->show();
        tab->load_organizer_folder(pics());
        QTRY_VERIFY(tab->image_loaded());

        QPushButton *folder_button = button(*tab, u"process_folder"_s);
        // Stop is pressed as soon as the third image is reported, so the fourth is under way.
        auto *bar = tab->findChild<QProgressBar *>(u"progress"_s);
        // The same button starts and stops the run, so a click during the run means Stop. At 30
        // three of the ten images are done, and there is output that has to be cleaned up.
        QMetaObject::Connection stop_at_third = connect(bar, &QProgressBar::valueChanged, tab, [&](int value) {
            if (value == 30)
                folder_button->click();
        });
        folder_button->click();
        // Checked directly after the click: the lock must be in place before the event loop runs
        // again. Only the button that now reads Stop stays usable.
        QVERIFY(window->is_app_busy());
        QCOMPARE(folder_button->text().trimmed(), u"Stop"_s);
        QVERIFY(folder_button->isEnabled());
        QVERIFY(!button(*tab, u"process_image"_s)->isEnabled());
        QVERIFY(!slider(*tab, u"red"_s)->isEnabled());
        QVERIFY(!tab->folder_picker()->edit()->isEnabled());

        QTRY_COMPARE_WITH_TIMEOUT(tab->status_text(), u"Stopped"_s, 60000);
        // Without this the full run below would stop itself at 30 again.
        disconnect(stop_at_third);
        // Stopping removes the whole output folder, including the images already finished.
        QVERIFY(!QFileInfo::exists(pics(QString::fromLatin1(EFFECT_OUTPUT_FOLDER))));
        QVERIFY(!window->is_app_busy());
        QCOMPARE(folder_button->text().trimmed(), u"Process Folder"_s);
        QVERIFY(button(*tab, u"process_image"_s)->isEnabled());
        QVERIFY(slider(*tab, u"red"_s)->isEnabled());

        // A full run afterwards.
        folder_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_text(), u"PROCESS COMPLETE"_s, 60000);
        QCOMPARE(list_images(pics(QString::fromLatin1(EFFECT_OUTPUT_FOLDER))).size(), 10);
    }

    // ---- widgets ----------------------------------------------------------------------------------

    void preview_zoom_pan_and_spinner()
    {
        ZoomImagePreview view;
        view.resize(800, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.text(), u"No image preview"_s);
        view.set_image(pattern(400, 200), true);
        // 400 x 200 fits 800 x 640 at twice its size, 800 x 400. The remaining 240 rows are split
        // evenly, so the picture starts at 120.
        QCOMPARE(view.picture_rect(), QRect(0, 120, 800, 400));

        // More notches than needed in both directions, to show that the zoom stops at its limits.
        // One notch back from the minimum then multiplies it by one step.
        for (int i = 0; i < 20; ++i)
            wheel(&view, 120);
        QCOMPARE(view.zoom(), ZoomImagePreview::MAX_ZOOM);
        for (int i = 0; i < 40; ++i)
            wheel(&view, -120);
        QCOMPARE(view.zoom(), ZoomImagePreview::MIN_ZOOM);
        wheel(&view, 120);
        QCOMPARE(view.zoom(), ZoomImagePreview::MIN_ZOOM * ZoomImagePreview::ZOOM_STEP);

        QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
        QTest::mouseMove(&view, QPoint(130, 80));
        QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(130, 80));
        // The offset is the distance dragged: 130 - 100 = 30 across and 80 - 100 = -20 down.
        QCOMPARE(view.offset(), QPoint(30, -20));
        // A new picture without a reset keeps the view; with a reset it starts over.
        view.set_image(pattern(400, 200, 3), false);
        QCOMPARE(view.offset(), QPoint(30, -20));
        view.set_image(pattern(400, 200, 3), true);
        QCOMPARE(view.offset(), QPoint());
        QCOMPARE(view.zoom(), 1.0);

        QVERIFY(!view.spinner_running());
        view.set_busy(true);
        QVERIFY(view.spinner_running());
        const int angle = view.spinner_angle();
        QTRY_VERIFY(view.spinner_angle() != angle);
        // The spinner turns in steps of 30 degrees.
        QCOMPARE(view.spinner_angle() % 30, 0);
        view.set_busy(false);
        QVERIFY(!view.spinner_running());
        // Grabbing the widget makes it paint itself, so the drawing code runs as well.
        QVERIFY(!view.grab().isNull());
    }

    // The constructor argument is the default value. The double click lands near the right end,
    // far from the middle where 0 lies, so the result comes from the reset and not from the place
    // clicked.
    void reset_slider_returns_to_its_default_on_double_click()
    {
        ResetSlider s(0);
        s.setRange(-100, 100);
        s.resize(200, 30);
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        s.setValue(40);
        QSignalSpy changed(&s, &QSlider::valueChanged);
        QTest::mouseDClick(&s, Qt::LeftButton, Qt::NoModifier, QPoint(180, 15));
        QCOMPARE(s.value(), 0);
        // At least one and not exactly one, because the press that is part of a double click may
        // move the slider before the reset.
        QVERIFY(changed.count() >= 1);
    }
};

} // namespace quorrin

// Supplies main() with a QApplication, which the widgets need. The moc file is included because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(quorrin::ImageEffectTest)
#include "image_effect_test.moc"
