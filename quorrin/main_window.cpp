/*
 * Turns a table of tab descriptions into a window with a bar of buttons over a stack of pages.
 * build_tab_bar makes a button and a page for each visible spec and records them in m_tabs, which
 * tab switching, the busy lock and the Organizer hand-over then consult. Pages reach back through
 * main_window_of to switch tabs, lock the controls or pass on a selection, which ORGANIZER_ROUTES
 * maps to a method of the target page. Factory overrides live in one shared map and have to be set
 * before the window is built, as the factories are asked during construction.
 */
#include "quorrin/main_window.h"

#include "quorrin/config.h"
#include "quorrin/errors.h"
#include "quorrin/logging_setup.h"
#include "quorrin/paths.h"
#include "quorrin/splash.h"
#include "quorrin/tabs/cropper.h"
#include "quorrin/tabs/encode_merge.h"
#include "quorrin/text.h"
#include "quorrin/widgets.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <string>

using namespace Qt::StringLiterals;

namespace quorrin {

// Table order is the order of the buttons. A spec with a null factory gets no tab unless an
// override supplies one. The ids are also spelled out in ORGANIZER_ROUTES, in activate_tab and in
// the window's constructor, so a renamed id has to change there too.
const std::array<TabSpec, 11> TAB_SPECS{{
    {"scenarios", "Scenarios", nullptr, "play",
     "Build reusable ComfyUI rendering scenarios with image folders, workflow events, last-frame chains, and "
     "metadata.",
     true},
    {"encode_merge", "Encode Merge", make_page<EncodeMergeTab>, "merge",
     "Merge many video clips into one encoded output with transitions, audio, branding, and optional wiggle "
     "motion."},
    {"duplicate_speed_up", "Duplicate Speed Up", nullptr, "speed",
     "Duplicate a series of videos while speeding each duplicate by the configured percentage."},
    {"interpolate", "Interpolate", nullptr, "speed",
     "Retiming tool for changing video duration, speed percentage, frame rate, and output size."},
    {"trim_clip", "Trim Clip", nullptr, "trim",
     "Trim a video from the current frame, trim up to the current frame, or export the selected frame."},
    {"image_effect", "Image Effect", nullptr, "image_effect",
     "Preview and batch-apply image effects such as saturation, noise, contrast, brightness, and bloom."},
    {"cropper", "Cropper", make_page<CropperTab>, "crop",
     "Crop images from a folder with an interactive crop region and optional output suffix."},
    {"encode_brand", "Encode Brand", nullptr, "brand",
     "Add a selected brand logo and/or watermark to a video, with optional side-by-side 3D handling."},
    {"openpose_3d", "3D OpenPose Kit", nullptr, "image_effect",
     "Pose a 3D OpenPose mannequin, save reusable poses, and generate OpenPose files for ComfyUI."},
    {"organizer", "Organizer", nullptr, "browse",
     "Browse source folders, preview images and videos, and send selected media to an editing tool."},
    {"settings", "Settings", nullptr, "settings",
     "Manage shared Quorrin settings and import brand logo/watermark PNG overlays."},
}};

namespace {

// Quiet time after the last resize before the size is saved.
constexpr int RESIZE_SAVE_DELAY_MS = 250;
constexpr int SPLASH_DURATION_MS = 2000;
constexpr int MIN_WIDTH = 1280;
constexpr int MIN_HEIGHT = 900;
// With the layout's margins of 7 px above and 4 px below, 45 px leaves 34 px for the 32 px
// buttons; change these heights together.
constexpr int TAB_BAR_HEIGHT = 45;
constexpr int TAB_BUTTON_HEIGHT = 32;

// A button of the tab bar. The theme's min-height and padding for tab buttons add up to more than
// the bar has room for, and the style sheet raises the minimum height whenever it polishes the
// button: the fixed height is put back after every polish so the buttons stay inside the bar.
//
// All buttons share the bar's width equally, which at the minimum window width is too little for
// most labels beside an icon. Rather than cutting labels off mid-letter with the icons pushed over
// the left edge, the bar then drops the icons of all its buttons (so they stay alike) and elides any
// label that still does not fit. Only the painting changes; text() and icon() stay as set.
class TabButton : public QPushButton {
public:
    using QPushButton::QPushButton;

