// The window on a 1366 x 768 laptop screen, with the real Encode Merge and Cropper pages: it fits
// the screen, its tooltip bar stays in view, and every control of both pages can be brought into
// view (a page taller than the window scrolls). With QRN_SCREENSHOT_DIR set it also saves both pages
// as they look on that screen.

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/shell/tab_button.h"
#include "quorrin/gui/shell/tab_registry.h"
#include "quorrin/gui/shell/theme.h"
#include "quorrin/gui/tabs/cropper/cropper.h"
#include "quorrin/gui/tabs/encode_merge.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/temp_install.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using quorrin::test::TempInstall;

namespace quorrin {

class SmallScreenTest : public QObject {
    Q_OBJECT

    std::optional<TempInstall> m_install;
    std::unique_ptr<SettingsStore> m_store;

    // The window with the real Encode Merge and Cropper pages (placeholders for the others), or with
    // every real page.
    std::unique_ptr<MainWindow> open_window(bool every_page = false)
    {
        for (const TabSpec &spec : TAB_SPECS) {
            if (!every_page && spec.tab_id != "encode_merge" && spec.tab_id != "cropper")
                override_tab_factory(spec.tab_id, nullptr);
        }
        auto logger = std::make_shared<spdlog::logger>("test.small", std::make_shared<spdlog::sinks::null_sink_mt>());
        auto window = std::make_unique<MainWindow>(*m_store, std::move(logger));
        window->hide_splash();
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning("window not exposed");
        return window;
    }

    // Whether widget lies wholly inside the visible part of scroll.
    static bool in_view(const QScrollArea *scroll, const QWidget *widget)
    {
        const QRect where(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
        return scroll->viewport()->rect().contains(where);
    }

private Q_SLOTS:
    void init()
    {
        m_install.emplace();
        m_store = std::make_unique<SettingsStore>();
    }

    void cleanup()
    {
        clear_tab_factory_overrides();
        m_store.reset();
        m_install.reset();
    }

    void window_fits_the_screen()
    {
        auto window = open_window();
        const QRect available = window->screen()->availableGeometry();
        if (qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(u"offscreen"_s))
            QCOMPARE(available.size(), QSize(1366, 768));
        QVERIFY(window->minimumWidth() <= available.width() - WINDOW_FRAME_ALLOWANCE.width());
        QVERIFY(window->minimumHeight() <= available.height() - WINDOW_FRAME_ALLOWANCE.height());
        QVERIFY2(window->height() <= available.height() - WINDOW_FRAME_ALLOWANCE.height(),
                 qPrintable(QString::number(window->height())));
        // The screen is smaller than the usual 1280 x 900: the window takes all of its width.
        QCOMPARE(window->width(), available.width() - WINDOW_FRAME_ALLOWANCE.width());
        // The tooltip bar's bottom edge is the window's.
        const QLabel *bar = window->tooltip_bar();
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->mapTo(window.get(), QPoint(0, bar->height())).y(), window->height());
    }

    // Maximised on the small screen, no page is wider than the window: a horizontal scroll bar would
    // hide buttons at the right edge.
    void every_page_fits_the_width()
    {
        // With the application's icons and theme: both make buttons wider.
        test::copy_built_assets();
        apply_theme(*qApp);
        test::write_file(paths().dev_mode_marker_path, QByteArray()); // the development-only pages too
        auto window = open_window(true);
        const QRect available = window->screen()->availableGeometry();
        window->resize(available.width() - WINDOW_FRAME_ALLOWANCE.width(), window->height());
        int pages = 0;
        for (const TabSpec *spec : visible_tab_specs(window->development_mode())) {
            const QString tab_id = qs(spec->tab_id);
            QVERIFY(window->activate_tab(tab_id, false));
            QApplication::processEvents();
            QScrollArea *scroll = window->page_scroll_area(tab_id);
            QVERIFY(scroll);
            QVERIFY2(
                scroll->horizontalScrollBar()->maximum() == 0,
                qPrintable(u"%1 needs %2 px more width"_s.arg(tab_id).arg(scroll->horizontalScrollBar()->maximum())));
            ++pages;
        }
        QVERIFY(pages == int(TAB_SPECS.size()) - 1 || pages == int(TAB_SPECS.size()));
    }

    // With all eleven tabs, the theme and the icons, every tab button shows its whole label.
    void every_tab_label_is_whole()
    {
        test::copy_built_assets();
        apply_theme(*qApp);
        test::write_file(paths().dev_mode_marker_path, QByteArray());
        auto window = open_window(true);
        QApplication::processEvents();
        const QList<QPushButton *> buttons = window->tab_buttons();
        QCOMPARE(buttons.size(), qsizetype(TAB_SPECS.size()));
        for (QPushButton *button : buttons) {
            const auto *tab = dynamic_cast<TabButton *>(button);
            QVERIFY(tab);
            QVERIFY2(button->width() >= button->minimumSizeHint().width(), qPrintable(button->text()));
            QCOMPARE(tab->shown_text(), button->text().trimmed());
        }
    }

