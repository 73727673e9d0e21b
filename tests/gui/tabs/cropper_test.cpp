// The Cropper tab and its canvas: listing and navigation, the shared crop rectangle, mouse drags with
// and without kept proportions, hit testing and cursors, the keyboard, and cropping with the suffix
// and the three file-handling modes. Mouse input is synthetic; files are real.

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/tab_registry.h"
#include "quorrin/gui/tabs/cropper/cropper.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

namespace {

// Grip points of the drag table.
enum Grip { Inside = 0, TopLeft, TopRight, BottomLeft, BottomRight };

// Delivers one mouse event straight to the widget through sendEvent, so its handlers have finished
// when this returns. `button` is the button that caused the event and `buttons` the ones still
// held afterwards, hence NoButton for a move and an empty `buttons` for a release.
void send_mouse(QWidget *widget, QEvent::Type type, const QPoint &pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Press, a single move, release. The one move matters: canvas_drags() counts exactly one
// crop_changed per drag. `to` may lie outside the widget, because sendEvent delivers the event
// wherever it points.
void drag(QWidget *widget, const QPoint &from, const QPoint &to)
{
    send_mouse(widget, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send_mouse(widget, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    send_mouse(widget, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// A picture whose pixels differ from each other, so a wrongly placed cut shows.
QImage pattern(int w, int h, QImage::Format format = QImage::Format_RGB32)
{
    // Alpha runs from 40 to 255 and is never 0, so no pixel is fully transparent. It only counts
    // in a format with an alpha channel; Format_RGB32 ignores it.
    QImage image(w, h, format);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgba((x * 7) % 256, (y * 5) % 256, (x + y) % 256, 40 + (x * 3 + y) % 216));
    return image;
}

// Creates the parent folders first and takes the file format from the extension. QVERIFY2 returns
// only from this helper: a failed write is recorded as a test failure, but the calling test runs
// on.
void save(const QImage &image, const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QVERIFY2(image.save(path), qPrintable(path));
}

// A file that cannot be decoded gives a warning and a null image, so the comparison in the caller
// is what fails.
QImage read(const QString &path)
{
    QImageReader reader(path);
    QImage image;
    if (!reader.read(&image))
        qWarning() << "cannot read" << path << reader.errorString();
    return image;
}

// Reads a stored [x, y, width, height]. Anything but an array of four gives QRect(), which is
// empty and so differs from the rectangles these tests expect.
QRect rect_of(const ordered_json &value)
{
    if (!value.is_array() || value.size() != 4)
        return {};
    return QRect(value[0].get<int>(), value[1].get<int>(), value[2].get<int>(), value[3].get<int>());
}

} // namespace

// QtTest calls the private slots as tests, with init() and cleanup() around each one and around
// each row of a _data table. No settings or pictures therefore pass from one row to the next.
class CropperTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempInstall> m_install;
    // Declared after m_install, so it is also destroyed before it, the same order as in cleanup().
    // Tabs work on this very store rather than a copy, so a test can read from it what a tab has
    // set.
    std::unique_ptr<SettingsStore> m_store;

    // Without a name this is the picture folder itself, as used for the folder_path setting.
    QString pics(const QString &name = {}) const
    {
        return name.isEmpty() ? m_install->path(u"pics"_s) : m_install->path(u"pics/"_s + name);
    }

    // Settings that the tab should start with have to be in m_store before this call. The tab
    // refers to m_store, so it must be gone before cleanup(); the tests hold it in a local
    // variable for that. The fixed size gives the canvas room, and a window that is not exposed
    // only causes a warning.
    std::unique_ptr<CropperTab> open_tab()
    {
        auto tab = std::make_unique<CropperTab>(*m_store);
        tab->resize(1100, 900);
        tab->show();
        if (!QTest::qWaitForWindowExposed(tab.get()))
            qWarning("tab not exposed");
        return tab;
    }

    // The settings as written to disk (what a restart would see).
    ordered_json on_disk(const std::string &key) const { return SettingsStore().get("cropper", key); }

private Q_SLOTS:
    // The install comes first because SettingsStore is created without a path and on_disk()
    // creates further ones the same way; they all have to find the same temporary install.
    void init()
    {
        m_install = std::make_unique<TempInstall>();
        m_store = std::make_unique<SettingsStore>();
        QDir().mkpath(pics());
    }

    // Reverse order of init(): the store goes while its install still exists.
    void cleanup()
    {
        m_store.reset();
        m_install.reset();
    }

    // ---- canvas ------------------------------------------------------------------------------------

    void canvas_drags_data()
    {
        QTest::addColumn<QSize>("canvas");
        QTest::addColumn<QRect>("start");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("grip");
        // The movement is in screen pixels, while `start` and `expected` are in picture pixels.
        // The two units differ only in the row with the smaller canvas.
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<QRect>("expected");

        // A 1000 x 800 picture; on a 1000 x 800 canvas one screen pixel is one picture pixel.
        const QSize one(1000, 800);
        // Proportions 2:1, with the right edge at 500 and the bottom edge at 300. The resize rows
        // below keep the corner opposite the grip fixed at these values.
        const QRect r(100, 100, 400, 200);
        QTest::newRow("move") << one << r << true << int(Inside) << QPoint(30, -20) << QRect(130, 80, 400, 200);
        // x would be 100 - 500 = -400 and stops at 0; y would be 1000 and stops at 800 - 200 =
        // 600. The size stays as it was.
        QTest::newRow("move stops at the edge")
            << one << r << true << int(Inside) << QPoint(-500, 900) << QRect(0, 600, 400, 200);
        // The width grows by 100/400 = 25 %, the height by 10/200 = 5 %. The width leads, giving
        // 500, and the height follows as 500 / 2 = 250.
        QTest::newRow("kept proportions, the larger relative change leads")
            << one << r << true << int(BottomRight) << QPoint(100, 10) << QRect(100, 100, 500, 250);
        // Only the height changes, to 203, so it leads. The width becomes 203 * 300 / 200 = 304.5,
        // which goes to the even 304 and not up to 305.
        QTest::newRow("kept proportions, width rounded half to even")
            << one << QRect(100, 100, 300, 200) << true << int(BottomRight) << QPoint(0, 3)
            << QRect(100, 100, 304, 203);
        // The width leads with 402 and the height becomes 402 * 100 / 400 = 100.5, which goes to
        // the even 100.
        QTest::newRow("kept proportions, height rounded half to even")
            << one << QRect(100, 100, 400, 100) << true << int(BottomRight) << QPoint(2, 0)
            << QRect(100, 100, 402, 100);
        // The width would be 400 - 395 = 5 and is raised to the minimum of 10. At 20:1 the height
        // would then be below 1, so it is raised to 10 as well and the result is a square.
        QTest::newRow("kept proportions, the minimum beats the proportions")
            << one << QRect(100, 100, 400, 20) << true << int(BottomRight) << QPoint(-395, 0)
            << QRect(100, 100, 10, 10);
        // The corner at (500, 300) stays. The height leads with 500 and asks for a width of 1000,
        // but there are only 500 pixels to the left of the fixed corner. The width is cut to 500,
        // the height follows with 250, and the top lands at 300 - 250 = 50.
        QTest::newRow("kept proportions, limited by the room toward the moving corner")
            << one << r << true << int(TopLeft) << QPoint(-300, -300) << QRect(0, 50, 500, 250);
        // The bottom-left corner at (100, 300) stays. A width of 600 needs a height of 300, which
        // just fits between the fixed corner and the top of the picture.
        QTest::newRow("kept proportions, top-right corner")
            << one << r << true << int(TopRight) << QPoint(200, 0) << QRect(100, 0, 600, 300);
        // The left edge would go to 700, past the right edge at 500. The rectangle does not flip
        // over: it stops at the minimum width of 10, so x is 500 - 10 = 490.
        QTest::newRow("free, left handle past the right edge")
            << one << r << false << int(TopLeft) << QPoint(600, 0) << QRect(490, 100, 10, 200);
        // The top at 100 and the right edge at 500 stay, while width and height change
        // independently: 400 + 50 = 450 and 200 + 70 = 270.
        QTest::newRow("free, bottom-left handle")
            << one << r << false << int(BottomLeft) << QPoint(-50, 70) << QRect(50, 100, 450, 270);
        // Both sides stop at the picture's edges: 1000 - 100 = 900 wide and 800 - 100 = 700 high.
        QTest::newRow("free, beyond the picture")
            << one << r << false << int(BottomRight) << QPoint(900, 900) << QRect(100, 100, 900, 700);
        // Scale 0.3: ten screen pixels are 33.3 picture pixels, truncated toward zero both ways.
        QTest::newRow("scaled movement truncates toward zero")
            << QSize(300, 240) << QRect(300, 300, 300, 300) << true << int(Inside) << QPoint(-10, 10)
            << QRect(267, 333, 300, 300);
    }

    void canvas_drags()
    {
        QFETCH(QSize, canvas);
        QFETCH(QRect, start);
        QFETCH(bool, keep);
        QFETCH(int, grip);
        QFETCH(QPoint, delta);
        QFETCH(QRect, expected);

        save(pattern(1000, 800), pics(u"p.png"_s));
        CropCanvas c;
        // The canvas size sets the scale of the row: 1000 x 800 shows the picture at 1:1, 300 x
        // 240 at 0.3.
        c.resize(canvas);
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        c.set_keep_proportions(keep);
        c.load_image(pics(u"p.png"_s), start);
        // A rectangle that fits the picture has to survive loading unchanged, or the expected
        // results would start from the wrong place.
        QCOMPARE(c.crop_rect(), start);

        const QRect s = c.screen_crop_rect();
        // The last pixel inside the rectangle, not the one after it. At 1:1 the rectangle (100,
        // 100, 400, 200) gives (499, 299), which is where the right and bottom handles are
        // centred.
        const QPoint right_bottom(s.x() + s.width() - 1, s.y() + s.height() - 1);
        const QPoint from = grip == Inside       ? s.center()
                            : grip == TopLeft    ? s.topLeft()
                            : grip == TopRight   ? QPoint(right_bottom.x(), s.y())
                            : grip == BottomLeft ? QPoint(s.x(), right_bottom.y())
                                                 : right_bottom;
        // The spies are attached after load_image(), so they count only what the drag itself
        // emits.
        QSignalSpy changed(&c, &CropCanvas::crop_changed);
        QSignalSpy committed(&c, &CropCanvas::crop_committed);
        drag(&c, from, from + delta);
        QCOMPARE(c.crop_rect(), expected);
        // The move announces the change and the release commits it. The release comes at the
        // position of the move and must not announce a second change.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(committed.count(), 1);
        // The signal carries x, y, width and height as four separate integers, in picture pixels.
        const QList<QVariant> args = committed.takeFirst();
        QCOMPARE(QRect(args[0].toInt(), args[1].toInt(), args[2].toInt(), args[3].toInt()), expected);
    }

    // Canvas and picture have the same size here, so at first the probe positions are screen and
    // picture coordinates at once.
    void canvas_hit_testing_cursors_and_layout()
    {
        save(pattern(1000, 800), pics(u"p.png"_s));
        CropCanvas c;
        c.resize(1000, 800);
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        c.load_image(pics(u"p.png"_s), QRect(100, 100, 400, 200));
        QCOMPARE(c.display_rect(), QRect(0, 0, 1000, 800));

        // Handle::None alone does not tell inside from outside. The cursor does: SizeAll inside
        // the rectangle, where a drag moves it, and the plain arrow outside.
        struct Probe {
            QPoint pos;
            CropCanvas::Handle handle;
            Qt::CursorShape cursor;
        };
        using H = CropCanvas::Handle;
        // Handle squares run from corner - 5 to corner + 4; right and bottom corners are inclusive.
        for (const Probe &p :
             {Probe{{95, 95}, H::TopLeft, Qt::SizeFDiagCursor}, Probe{{104, 104}, H::TopLeft, Qt::SizeFDiagCursor},
              Probe{{105, 105}, H::None, Qt::SizeAllCursor}, Probe{{94, 100}, H::None, Qt::ArrowCursor},
              Probe{{499, 100}, H::TopRight, Qt::SizeBDiagCursor},
              Probe{{100, 299}, H::BottomLeft, Qt::SizeBDiagCursor},
              Probe{{503, 303}, H::BottomRight, Qt::SizeFDiagCursor}, Probe{{504, 304}, H::None, Qt::ArrowCursor},
              Probe{{300, 200}, H::None, Qt::SizeAllCursor}, Probe{{700, 700}, H::None, Qt::ArrowCursor}}) {
            // handle_at() works from the position alone; the move without a held button then
            // checks that hovering sets the matching cursor. The bottom-right corner is at (499,
            // 299), so its square reaches (503, 303), which hits, while (504, 304) misses.
            QCOMPARE(c.handle_at(p.pos), p.handle);
            send_mouse(&c, QEvent::MouseMove, p.pos, Qt::NoButton, Qt::NoButton);
            QCOMPARE(c.cursor().shape(), p.cursor);
        }

        // Pressing outside the rectangle starts nothing: no new rectangle is drawn.
        QSignalSpy committed(&c, &CropCanvas::crop_committed);
        drag(&c, QPoint(700, 700), QPoint(800, 750));
        QCOMPARE(c.crop_rect(), QRect(100, 100, 400, 200));
        QCOMPARE(committed.count(), 0);

        // Overlapping handles of a tiny rectangle: the first in order wins.
        c.load_image(pics(u"p.png"_s), QRect(100, 100, 5, 5));
        // The corners lie at 100 and 104, so (102, 100) is in all four handle squares and TopLeft
        // wins. At y = 106 the top squares, which end at 104, are out; both bottom ones match and
        // BottomLeft comes first.
        QCOMPARE(c.handle_at(QPoint(102, 100)), H::TopLeft);
        QCOMPARE(c.handle_at(QPoint(102, 106)), H::BottomLeft);

        // The picture is centred with the margins halved and rounded down.
        c.resize(1001, 600);
        // The height limits the scale to 600 / 800 = 0.75, so the picture is 750 wide. The 251
        // pixels left over halve to 125.5, which becomes 125.
        QCOMPARE(c.display_rect(), QRect(125, 0, 750, 600));

        // Reset: the whole picture, announced as changed and committed.
        QSignalSpy changed(&c, &CropCanvas::crop_changed);
        c.reset_crop();
        QCOMPARE(c.crop_rect(), QRect(0, 0, 1000, 800));
        QCOMPARE(changed.count(), 1);
        // This spy has been listening since before the drag outside the rectangle. A total of 1
        // therefore also shows that loading the tiny rectangle and resizing the canvas committed
        // nothing.
        QCOMPARE(committed.count(), 1);

        // An undecodable file: no picture, nothing to reset or drag, but it stays the loaded path.
        QFile bad(pics(u"bad.png"_s));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("no picture here");
        bad.close();
        c.load_image(pics(u"bad.png"_s));
        QVERIFY(!c.has_picture());
        QCOMPARE(c.image_path(), pics(u"bad.png"_s));
        c.reset_crop();
        // Still 1 from the reset above: neither the failed load nor the reset without a picture
        // announced a change.
        QCOMPARE(changed.count(), 1);
        // Renders the canvas as painted; without a picture the plain background colour shows.
        const QImage shot = c.grab().toImage();
        QCOMPARE(shot.pixelColor(5, 5), QColor(0x03, 0x05, 0x0a));
    }

    // ---- tab ---------------------------------------------------------------------------------------

    void listing_navigation_and_status()
    {
        // Each picture has its own size, so image_size() tells which one is really loaded. The
        // capital B lies between a and c only if the order ignores case.
        save(pattern(30, 20), pics(u"a.png"_s));
        save(pattern(31, 21), pics(u"B.png"_s));
        save(pattern(32, 22), pics(u"c.jpg"_s));
        // The temporary QFile leaves an empty file behind. It must not be listed, which the count
        // of 3 below checks.
        QFile(pics(u"notes.txt"_s)).open(QIODevice::WriteOnly);
        m_store->set("cropper", "folder_path", u8(pics()), false);
        // The stored name chooses the image to start with, here the second one instead of the
        // first.
        m_store->set("cropper", "current_image_name", "B.png", false);

        auto tab = open_tab();
        QCOMPARE(tab->images().size(), 3);
        QCOMPARE(tab->current_index(), 1);
        QCOMPARE(tab->status_text(), u"B.png (2/3)"_s);
        QCOMPARE(tab->canvas()->image_size(), QSize(31, 21));

        // Finds the button by object name, so the names used here must match those set in the tab.
        // click() runs the connected slots before it returns, and the status can be checked at
        // once.
        auto click = [&](const char *name) { tab->findChild<QPushButton *>(QString::fromLatin1(name))->click(); };
        click("next");
        QCOMPARE(tab->status_text(), u"c.jpg (3/3)"_s);
        click("next"); // no wrap-around: the last image again
        QCOMPARE(tab->status_text(), u"c.jpg (3/3)"_s);
        click("first");
        QCOMPARE(tab->status_text(), u"a.png (1/3)"_s);
        click("previous");
        QCOMPARE(tab->status_text(), u"a.png (1/3)"_s);
        click("last");
        QCOMPARE(tab->status_text(), u"c.jpg (3/3)"_s);
        QCOMPARE_JSON(on_disk("current_image_name"), ordered_json("c.jpg"));
        // The stored index counts from 0, while the status text counts from 1: index 2 is "3/3".
        QCOMPARE_JSON(on_disk("current_image_index"), ordered_json(2));
        QCOMPARE_JSON(on_disk("folder_path"), ordered_json(u8(pics())));

        auto *crop = tab->findChild<QPushButton *>(u"crop"_s);
        QVERIFY(crop->isEnabled());

        // A folder without images (a folder of videos, say): the status says so, the picture of the
        // previous folder goes, and nothing can be cropped, by button, Enter or double-click.
        const QString videos = m_install->path(u"videos"_s);
        test::write_file(videos + u"/\u00c9t\u00e9 clip 1.mp4"_s, "video");
        // Setting the text is enough to list the new folder; no call to load_folder() is needed.
        tab->folder_picker()->setText(videos);
        QCOMPARE(tab->status_text(), u"No images found."_s);
        QVERIFY(!tab->canvas()->has_picture());
        QVERIFY(tab->canvas()->image_path().isEmpty());
        QVERIFY(!crop->isEnabled());
        QCOMPARE(tab->crop_current(), std::nullopt);
        QTest::keyClick(tab.get(), Qt::Key_Return);
        QTest::mouseDClick(tab->canvas(), Qt::LeftButton, {}, tab->canvas()->rect().center());
        // Neither folder may have gained a file: the new one holds just its clip, and the previous
        // one has no crop of the picture shown before.
        QCOMPARE(QDir(videos).entryList(QDir::Files), QStringList{u"\u00c9t\u00e9 clip 1.mp4"_s});
        QCOMPARE(QDir(pics()).entryList({u"*_cropped*"_s}, QDir::Files), QStringList());
        // A folder that does not exist is treated like one without images. Going back to the
        // pictures then has to enable the button again.
        tab->folder_picker()->setText(m_install->path(u"missing"_s));
        QCOMPARE(tab->status_text(), u"No images found."_s);
        QVERIFY(!crop->isEnabled());
        tab->folder_picker()->setText(pics());
        QVERIFY(crop->isEnabled());
    }

    void unreadable_image_is_named_skipped_by_crop_and_passed_by()
    {
        save(pattern(30, 20), pics(u"a.png"_s));
        // Text under a picture's name. It is still listed, since the extension fits, and fails
        // only when it is to be shown.
        test::write_file(pics(u"b.png"_s), "not a picture");
        save(pattern(32, 22), pics(u"c.png"_s));
        m_store->set("cropper", "folder_path", u8(pics()), false);
        m_store->set("cropper", "current_image_name", "b.png", false);

        auto tab = open_tab();
        tab->activateWindow();
        // Keyboard focus takes effect only in an active window, so this wait comes before
        // setFocus() and the key clicks.
        QVERIFY(QTest::qWaitForWindowActive(tab.get()));
        tab->canvas()->setFocus();
        QCOMPARE(tab->images().size(), 3);
        QCOMPARE(tab->status_text(), u"Could not read b.png"_s);
        QVERIFY(!tab->canvas()->has_picture());

        // Crop, by button, key or call, writes nothing and leaves the message standing.
        tab->findChild<QPushButton *>(u"crop"_s)->click();
        QTest::keyClick(tab->canvas(), Qt::Key_Return);
        QVERIFY(!tab->crop_current());
        QCOMPARE(tab->status_text(), u"Could not read b.png"_s);
        QCOMPARE(QDir(pics()).entryList(QDir::Files), (QStringList{u"a.png"_s, u"b.png"_s, u"c.png"_s}));

        // Navigation goes on in both directions.
        QTest::keyClick(tab->canvas(), Qt::Key_Right);
        QCOMPARE(tab->status_text(), u"c.png (3/3)"_s);
        QVERIFY(tab->canvas()->has_picture());
        tab->show_previous();
        // Going back stops at the unreadable image again; it keeps its place in the list and is
        // not jumped over.
        QCOMPARE(tab->status_text(), u"Could not read b.png"_s);
        tab->show_previous();
        QCOMPARE(tab->status_text(), u"a.png (1/3)"_s);
        // Once a readable image is current, cropping works again and returns the path it wrote.
        QCOMPARE(tab->crop_current(), std::optional<QString>(pics(u"a_cropped.png"_s)));
    }

    void shared_rectangle_is_clamped_on_load_but_kept_in_settings()
    {
        save(pattern(600, 400), pics(u"big.png"_s));
        save(pattern(192, 108), pics(u"small.png"_s));
        m_store->set("cropper", "folder_path", u8(pics()), false);
        m_store->set("cropper", "crop_rect", ordered_json::array({10, 10, 400, 300}));

        auto tab = open_tab();
        QCOMPARE(tab->canvas()->crop_rect(), QRect(10, 10, 400, 300));
        tab->show_next();
        // The stored 400 x 300 does not fit into 192 x 108. The size is cut to the whole picture,
        // which leaves only (0, 0) as its position.
        QCOMPARE(tab->canvas()->crop_rect(), QRect(0, 0, 192, 108));
        // Fitting the rectangle to the small picture must not be written back, or the next large
        // picture would lose the user's choice.
        QCOMPARE(rect_of(on_disk("crop_rect")), QRect(10, 10, 400, 300));
        tab->show_previous();
        QCOMPARE(tab->canvas()->crop_rect(), QRect(10, 10, 400, 300));

        // null or an empty rectangle: the whole picture.
        for (const ordered_json &stored : {ordered_json(nullptr), ordered_json::array({0, 0, 0, 0}),
                                           ordered_json::array({1, 2}), ordered_json("x")}) {
            m_store->set("cropper", "crop_rect", stored, false);
            // The first image is already current, and the setting was changed behind the tab's
            // back. show_first() has to read the stored rectangle again all the same. The array of
            // two and the string stand for malformed settings.
            tab->show_first();
            QCOMPARE(tab->canvas()->crop_rect(), QRect(0, 0, 600, 400));
        }
    }

    void drags_store_the_rectangle_in_memory_then_on_disk()
    {
        save(pattern(600, 400), pics(u"a.png"_s));
        m_store->set("cropper", "folder_path", u8(pics()), false);
        // Stored without the `false` used elsewhere, because the check after the mouse move
        // expects this rectangle to be on disk already.
        m_store->set("cropper", "crop_rect", ordered_json::array({100, 100, 200, 100}));
        auto tab = open_tab();
        CropCanvas *c = tab->canvas();
        const QPoint from = c->screen_crop_rect().center();
        // The layout decides how large the picture is shown, so the expected movement is computed
        // from it. At a display width of 500, for example, 50 screen pixels would be int(50.0 *
        // 600 / 500) = 60 picture pixels.
        const QRect display = c->display_rect();
        // One picture pixel and a little more per screen pixel: 50 screen pixels move at least 50.
        const int dx = int(50.0 * 600 / display.width());

        // Sent one by one instead of through drag(), so that memory and disk can be compared while
        // the button is still down.
        send_mouse(c, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        send_mouse(c, QEvent::MouseMove, from + QPoint(50, 0), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(rect_of(m_store->get("cropper", "crop_rect")), QRect(100 + dx, 100, 200, 100));
        // During the drag only the store in memory follows the mouse; the file is written on
        // release, not at each move.
        QCOMPARE(rect_of(on_disk("crop_rect")), QRect(100, 100, 200, 100));
        send_mouse(c, QEvent::MouseButtonRelease, from + QPoint(50, 0), Qt::LeftButton, Qt::NoButton);
        QCOMPARE(rect_of(on_disk("crop_rect")), QRect(100 + dx, 100, 200, 100));

        // "Reset crop" is saved at once.
        tab->findChild<QPushButton *>(u"reset_crop"_s)->click();
        QCOMPARE(rect_of(on_disk("crop_rect")), QRect(0, 0, 600, 400));

        // Toggling "Keep proportions" is saved and reaches the canvas.
        tab->findChild<QCheckBox *>(u"keep_proportions"_s)->setChecked(false);
        QVERIFY(!c->keep_proportions());
        QCOMPARE_JSON(on_disk("keep_proportions"), ordered_json(false));
    }

    void crop_names_and_modes_data()
    {
        QTest::addColumn<QString>("mode");
        // Names of files put into the folder beforehand, to see which of them the crop avoids,
        // replaces or leaves alone.
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        // The numbering starts at 2: the plain name and _2 are taken, so _3 is the first free one.
        QTest::newRow("ask takes the first free number")
            << u"Ask"_s << QStringList{u"beach_cropped.jpg"_s, u"beach_cropped_2.jpg"_s} << u"_cropped"_s
            << u"beach_cropped_3.jpg"_s;
        QTest::newRow("extra copy") << u"Extra copy"_s << QStringList{u"beach_cropped.jpg"_s} << u"_cropped"_s
                                    << u"beach_cropped_2.jpg"_s;
        QTest::newRow("overwrite replaces")
            << u"Overwrite"_s << QStringList{u"beach_cropped.jpg"_s} << u"_cropped"_s << u"beach_cropped.jpg"_s;
        QTest::newRow("empty suffix") << u"Ask"_s << QStringList{} << QString() << u"beach_cropped.jpg"_s;
        // The existing beach_cropped.jpg does not matter here, since the own suffix leads to a
        // different name that is still free.
        QTest::newRow("own suffix") << u"Ask"_s << QStringList{u"beach_cropped.jpg"_s} << u"-square"_s
                                    << u"beach-square.jpg"_s;
    }

    void crop_names_and_modes()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, existing);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);

        save(pattern(120, 90), pics(u"beach.jpg"_s));
        for (const QString &name : existing) {
            QFile f(pics(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("placeholder");
        }
        m_store->set("cropper", "folder_path", u8(pics()), false);
        m_store->set("cropper", "crop_rect", ordered_json::array({10, 20, 50, 40}), false);
        auto tab = open_tab();
        // Mode and suffix are set through the controls, not the store, so the test also covers how
        // the tab takes over and saves them.
        tab->findChild<QComboBox *>(u"overwrite_mode"_s)->setCurrentText(mode);
        tab->findChild<QLineEdit *>(u"suffix"_s)->setText(suffix);
        tab->findChild<QPushButton *>(u"crop"_s)->click();

        QCOMPARE(tab->status_text(), u"Image cropped: "_s + expected);
        // Exactly what the JPEG encoder writes by default (quality 75) for the cut region.
        QByteArray wanted;
        QBuffer buffer(&wanted);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(75);
        // The cut starts from the decoded file and not from pattern(), because JPEG is lossy and
        // the saved picture already differs from it. Both sides use the same encoder, so the bytes
        // can be compared directly.
        QVERIFY(writer.write(read(pics(u"beach.jpg"_s)).copy(10, 20, 50, 40)));
        QFile out(pics(expected));
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), wanted);
        for (const QString &name : existing) {
            // "placeholder" is 11 bytes long. Any other size would mean that a file which was not
            // the target had been overwritten.
            if (name != expected)
                QCOMPARE(QFileInfo(pics(name)).size(), qint64(11));
        }
        QCOMPARE_JSON(on_disk("overwrite_mode"), ordered_json(u8(mode)));
        // An empty field is stored as the default suffix, and shows it after a restart.
        const std::string stored_suffix = suffix.isEmpty() ? std::string("_cropped") : u8(suffix);
        QCOMPARE_JSON(on_disk("suffix"), ordered_json(stored_suffix));
        tab.reset();
        // A fresh store sees only what reached the disk. It is declared before the second tab so
        // that it outlives it.
        SettingsStore restarted;
        CropperTab again(restarted);
        QCOMPARE(again.findChild<QLineEdit *>(u"suffix"_s)->text(), qs(stored_suffix));
    }

    void crop_keeps_alpha_pixel_by_pixel()
    {
        // ARGB32 keeps colour and alpha separate and PNG is lossless, so the crop can be compared
        // exactly, without a tolerance.
        const QImage source = pattern(40, 30, QImage::Format_ARGB32);
        save(source, pics(u"sprite.png"_s));
        m_store->set("cropper", "folder_path", u8(pics()), false);
        m_store->set("cropper", "crop_rect", ordered_json::array({7, 3, 21, 17}), false);
        auto tab = open_tab();
        const std::optional<QString> written = tab->crop_current();
        QCOMPARE(written, std::optional<QString>(pics(u"sprite_cropped.png"_s)));
        // Dereferencing is fine here: the QCOMPARE above leaves the test if nothing was written.
        const QImage back = read(*written);
        QVERIFY(back.hasAlphaChannel());
        // The decoder may choose another pixel format, so the picture is brought to that of the
        // source before comparing.
        QCOMPARE(back.convertToFormat(QImage::Format_ARGB32), source.copy(7, 3, 21, 17));

        // Nothing to crop before any image was shown.
        m_store->set("cropper", "folder_path", "", false);
        CropperTab empty(*m_store);
        QVERIFY(!empty.crop_current());
    }

    void double_click_commits_then_crops()
    {
        save(pattern(200, 100), pics(u"a.png"_s));
        m_store->set("cropper", "folder_path", u8(pics()), false);
        auto tab = open_tab();
        CropCanvas *c = tab->canvas();
        const QPoint p = c->screen_crop_rect().center();
        send_mouse(c, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
        send_mouse(c, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
        // A press and release without any movement still commits the rectangle. None was stored
        // before, so it is the whole picture.
        QCOMPARE(rect_of(on_disk("crop_rect")), QRect(0, 0, 200, 100));
        QVERIFY(!QFile::exists(pics(u"a_cropped.png"_s)));
        // Qt reports a double-click as press, release, double-click, release. The first two were
        // sent above, and these two complete the sequence.
        send_mouse(c, QEvent::MouseButtonDblClick, p, Qt::LeftButton, Qt::LeftButton);
        send_mouse(c, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
        QVERIFY(QFile::exists(pics(u"a_cropped.png"_s)));
        // Outside the rectangle a double-click does nothing.
        c->load_image(pics(u"a.png"_s), QRect(0, 0, 20, 20));
        // 30 pixels past the corner is outside the rectangle and clear of its handle, which
        // reaches only 4 pixels beyond it.
        const QPoint outside = c->screen_crop_rect().bottomRight() + QPoint(30, 30);
        send_mouse(c, QEvent::MouseButtonDblClick, outside, Qt::LeftButton, Qt::LeftButton);
        // a_cropped.png exists by now, so another crop would have gone to the next number.
        QVERIFY(!QFile::exists(pics(u"a_cropped_2.png"_s)));
    }

    void keyboard_anywhere_in_the_tab()
    {
        for (const char *name : {"a.png", "b.png", "c.png"})
            save(pattern(50, 40), pics(QString::fromLatin1(name)));
        m_store->set("cropper", "folder_path", u8(pics()), false);
        auto tab = open_tab();
        tab->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(tab.get()));

        CropCanvas *c = tab->canvas();
        c->setFocus();
        QTest::keyClick(c, Qt::Key_Right);
        QCOMPARE(tab->current_index(), 1);
        QTest::keyClick(c, Qt::Key_End);
        QCOMPARE(tab->current_index(), 2);
        QTest::keyClick(c, Qt::Key_Right);
        QCOMPARE(tab->current_index(), 2);
        QTest::keyClick(c, Qt::Key_Home);
        QCOMPARE(tab->current_index(), 0);
        QTest::keyClick(c, Qt::Key_Return);
        QVERIFY(QFile::exists(pics(u"a_cropped.png"_s)));
        // Enter on the number pad is a different key from Return. The second crop gets its own
        // name, which proves that this key worked too.
        QTest::keyClick(c, Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(QFile::exists(pics(u"a_cropped_2.png"_s)));

        // A text field keeps its own use of the arrows, Home and End.
        QLineEdit *suffix = tab->findChild<QLineEdit *>(u"suffix"_s);
        suffix->setFocus();
        // The cursor starts inside the text, so Right and End both have something to do in the
        // field, and the image index must stay at 0.
        suffix->setCursorPosition(3);
        QTest::keyClick(suffix, Qt::Key_Right);
        QTest::keyClick(suffix, Qt::Key_End);
        QCOMPARE(tab->current_index(), 0);
        QCOMPARE(suffix->cursorPosition(), suffix->text().size());

        // Other controls do not: the file-handling list stays as it is while End moves to the last image.
        QComboBox *mode = tab->findChild<QComboBox *>(u"overwrite_mode"_s);
        mode->setFocus();
        QTest::keyClick(mode, Qt::Key_End);
        // The index is 2 although two crops now lie in the same folder: cropping does not list the
        // folder again, so the tab still has its three images.
        QCOMPARE(tab->current_index(), 2);
        // A combo box would normally use End to select its last entry. The unchanged text shows
        // that the tab got the key first.
        QCOMPARE(mode->currentText(), u"Ask"_s);
        QPushButton *reset = tab->findChild<QPushButton *>(u"reset_crop"_s);
        reset->setFocus();
        // Qt's buttons use the arrow keys to move the focus; here Left has to reach the navigation
        // instead.
        QTest::keyClick(reset, Qt::Key_Left);
        QCOMPARE(tab->current_index(), 1);
    }

    void organizer_hooks()
    {
        save(pattern(20, 20), pics(u"a.png"_s));
        save(pattern(20, 20), pics(u"b.png"_s));
        save(pattern(20, 20), pics(u"c.png"_s));
        QFile(pics(u"clip.webp"_s)).open(QIODevice::WriteOnly);
        auto tab = open_tab();
        // No folder has been set yet, so there is not even a "No images found." message.
        QCOMPARE(tab->status_text(), QString());

        tab->load_organizer_image(pics(u"b.png"_s));
        // Only the path of the image was handed over. The tab takes the folder from it, puts it
        // into the field and selects the image by name.
        QCOMPARE(tab->folder_picker()->text(), pics());
        QCOMPARE(tab->status_text(), u"b.png (2/3)"_s);
        // Another image of the folder already shown becomes current too.
        tab->load_organizer_image(pics(u"c.png"_s));
        QCOMPARE(tab->status_text(), u"c.png (3/3)"_s);
        // A path that is not a file changes nothing.
        tab->load_organizer_image(pics(u"gone.png"_s));
        QCOMPARE(tab->status_text(), u"c.png (3/3)"_s);

        // A file that is not a listed image: its folder is listed from the start.
        QDir().mkpath(m_install->path(u"other"_s));
        save(pattern(20, 20), m_install->path(u"other/x.png"_s));
        QFile(m_install->path(u"other/clip.webp"_s)).open(QIODevice::WriteOnly);
        tab->load_organizer_image(m_install->path(u"other/clip.webp"_s));
        QCOMPARE(tab->status_text(), u"x.png (1/1)"_s);

        // load_folder lists the field's folder again, picking up new files.
        save(pattern(20, 20), m_install->path(u"other/y.png"_s));
        tab->show_last();
        // The new y.png is not noticed by navigation alone, which stays with the list read
        // earlier.
        QCOMPARE(tab->status_text(), u"x.png (1/1)"_s);
        tab->load_folder();
        tab->show_last();
        QCOMPARE(tab->status_text(), u"y.png (2/2)"_s);

        // Any other selection arrives as a folder: it goes into the field and is listed.
        tab->load_organizer_folder(pics());
        QCOMPARE(tab->folder_picker()->text(), pics());
        QCOMPARE(tab->status_text(), u"a.png (1/3)"_s);
    }

    void registered_in_the_tab_registry()
    {
        const TabSpec *spec = find_tab_spec("cropper");
        QVERIFY(spec);
        QVERIFY(spec->widget_class);
        // The Organizer hands it images as they are, anything else as a folder.
        QVERIFY(spec->organizer.image && spec->organizer.folder && !spec->organizer.video);
        // The registry entry creates the page from a store and a parent. With no parent given, the
        // unique_ptr is the sole owner.
        std::unique_ptr<TabPage> page(spec->widget_class(*m_store, nullptr));
        QVERIFY(qobject_cast<CropperTab *>(page.get()));
        QVERIFY(page->folder_picker());
    }
};

} // namespace quorrin

// Supplies main() with the application object that widgets need. The moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(quorrin::CropperTest)
#include "cropper_test.moc"