    void restore_height() { setFixedHeight(TAB_BUTTON_HEIGHT); }

    // Whether the full label fits beside the icon.
    bool fits_with_icon() const
    {
        QStyleOptionButton option;
        initStyleOption(&option);
        return fontMetrics().horizontalAdvance(option.text) <= label_room(option);
    }

protected:
    bool event(QEvent *event) override
    {
        const bool handled = QPushButton::event(event);
        if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
            restore_height();
        return handled;
    }

    void paintEvent(QPaintEvent *) override
    {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        // The copy in option is changed, not the button, so the next paint decides afresh from the
        // real icon and text, for example after the window has grown.
        if (!option.icon.isNull() && !all_fit_with_icons()) {
            option.icon = QIcon();
            option.text = option.text.trimmed(); // the blanks only separate text from the icon
        }
        // If the icon was dropped, label_room no longer subtracts it and the freed width goes to
        // the label. The room can be negative in a very narrow button, hence the lower bound of 0.
        option.text = fontMetrics().elidedText(option.text, Qt::ElideRight, std::max(label_room(option), 0));
        painter.drawControl(QStyle::CE_PushButton, option);
    }

private:
    int label_room(const QStyleOptionButton &option) const
    {
        // The contents width depends on the style. If it is 120 px, a 25 px icon leaves 120 - 25 -
        // 4 = 91 px for the text.
        int room = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
        if (!option.icon.isNull())
            room -= option.iconSize.width() + 4; // the style's gap between icon and text
        return room;
    }