    // The bar drops its icons when a label no longer fits beside one and takes them back when there
    // is room again: the labels' fit follows every width the bar gets.
    void tab_icons_follow_the_bar_width()
    {
        apply_theme(*qApp);
        QWidget bar;
        auto *layout = new QHBoxLayout(&bar);
        QPixmap square(25, 25);
        square.fill(Qt::green);
        QList<TabButton *> buttons;
        for (const char *label : {"Duplicate Speed Up", "3D OpenPose Kit", "Image Effect", "Encode Merge"}) {
            auto *button = new TabButton(QLatin1StringView(ICON_TEXT_PADDING) + QLatin1StringView(label), &bar);
            button->setObjectName(u"TopTabButton"_s);
            button->setIcon(QIcon(square));
            button->setIconSize(QSize(25, 25));
            layout->addWidget(button);
            buttons.append(button);
        }
        const auto icons_shown = [&](int width) {
            bar.resize(width, 60);
            bar.show();
            QApplication::processEvents();
            const bool all = std::all_of(buttons.begin(), buttons.end(), [](const TabButton *b) {
                return b->shown_text().startsWith(QLatin1StringView(ICON_TEXT_PADDING));
            });
            const bool none = std::none_of(buttons.begin(), buttons.end(), [](const TabButton *b) {
                return b->shown_text().startsWith(QLatin1StringView(ICON_TEXT_PADDING));
            });
            return all ? 1 : none ? 0 : -1; // the bar keeps its buttons alike
        };
        QCOMPARE(icons_shown(1400), 1);
        const int narrow = layout->minimumSize().width() + 10;
        QCOMPARE(icons_shown(narrow), 0);
        QCOMPARE(icons_shown(1400), 1);
        // A longer label is measured again, not answered from its old fit.
        bar.resize(1400, 60);
        QApplication::processEvents();
        buttons.front()->setText(QLatin1StringView(ICON_TEXT_PADDING) + QString(60, u'W'));
        QCOMPARE(buttons.front()->fits_with_icon(), false);
    }

    // The pages whose work is one screen: all of each, its primary action, status line and progress
    // bar included, is in view without scrolling in the window as it opens on the small screen.
    void whole_page_in_view_data()
    {
        QTest::addColumn<QString>("tab_id");
        for (const char *id : {"organizer", "image_effect", "cropper", "openpose_3d", "settings"})
            QTest::newRow(id) << QString::fromLatin1(id);
    }

    void whole_page_in_view()
    {
        QFETCH(QString, tab_id);
        test::copy_built_assets();
        apply_theme(*qApp);
        test::write_file(paths().dev_mode_marker_path, QByteArray());
        // Media in every tool that takes some, named as a user's might be.
        const QString pics = m_install->path(u"Photos été"_s);
        QDir().mkpath(pics);
        QImage picture(1600, 1000, QImage::Format_RGB32);
        picture.fill(qRgb(40, 90, 160));
        for (int i = 1; i <= 7; ++i)
            QVERIFY(picture.save(pics + u"/Été %1.png"_s.arg(i)));
        m_store->set("cropper", "folder_path", u8(pics), false);
        m_store->set("image_effect", "folder_path", u8(pics), false);
        m_store->set("organizer", "last_folder", u8(pics), false);

        auto window = open_window(true);
        QVERIFY(window->activate_tab(tab_id, false));
        QApplication::processEvents();
        QScrollArea *scroll = window->page_scroll_area(tab_id);
        QTRY_COMPARE(scroll->verticalScrollBar()->maximum(), 0);
        QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);
        // The page is not squeezed below what its layout asks for (which would overlap controls).
        TabPage *page = window->get_tab(tab_id);
        QVERIFY2(page->height() >= page->minimumSizeHint().height(),
                 qPrintable(u"%1 < %2"_s.arg(page->height()).arg(page->minimumSizeHint().height())));
        int shown = 0;
        for (QWidget *widget : page->findChildren<QWidget *>()) {
            const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QProgressBar *>(widget) ||
                                 qobject_cast<QLineEdit *>(widget) || qobject_cast<QComboBox *>(widget);
            if (!control || !widget->isVisibleTo(page) || qobject_cast<QLineEdit *>(widget->parentWidget()))
                continue;
            // Inside a pane that scrolls on its own is fine (a secondary panel); anything else must be
            // wholly inside the page.
            bool in_own_pane = false;
            for (QWidget *up = widget->parentWidget(); up && up != page; up = up->parentWidget())
                in_own_pane = in_own_pane || qobject_cast<QAbstractScrollArea *>(up);
            if (in_own_pane)
                continue;
            ++shown;
            QVERIFY2(in_view(scroll, widget), qPrintable(tab_id + u": "_s + widget->objectName() + u" "_s +
                                                         QLatin1StringView(widget->metaObject()->className())));
        }
        QVERIFY(shown >= 3);