    // A button checks itself and its siblings whenever it paints with an icon, which is how they
    // agree without shared state. This needs a parent widget and the object name that
    // build_tab_bar sets.
    bool all_fit_with_icons() const
    {
        const QList<QPushButton *> buttons =
            parentWidget()->findChildren<QPushButton *>(u"TopTabButton"_s, Qt::FindDirectChildrenOnly);
        return std::all_of(buttons.begin(), buttons.end(), [](const QPushButton *button) {
            // TabButton has no Q_OBJECT, so findChildren and qobject_cast cannot tell it from a
            // plain QPushButton; dynamic_cast can.
            const auto *tab = dynamic_cast<const TabButton *>(button);
            return !tab || tab->fits_with_icon();
        });
    }
};

std::map<std::string, TabFactory, std::less<>> &factory_overrides()
{
    static std::map<std::string, TabFactory, std::less<>> overrides;
    return overrides;
}

TabFactory tab_factory(const TabSpec &spec)
{
    const auto &overrides = factory_overrides();
    // A registered override wins even when it is null, which hides a tab that has a page of its
    // own.
    if (auto it = overrides.find(spec.tab_id); it != overrides.end())
        return it->second;
    return spec.widget_class;
}

// Which selections each tool takes from the Organizer, and how.
enum class KindRule { Any, Image, NotImage, Video };
// Names the TabPage method that receives the selection. The two FolderField values write the
// folder into the page's path field first and then call a method that takes no path.
enum class Delivery { Folder, Image, Video, FolderFieldThenLoadFolder, FolderFieldThenFolderChanged };

// action is the id of the target tab. A tool may have several rows, but their kind rules should
// not overlap: find_route takes the first match, so a later row would be out of reach for the
// shared kinds.
struct OrganizerRoute {
    std::string_view action;
    KindRule kind;
    Delivery delivery;
};

constexpr std::array<OrganizerRoute, 10> ORGANIZER_ROUTES{{
    {"encode_merge", KindRule::Any, Delivery::Folder},
    {"duplicate_speed_up", KindRule::Any, Delivery::Folder},
    {"cropper", KindRule::Image, Delivery::Image},
    {"cropper", KindRule::NotImage, Delivery::FolderFieldThenLoadFolder},
    {"image_effect", KindRule::Image, Delivery::Image},
    {"image_effect", KindRule::NotImage, Delivery::FolderFieldThenFolderChanged},
    {"trim_clip", KindRule::Video, Delivery::Video},
    {"encode_brand", KindRule::Video, Delivery::Video},
    {"interpolate", KindRule::Video, Delivery::Video},
    {"scenarios", KindRule::Image, Delivery::Image},
}};

bool kind_matches(KindRule rule, const QString &kind)
{
    switch (rule) {
    case KindRule::Any:
        return true;
    case KindRule::Image:
        return kind == u"image"_s;
    case KindRule::NotImage:
        return kind != u"image"_s;
    case KindRule::Video:
        return kind == u"video"_s;
    }
    return false;
}

// Returns null when the tool does not take this kind: "trim_clip" with "image" has no row, whereas
// "cropper" with "video" lands on its NotImage row.
const OrganizerRoute *find_route(const QString &action, const QString &kind)
{
    const std::string id = u8(action);
    for (const OrganizerRoute &route : ORGANIZER_ROUTES) {
        if (route.action == id && kind_matches(route.kind, kind))
            return &route;
    }
    return nullptr;
}

// The kinds of control the busy lock disables; everything else (spin boxes as a whole, multi-line
// text, lists, tables) stays usable so that a running job's output can still be read and scrolled.
bool lockable(const QWidget *widget)
{
    // The casts accept subclasses, so check boxes count as buttons. Scroll bars derive from
    // QAbstractSlider, not QSlider, and stay free. The line edit inside a spin box is a QLineEdit
    // in its own right and does match.
    return qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLineEdit *>(widget) ||
           qobject_cast<const QComboBox *>(widget) || qobject_cast<const QSlider *>(widget);
}

void repolish(TabButton *button)
{
    // Changing a dynamic property does not restyle a widget by itself; taking the style off and
    // putting it on again makes the style sheet look at the property anew.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->restore_height();
    button->update();
}

} // namespace

// ---- TabPage ---------------------------------------------------------------------------------------

TabPage::TabPage(SettingsStore &store, QWidget *parent) : QWidget(parent), m_store(store) {}

// The default reactions do nothing, so a page implements just those it supports.
void TabPage::load_organizer_folder(const QString &) {}
void TabPage::load_organizer_image(const QString &) {}
void TabPage::load_organizer_video(const QString &) {}
// Found by object name: a page has to name its PathPicker "folder", or the result is null and
// send_organizer_selection writes the path to no field.
PathPicker *TabPage::folder_picker() const { return findChild<PathPicker *>(u"folder"_s); }
void TabPage::load_folder() {}
void TabPage::on_folder_changed() {}

MainWindow *TabPage::main_window() const { return main_window_of(this); }

void TabPage::set_app_busy(bool busy, QAbstractButton *stop_button)
{
    // A page that does not sit in a MainWindow has nothing to lock, and the call does nothing. The
    // two forwarders below behave alike.
    if (MainWindow *window = main_window())
        window->set_app_busy(busy, stop_button);
}

void TabPage::activate_tab(const QString &tab_id)
{
    if (MainWindow *window = main_window())
        window->activate_tab(tab_id);
}

void TabPage::send_organizer_selection(const QString &action, const QString &path, const QString &kind)
{
    if (MainWindow *window = main_window())
        window->send_organizer_selection(action, path, kind);
}

// ---- registry --------------------------------------------------------------------------------------

const TabSpec *find_tab_spec(std::string_view tab_id)
{
    for (const TabSpec &spec : TAB_SPECS) {
        if (spec.tab_id == tab_id)
            return &spec;
    }
    return nullptr;
}

// The marker file's existence decides, not its content. The window's constructor reads this once,
// so a change takes effect with the next window.
bool development_mode() { return QFileInfo::exists(paths().dev_mode_marker_path); }

std::vector<const TabSpec *> visible_tab_specs(bool dev_mode)
{
    std::vector<const TabSpec *> visible;
    for (const TabSpec &spec : TAB_SPECS) {
        // A factory is required in both modes; dev_mode merely lets specs marked dev_only through.
        if (tab_factory(spec) && (dev_mode || !spec.dev_only))
            visible.push_back(&spec);
    }
    return visible;
}

void override_tab_factory(std::string_view tab_id, TabFactory factory)
{
    factory_overrides()[std::string(tab_id)] = factory;
}

void clear_tab_factory_overrides() { factory_overrides().clear(); }

MainWindow *main_window_of(const QWidget *widget)
{
    // window() stops at the nearest top-level widget, so a control inside a separate dialog gets
    // null here even if a MainWindow is the dialog's parent.
    return widget ? qobject_cast<MainWindow *>(widget->window()) : nullptr;
}

// ---- MainWindow ------------------------------------------------------------------------------------

MainWindow::MainWindow(SettingsStore &store, std::shared_ptr<spdlog::logger> logger, QWidget *parent)
    : QMainWindow(parent), m_store(store), m_logger(logger ? std::move(logger) : get_logger()),
      m_dev_mode(quorrin::development_mode())
{
    setWindowTitle(QString::fromUtf8(APP_NAME) + u" BETA"_s);
    restore_window_size();

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The stack has to exist before build_tab_bar, which creates the pages as its children. The
    // bar still ends up on top because it enters the layout first.
    m_stack = new QStackedWidget(central);
    build_tab_bar(central);
    layout->addWidget(m_stack, 1);

    m_tooltip_bar = new QLabel(u"Tooltip: Hover over a control to see what it does."_s, central);
    m_tooltip_bar->setObjectName(u"TooltipBar"_s);
    m_tooltip_bar->setFixedHeight(34);
    m_tooltip_bar->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(m_tooltip_bar);
    setCentralWidget(central);

    // Widgets created later (rows a page adds at run time) are not watched; pages that want their
    // tooltips echoed create their controls up front.
    const QList<QWidget *> widgets = findChildren<QWidget *>();
    // Runs after the pages and the tooltip bar were made, so the pages' controls are included and
    // eventFilter has a label to write to.
    for (QWidget *widget : widgets)
        widget->installEventFilter(this);

    m_resize_timer = new QTimer(this);
    m_resize_timer->setSingleShot(true);
    m_resize_timer->setInterval(RESIZE_SAVE_DELAY_MS);
    connect(m_resize_timer, &QTimer::timeout, this, &MainWindow::save_window_state_logged);

    // The window always opens on Settings; the stored active_tab is a record, not a start page.
    if (find_tab(u"settings"_s))
        activate_tab(u"settings"_s, false);
    else if (!m_tabs.empty())
        activate_tab(m_tabs.front().id, false);

    start_splash();
}

MainWindow::~MainWindow() = default;

void MainWindow::restore_window_size()
{
    const auto width = m_store.get_int("window", "width", MIN_WIDTH);
    const auto height = m_store.get_int("window", "height", MIN_HEIGHT);
    // Clamping before the cast keeps an absurd stored number within int and Qt's limit.
    // setMinimumSize then enlarges a small result: a stored 800 x 600 opens as 1280 x 900.
    resize(int(std::clamp<long long>(width, 1, QWIDGETSIZE_MAX)), int(std::clamp<long long>(height, 1, QWIDGETSIZE_MAX)));
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    if (m_store.get_bool("window", "maximized", false))
        setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::build_tab_bar(QWidget *central)
{
    auto *bar = new QFrame(central);
    bar->setObjectName(u"TabBar"_s);
    bar->setFixedHeight(TAB_BAR_HEIGHT);
    auto *bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(4, 7, 4, 4);
    bar_layout->setSpacing(UI_SPACING);
    central->layout()->addWidget(bar);

    for (const TabSpec *spec : visible_tab_specs(m_dev_mode)) {
        const QString id = qs(spec->tab_id);
        auto *button = new TabButton(QLatin1StringView(ICON_TEXT_PADDING) + qs(spec->label), bar);
        button->setCursor(Qt::PointingHandCursor);
        button->setObjectName(u"TopTabButton"_s);
        button->setProperty("tabId", id);
        button->restore_height();
        button->setToolTip(qs(spec->tooltip));
        apply_button_icon(button, qs(spec->icon));
        connect(button, &QPushButton::clicked, this, [this, id] { activate_tab(id); });
        bar_layout->addWidget(button, 1);

        TabPage *page = tab_factory(*spec)(m_store, m_stack);
        // A null page ends the construction with an exception, so entries in m_tabs have both a
        // button and a page, and later code uses them without a test.
        if (!page)
            throw Error("The " + std::string(spec->label) + " tab could not be created.");
        page->setProperty("tabId", id);
        m_stack->addWidget(page);
        m_tabs.push_back({spec, id, button, page});
    }
}

void MainWindow::start_splash()
{
    // With a non-empty value no overlay is created, which is why hide_splash and resizeEvent test
    // m_splash first.
    if (!qEnvironmentVariable("QRN_LAUNCHED_BY").isEmpty()) {
        QRN_LOG_INFO(m_logger, "Native launcher splash active; in-app splash overlay disabled.");
        return;
    }
    // A child of the window and not of the central widget, so it covers the tab bar and the
    // tooltip bar too. resizeEvent keeps its size in step.
    m_splash = new SplashOverlay(m_resources.splash_image(), this);
    m_splash->setGeometry(rect());
    m_splash->raise();
    m_splash->show();
    QRN_LOG_INFO(m_logger, "Splash overlay shown for {} ms.", SPLASH_DURATION_MS);
    QTimer::singleShot(SPLASH_DURATION_MS, this, &MainWindow::hide_splash);
}

void MainWindow::hide_splash()
{
    // isHidden() is not the opposite of isVisible(): once show() was called it is false, even
    // while the window itself has not appeared yet.
    if (!m_splash || m_splash->isHidden())
        return;
    m_splash->hide();
    QRN_LOG_INFO(m_logger, "Splash overlay hidden.");
}

const MainWindow::Tab *MainWindow::find_tab(const QString &tab_id) const
{
    for (const Tab &tab : m_tabs) {
        if (tab.id == tab_id)
            return &tab;
    }
    return nullptr;
}

TabPage *MainWindow::get_tab(const QString &tab_id) const
{
    const Tab *tab = find_tab(tab_id);
    return tab ? tab->page : nullptr;
}

QString MainWindow::current_tab_id() const
{
    const QWidget *current = m_stack->currentWidget();
    return current ? current->property("tabId").toString() : QString();
}

QList<QPushButton *> MainWindow::tab_buttons() const
{
    QList<QPushButton *> buttons;
    for (const Tab &tab : m_tabs)
        buttons.append(tab.button);
    return buttons;
}

bool MainWindow::activate_tab(const QString &tab_id, bool save)
{
    const Tab *target = find_tab(tab_id);
    if (!target) {
        QRN_LOG_WARNING(m_logger, "Ignored request to activate unknown or hidden tab: {}", u8(tab_id));
        return false;
    }
    for (const Tab &tab : m_tabs) {
        // find_tab returned a pointer into this same list, so comparing addresses marks exactly
        // one button.
        tab.button->setProperty("activeTab", &tab == target);
        // The style sheet evaluates the activeTab rule when it polishes.
        repolish(static_cast<TabButton *>(tab.button));
    }
    m_stack->setCurrentWidget(target->page);
    if (save) {
        // The constructor passes false for save, so opening the window does not replace the stored
        // tab.
        m_store.set_active_tab(u8(tab_id));
        QRN_LOG_INFO(m_logger, "Activated tab: {}", u8(tab_id));
    }
    if (tab_id == u"scenarios"_s)
        show_timed_message(this, u"Scenarios are still under construction and not functional."_s);
    return true;
}

bool MainWindow::send_organizer_selection(const QString &action, const QString &path, const QString &kind)
{
    TabPage *page = get_tab(action);
    const OrganizerRoute *route = find_route(action, kind);
    if (!page || !route)
        return false;
    // A file is reduced to its folder: "/media/a/clip.mp4" gives "/media/a". A selected folder is
    // passed on as it is.
    const QString folder = kind == u"folder"_s ? path : QFileInfo(path).path();
    switch (route->delivery) {
    case Delivery::Folder:
        page->load_organizer_folder(folder);
        break;
    case Delivery::Image:
        page->load_organizer_image(path);
        break;
    case Delivery::Video:
        page->load_organizer_video(path);
        break;
    case Delivery::FolderFieldThenLoadFolder:
        if (PathPicker *field = page->folder_picker())
            field->setText(folder);
        page->load_folder();
        break;
    case Delivery::FolderFieldThenFolderChanged:
        if (PathPicker *field = page->folder_picker())
            field->setText(folder);
        page->on_folder_changed();
        break;
    }
    // Comes after the delivery, so the page has been handed the selection before it is shown.
    activate_tab(action);
    return true;
}

void MainWindow::set_app_busy(bool busy, QAbstractButton *stop_button)
{
    // Releasing first lets a second lock follow the first: widgets still disabled from before
    // would fail the isEnabled() test below, drop off the list and stay disabled. A QPointer turns
    // null when its widget has been deleted meanwhile.
    for (const QPointer<QWidget> &widget : std::as_const(m_locked)) {
        if (widget)
            widget->setEnabled(true);
    }
    m_locked.clear();
    if (!busy) {
        QRN_LOG_INFO(m_logger, "App busy lock disabled.");
        return;
    }
    for (const Tab &tab : m_tabs) {
        tab.button->setEnabled(false);
        m_locked.append(tab.button);
    }
    if (QWidget *page = m_stack->currentWidget()) {
        // Parents come before their children here, so a disabled compound widget (an editable combo
        // box) hides its inner parts from the list and they follow it back on release.
        const QList<QWidget *> descendants = page->findChildren<QWidget *>();
        for (QWidget *widget : descendants) {
            // A control that the page itself had disabled is not recorded, so the release does not
            // enable it by mistake.
            if (widget == stop_button || !lockable(widget) || !widget->isEnabled())
                continue;
            widget->setEnabled(false);
            m_locked.append(widget);
        }
    }
    // The stop button was passed over above and is switched on here even if it was disabled
    // before. It is not in m_locked, so the release leaves its state to the page.
    if (stop_button)
        stop_button->setEnabled(true);
    QRN_LOG_INFO(m_logger, "App busy lock enabled.");
}

void MainWindow::save_window_state()
{
    const bool maximized = isMaximized();
    const int w = width();
    const int h = height();
    {
        auto guard = m_store.lock();
        m_store.data()["window"] = ordered_json{{"width", w}, {"height", h}, {"maximized", maximized}};
    }
    m_store.save();
    QRN_LOG_DEBUG(m_logger, "Saved window state: {}x{} maximized={}", w, h, maximized ? "True" : "False");
}

void MainWindow::save_window_state_logged()
{
    // The window size is a convenience: an unwritable settings file must not keep the window from
    // closing or fill the crash log on every resize.
    try {
        save_window_state();
    } catch (const Error &e) {
        QRN_LOG_WARNING(m_logger, "Could not save window state: {}", e.what());
    }
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Enter) {
        if (const auto *widget = qobject_cast<const QWidget *>(watched)) {
            // Widgets without a tooltip leave the bar alone, so the last hint stays while the
            // pointer crosses them.
            const QString tooltip = widget->toolTip().trimmed();
            if (!tooltip.isEmpty())
                m_tooltip_bar->setText(u"Tooltip: "_s + tooltip);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Starting a running timer begins its interval again, so dragging the window's edge leads to one
// save, 250 ms after the last resize.
void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (m_splash)
        m_splash->setGeometry(rect());
    // The size a hidden window gets before it is first shown is not a user's resize.
    if (isVisible())
        m_resize_timer->start();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Cancels a save still pending from a resize, as the next line saves at once.
    m_resize_timer->stop();
    save_window_state_logged();
    QRN_LOG_INFO(m_logger, "Quorrin closed.");
    event->accept();
}

} // namespace quorrin