        if (tab_id == u"organizer"_s) {
            // All eight send buttons, and the grid's three columns whole inside the files pane.
            QCOMPARE(page->findChildren<QPushButton *>(QRegularExpression(u"^send_"_s)).size(), 8);
            auto *files = page->findChild<QScrollArea *>(u"files"_s);
            QTRY_COMPARE(files->widget()->findChildren<QFrame *>(u"Panel"_s, Qt::FindDirectChildrenOnly).size(), 7);
            QApplication::processEvents();
            QCOMPARE(files->horizontalScrollBar()->maximum(), 0);
            for (const QFrame *cell : files->widget()->findChildren<QFrame *>(u"Panel"_s, Qt::FindDirectChildrenOnly))
                QVERIFY2(cell->mapTo(files->viewport(), QPoint(cell->width(), 0)).x() <= files->viewport()->width(),
                         qPrintable(cell->findChild<QLabel *>(u"name"_s)->text()));
        }
    }

    void every_control_can_be_reached_data()
    {
        QTest::addColumn<QString>("tab_id");
        QTest::newRow("encode_merge") << u"encode_merge"_s;
        QTest::newRow("cropper") << u"cropper"_s;
    }

    void every_control_can_be_reached()
    {
        QFETCH(QString, tab_id);
        auto window = open_window();
        QVERIFY(window->activate_tab(tab_id, false));
        QScrollArea *scroll = window->page_scroll_area(tab_id);
        QApplication::processEvents();
        int controls = 0;
        for (QWidget *widget : window->get_tab(tab_id)->findChildren<QWidget *>()) {
            const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLineEdit *>(widget) ||
                                 qobject_cast<QComboBox *>(widget) || qobject_cast<LogPanel *>(widget) ||
                                 qobject_cast<CropCanvas *>(widget);
            if (!control || !widget->isVisibleTo(scroll) || qobject_cast<QLineEdit *>(widget->parentWidget()))
                continue;
            ++controls;
            scroll->ensureWidgetVisible(widget, 0, 0);
            QApplication::processEvents();
            QVERIFY2(in_view(scroll, widget), qPrintable(tab_id + u": "_s + widget->objectName()));
        }
        QVERIFY(controls > 8);
    }

    // Not a check but a look: with QRN_SCREENSHOT_DIR set, saves both pages at 1366 x 768.
    void screenshot()
    {
        const QString out = qEnvironmentVariable("QRN_SCREENSHOT_DIR");
        if (out.isEmpty())
            QSKIP("QRN_SCREENSHOT_DIR not set");
        test::copy_built_assets();
        apply_theme(*qApp);
        const QString pics = m_install->path(u"pics"_s);
        QDir().mkpath(pics);
        QImage picture(1600, 1000, QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qRgb(20 + x * 200 / 1600, 40 + y * 150 / 1000, 120));
        QVERIFY(picture.save(pics + u"/harbour.png"_s));
        m_store->set("cropper", "folder_path", u8(pics), false);
        m_store->set("cropper", "crop_rect", ordered_json::array({200, 150, 1200, 700}), false);
        m_store->set("encode_merge", "source_folder", "D:/Renders/harbour", false);
        m_store->set("encode_merge", "title", "Harbour Lights", false);

        auto window = open_window();
        QDir().mkpath(out);
        window->activate_tab(u"encode_merge"_s, false);
        QTest::qWait(100);
        QVERIFY(window->grab().save(out + u"/small_screen_encode_merge.png"_s));
        window->activate_tab(u"cropper"_s, false);
        QTest::qWait(100);
        QVERIFY(window->grab().save(out + u"/small_screen_cropper_top.png"_s));
        QScrollBar *bar = window->page_scroll_area(u"cropper"_s)->verticalScrollBar();
        bar->setValue(bar->maximum());
        QTest::qWait(100);
        QVERIFY(window->grab().save(out + u"/small_screen_cropper_bottom.png"_s));
        // Under an X server the window stays up a moment for a screen capture.
        const int hold = qEnvironmentVariableIntValue("QRN_SCREENSHOT_HOLD_MS");
        if (hold > 0) {
            window->activate_tab(qEnvironmentVariable("QRN_SCREENSHOT_TAB", u"encode_merge"_s), false);
            QTest::qWait(hold);
        }
    }
};

} // namespace quorrin

QRN_TEST_MAIN_ON_SCREEN(quorrin::SmallScreenTest, 1366, 768)
#include "small_screen_test.moc"
