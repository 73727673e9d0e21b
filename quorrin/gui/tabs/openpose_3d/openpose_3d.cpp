/*
 * Drives an embedded pose editor page: scripts go out to it, and its answers become saved scene
 * files, generated images or status messages. The constructor builds the controls and restores
 * their stored values before it connects any signal; the view itself is made by ensure_view, at
 * the first show or the first script call. From then on run_script carries requests to the page,
 * directly for a bridge editor and through call_stock_editor and poll_stock_editor for a stock
 * one, and a continuation handles the result. m_bridge_editor picks between the two routes,
 * m_view_state decides whether a view may still be made, and m_selected holds the pose that Load
 * and Delete act on. Answers come back later, so names and presets are read at the click and
 * travel inside the callbacks.
 */
#include "quorrin/gui/tabs/openpose_3d/openpose_3d.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/logging_setup.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/settings_keys.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/openpose/openpose_kit.h"
#include "quorrin/gui/tabs/openpose_3d/pose_editor_view.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QOpenGLContext>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <utility>

using namespace Qt::StringLiterals;

#if QT_CONFIG(opengl)
// The macros put the declaration into Qt's namespace when Qt is configured with one; without them
// the symbol would not match the exported one in such a build.
QT_BEGIN_NAMESPACE
// Exported by QtGui (and declared the same way by the web engine's own start-up code), but only in a
// private header: the setter behind QOpenGLContext::globalShareContext().
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
QT_END_NAMESPACE
#endif

namespace quorrin {

namespace {

namespace key = keys::openpose_3d;

// Small enough that the row of controls and the whole editor fit a 1366 x 768 screen; the view
// takes all spare height above that.
constexpr int VIEW_MINIMUM_HEIGHT = 420;
const QString VIEW_STYLE = u"background-color: #03050a;"_s;

// Shared by set_module_path, which writes it, and load_view_factory, which reads it. An empty
// string selects the default path beside the executable.
QString &module_path_override()
{
    static QString path;
    return path;
}

// The web view's compositor shares OpenGL resources with the window through Qt's global share
// context, which must exist before the web engine library is loaded (the engine then finds it and
// uses it). Asking for it with Qt::AA_ShareOpenGLContexts before the application object is built
// loads and initialises the OpenGL driver at every start (some 50 ms under X11 with Mesa), for a tab
// most starts never open; so it is made here, as QtGui would make it, the first time the view's
// module is loaded. No other part of the window uses OpenGL, so no earlier context misses the
// sharing. The attribute itself is not set: set now, it only earns Qt's warning that it comes late.
void ensure_global_share_context()
{
#if QT_CONFIG(opengl)
    // A context that is already there is kept, whether Qt made it for the application attribute or
    // an earlier call made it here; this also keeps the post routine from being registered twice.
    if (QOpenGLContext::globalShareContext())
        return;
    // Static because qAddPostRoutine takes a plain function pointer: the clean-up lambda can
    // capture nothing and reaches the context through this variable.
    static QOpenGLContext *context = nullptr;
    context = new QOpenGLContext;
    // The format has to be set before create(), which is where it takes effect.
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    qt_gl_set_global_share_context(context);
    // Gone with the application object, while the platform it was made on still exists.
    qAddPostRoutine([] {
        // The global pointer is cleared before the context is deleted, so that nothing can fetch a
        // dangling one in between.
        qt_gl_set_global_share_context(nullptr);
        delete std::exchange(context, nullptr);
    });
#endif
}

// The module's factory, loaded at most once per path and never unloaded (views made by it may live
// until the end). Null when the module or the web engine it links is missing.
PoseEditorFactory load_view_factory(QString *why)
{
    // One load attempt and its outcome: either a factory with an empty error, or a null factory
    // with the library's error text.
    struct Loaded {
        PoseEditorFactory factory = nullptr;
        QString error;
    };
    // Failures are remembered as well as successes, so a module that could not be loaded is not
    // tried again under the same path; a different override path gets its own entry and its own
    // attempt.
    static std::map<QString, Loaded> loaded;
    const QString path = module_path_override().isEmpty()
                             ? QCoreApplication::applicationDirPath() + u"/quorrin_openpose_3d"_s
                             : module_path_override();
    auto it = loaded.find(path);
    if (it == loaded.end()) {
        Loaded entry;
        // Has to come before load(), because loading the module also brings in the web engine
        // library it links, which looks for the share context.
        ensure_global_share_context();
        auto *library = new QLibrary(path); // kept for the process's lifetime
        if (library->load())
            entry.factory = reinterpret_cast<PoseEditorFactory>(library->resolve(POSE_EDITOR_FACTORY_SYMBOL));
        // Covers both ways to end up without a factory: the library did not load, or it loaded but
        // does not export the symbol. QLibrary's error string describes whichever step failed
        // last.
        if (!entry.factory)
            entry.error = library->errorString();
        it = loaded.emplace(path, entry).first;
    }
    // After a success this writes an empty string, so the caller's text does not keep an older
    // reason.
    if (why)
        *why = it->second.error;
    return it->second.factory;
}

// The stock editor's payload as scene text: a text payload is taken as it is (the page sent JSON
// text), anything else is written as JSON. Empty for a missing or empty payload.
QString scene_text_of(const std::optional<ordered_json> &payload)
{
    // Two kinds of nothing arrive here: no value after a time-out or an undecodable answer, and
    // JSON null from an answer that had no payload.
    if (!payload || payload->is_null())
        return {};
    // Text made of white space alone trims to an empty string and so counts as no scene.
    if (payload->is_string())
        return qs(payload->get_ref<const std::string &>()).trimmed();
    // True for {} and []; a number or a boolean is not empty in this sense and is written out as
    // JSON.
    if (payload->empty())
        return {};
    return openpose::compact_json(*payload);
}

} // namespace

// Takes effect at the next load_view_factory call; a tab that already has its view, or shows the
// notice, does not look again.
void OpenPose3DTab::set_module_path(const QString &path)
{
    module_path_override() = path;
}

// The order matters: build() creates the widgets that the later steps use, and the signals are
// connected last, so that filling the controls does not run save_state while the stored values are
// still being restored.
OpenPose3DTab::OpenPose3DTab(SettingsStore &store, QWidget *parent)
    : TabPage(store, parent), m_logger(get_logger("openpose_3d")), m_poll_interval_ms(openpose::BRIDGE_POLL_INTERVAL_MS)
{
    build();
    refresh_saved_poses(store.get_string(key::SELECTED_SAVED_POSE));
    // Read back from the box instead of from the settings: if the stored pose's file is gone, the
    // box falls back to its blank entry and the selection becomes empty too.
    m_selected = m_saved_poses->currentText();
    update_buttons();
    // Typing can change whether the name is usable for saving, so the buttons are checked again
    // with every change, and the text is stored at once.
    connect(m_pose_name, &QLineEdit::textChanged, this, [this] {
        update_buttons();
        save_state();
    });
    connect(m_preset, &QComboBox::currentTextChanged, this, &OpenPose3DTab::save_state);
    connect(m_saved_poses, &QComboBox::currentIndexChanged, this, &OpenPose3DTab::on_saved_pose_selected);
    connect(m_save, &QPushButton::clicked, this, &OpenPose3DTab::on_save_pose);
    connect(m_load, &QPushButton::clicked, this, &OpenPose3DTab::on_load);
    connect(m_delete, &QPushButton::clicked, this, &OpenPose3DTab::on_delete);
    connect(m_generate, &QPushButton::clicked, this, &OpenPose3DTab::on_generate);
}

void OpenPose3DTab::build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    auto *row = new QHBoxLayout();
    row->setSpacing(UI_SPACING);
    const auto add_label = [&](const QString &text) { row->addWidget(new QLabel(text, this)); };
    // The three fields share the spare width; their minimums keep the row inside a 1366 px screen.
    const auto compact = [](QComboBox *combo) {
        // Sizes the box for a fixed number of characters instead of its longest entry, so a long
        // pose name cannot widen the row.
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(8);
    };

    add_label(u"Pose name"_s);
    m_pose_name = new QLineEdit(this);
    m_pose_name->setObjectName(u"pose_name"_s);
    m_pose_name->setPlaceholderText(u"Pose name"_s);
    m_pose_name->setToolTip(u"Name used for saving the reusable pose and generated OpenPose files."_s);
    m_pose_name->setText(store().get_string(key::POSE_NAME));
    m_pose_name->setMinimumWidth(90);
    row->addWidget(m_pose_name, 2);
    m_save = make_button(u"Save Pose"_s, u"export"_s, this);
    m_save->setObjectName(u"save_pose"_s);
    m_save->setToolTip(u"Save the current viewer pose into Quorrin's saved poses folder."_s);
    row->addWidget(m_save);

    add_label(u"Saved poses"_s);
    m_saved_poses = new QComboBox(this);
    m_saved_poses->setObjectName(u"saved_poses"_s);
    m_saved_poses->setToolTip(u"Choose a saved pose. Click Load to apply it to the 3D OpenPose viewer."_s);
    compact(m_saved_poses);
    row->addWidget(m_saved_poses, 2);
    m_load = make_button(u"Load"_s, u"load"_s, this);
    m_load->setObjectName(u"load"_s);
    m_load->setToolTip(u"Load the selected saved pose into the 3D OpenPose viewer."_s);
    row->addWidget(m_load);
    m_delete = make_button(u"Delete"_s, u"delete"_s, this);
    m_delete->setObjectName(u"delete"_s);
    m_delete->setToolTip(u"Delete the currently selected saved pose from the app resources folder."_s);
    row->addWidget(m_delete);

    add_label(u"Output"_s);
    m_preset = new QComboBox(this);
    m_preset->setObjectName(u"output_preset"_s);
    m_preset->setToolTip(u"Choose which OpenPose, JSON, scene, map, mask, hand, face, and feet files to export."_s);
    compact(m_preset);
    const QStringList presets = openpose::output_presets();
    m_preset->addItems(presets);
    // A stored preset that is no longer offered gives -1 from indexOf, which max turns into 0, the
    // first preset. One found at position 3 stays 3.
    m_preset->setCurrentIndex(std::max(0, int(presets.indexOf(store().get_string(key::OUTPUT_PRESET)))));
    row->addWidget(m_preset, 2);
    m_generate = make_button(u"Generate"_s, u"play"_s, this);
    m_generate->setObjectName(u"generate"_s);
    m_generate->setToolTip(u"Generate the selected OpenPose files in the resolved output folder."_s);
    row->addWidget(m_generate);
    layout->addLayout(row);

    m_status = new QLabel(this);
    m_status->setObjectName(u"status"_s);
    m_status->setWordWrap(true);
    m_status->setToolTip(u"What the last action did, and where its files went."_s);
    layout->addWidget(m_status);

    // The view's place: an empty dark area until the first show creates the view (or the notice).
    auto *view_area = new QWidget(this);
    view_area->setObjectName(u"editor_area"_s);
    view_area->setMinimumHeight(VIEW_MINIMUM_HEIGHT);
    m_view_stack = new QStackedLayout(view_area);
    m_placeholder = new QWidget(view_area);
    m_placeholder->setAttribute(Qt::WA_StyledBackground, true);
    m_placeholder->setStyleSheet(VIEW_STYLE);
    m_placeholder->setToolTip(u"Embedded 3D OpenPose editor. Drag joints to pose the mannequin."_s);
    // The placeholder stays in the stack after the view or the notice covers it: ensure_view and
    // show_notice use its parent as the parent for what they add.
    m_view_stack->addWidget(m_placeholder);
    layout->addWidget(view_area, 1);
}

// Null before the view is created, when it could not be made, and after it has failed.
QWidget *OpenPose3DTab::view_widget() const
{
    return m_view ? m_view->widget() : nullptr;
}

// Sends one message to the logger, the status label and the logged signal. File lines, marked by
// two leading spaces, skip the label; report_generated relies on that to extend its headline
// afterwards.
void OpenPose3DTab::log(const QString &line)
{
    m_logger->info(line);
    // The indented lines list a generation's files, which its headline in the status already names.
    if (!line.startsWith(u"  "_s))
        m_status->setText(line);
    Q_EMIT logged(line);
}

// Several shows can happen before the queued call runs; the state check at the top of ensure_view
// turns the extra calls into no-ops. The timer is tied to the tab, so a tab destroyed first is not
// called.
void OpenPose3DTab::showEvent(QShowEvent *event)
{
    TabPage::showEvent(event);
    // Created after the show has been painted, so switching to the tab is not held up by the module.
    if (m_view_state == ViewState::NotCreated)
        QTimer::singleShot(0, this, &OpenPose3DTab::ensure_view);
}

// Moves the state out of NotCreated exactly once, to Available or Unavailable; later calls return
// at once. That lets run_script and call_stock_editor call it freely, and they then test m_view to
// learn whether there is anything to talk to.
void OpenPose3DTab::ensure_view()
{
    if (m_view_state != ViewState::NotCreated)
        return;
    QString why;
    const PoseEditorFactory factory = load_view_factory(&why);
    // The parent is the area that holds the stack, so the view lands beside the placeholder and is
    // owned by the tab's widget tree.
    m_view = factory ? factory(m_placeholder->parentWidget()) : nullptr;
    if (!m_view) {
        m_logger->debug("3D OpenPose view module not loaded: {}", why);
        show_notice(u"Qt WebEngine is not available.\nInstall WebEngine support to use the embedded 3D OpenPose "
                    u"viewer."_s);
        return;
    }
    // Set before anything is logged, since log() emits a signal and a receiver that calls back
    // into ensure_view must find the work already claimed.
    m_view_state = ViewState::Available;
    if (!m_view->startup_note.isEmpty())
        log(m_view->startup_note);
    QWidget *view = m_view->widget();
    view->setObjectName(u"editor_view"_s);
    view->setMinimumHeight(VIEW_MINIMUM_HEIGHT);
    view->setToolTip(u"Embedded 3D OpenPose editor. Drag joints to pose the mannequin."_s);
    m_view_stack->addWidget(view);
    m_view_stack->setCurrentWidget(view);
    // The view calls back only while it exists, and it is this tab's child.
    m_view->load_finished = [this](bool ok) { on_page_loaded(ok); };
    m_view->download_target = [this](const QString &suggested) { return download_target(suggested); };
    m_view->failed = [this](const QString &reason) { on_view_failed(reason); };
    update_buttons();

    const QString entry = ResourceLocator().openpose_3d_entrypoint();
    // Without the page file the view stays in place but empty: the state remains Available, no
    // load is started from here, and therefore no page_ready follows.
    if (!QFileInfo::exists(entry)) {
        log(u"Missing OpenPose editor asset: %1"_s.arg(QDir::toNativeSeparators(entry)));
        return;
    }
    // Comes last, so that the callbacks are in place before the load can finish or fail.
    m_view->load_file(entry);
}

// Used both when no view could be made and when a running one failed. Setting Unavailable stops
// ensure_view from trying again, and update_buttons then disables Save Pose and Generate.
void OpenPose3DTab::show_notice(const QString &text)
{
    m_view_state = ViewState::Unavailable;
    m_notice = new QLabel(text, m_placeholder->parentWidget());
    m_notice->setObjectName(u"webengine_notice"_s);
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setWordWrap(true);
    m_notice->setMinimumHeight(VIEW_MINIMUM_HEIGHT);
    m_notice->setToolTip(u"The embedded OpenPose editor appears here when Qt WebEngine is available."_s);
    m_view_stack->addWidget(m_notice);
    m_view_stack->setCurrentWidget(m_notice);
    update_buttons();
}

void OpenPose3DTab::on_view_failed(const QString &reason)
{
    const QString line = u"The 3D OpenPose editor stopped: %1."_s.arg(reason);
    log(line);
    // The view goes once its own signal has returned; the tab's other controls stay usable.
    m_view->widget()->deleteLater();
    // Cleared right away although the widget is deleted later, so that view_widget and the script
    // calls do not use a view that is on its way out. A poll still waiting on its timer then ends
    // in run_script's log message.
    m_view = nullptr;
    m_bridge_editor = false;
    show_notice(line + u"\nSaved poses are kept. Restart Quorrin to open the editor again."_s);
}

void OpenPose3DTab::on_page_loaded(bool ok)
{
    // Each load may bring a different kind of page, so the old answer is dropped first; until
    // detection replies, the tab treats the page as a stock editor.
    m_bridge_editor = false;
    if (!ok) {
        log(u"The 3D OpenPose editor did not finish loading."_s);
        Q_EMIT page_ready(false, false);
        return;
    }
    run_script(openpose::detect_bridge_script(), [this](const QVariant &result) {
        // Only a real boolean true counts. An invalid result, the text "true" or the number 1 all
        // mean a stock editor.
        m_bridge_editor = result.typeId() == QMetaType::Bool && result.toBool();
        log(m_bridge_editor ? u"Loaded Quorrin OpenPose bridge editor."_s
                            : u"Loaded official 3D OpenPose editor. Use its File and Generate menus; downloads are "
                              u"routed by Quorrin."_s);
        Q_EMIT page_ready(true, m_bridge_editor);
    });
}

// When there is no view, done is not called at all; a caller must not count on its continuation to
// undo or finish something. With a view, done runs from the event loop after this method has
// returned.
void OpenPose3DTab::run_script(const QString &script, std::function<void(const QVariant &)> done)
{
    ensure_view();
    if (!m_view) {
        log(u"Qt WebEngine is not available."_s);
        return;
    }
    // The result is handed on as a queued call on this tab: the callback itself runs inside the web
    // engine's own dispatch, where a failure must not unwind; from a queued call it meets the
    // application's event boundary like any slot's.
    QPointer<OpenPose3DTab> self(this);
    // The pointer guards the time until the engine answers; the queued call, which has the tab as
    // its context, guards the time after that. A request without a continuation stops at the
    // second test.
    m_view->run_script(script, [self, done = std::move(done)](const QVariant &result) {
        if (!self || !done)
            return;
        QMetaObject::invokeMethod(
            self.data(), [done, result] { done(result); }, Qt::QueuedConnection);
    });
}

// First posts the request, then polls for the answer under the same token. The continuation gets a
// value, possibly JSON null, once an answer object was decoded, and no value after a time-out or a
// bad answer. If the view is missing or goes away meanwhile, it is not called.
void OpenPose3DTab::call_stock_editor(const QString &method, const ordered_json &arguments, Continuation done)
{
    // The counter goes up with each call, even one that then finds no view, so that two calls made
    // at the same moment still pass different numbers to the token.
    const QString token = openpose::bridge_token_now(++m_bridge_calls);
    ensure_view();
    if (!m_view) {
        log(u"Qt WebEngine is not available."_s);
        return;
    }
    // The posting script's own result is ignored. Its return is what starts the first poll, so the
    // page is not asked for an answer before the request has been posted.
    run_script(openpose::bridge_call_script(token, method, arguments),
               [this, token, done = std::move(done)](const QVariant &) { poll_stock_editor(token, 1, done); });
}

// Asks once and, if nothing is there yet, arranges the next attempt by timer instead of looping,
// which leaves the GUI thread free for the page and the user. Token and continuation are handed on
// unchanged, only the attempt number grows.
void OpenPose3DTab::poll_stock_editor(const QString &token, int attempt, Continuation done)
{
    run_script(openpose::bridge_poll_script(token), [this, token, attempt, done](const QVariant &result) {
        // A string is the sign that the answer has arrived; a result of any other type means not
        // yet.
        if (result.isNull() || !result.isValid() || result.typeId() != QMetaType::QString) {
            // Attempts count from 1 and the first runs without a pause. With 150 polls and 100 ms
            // between them there are 149 pauses, so giving up takes about 14.9 s plus the time the
            // scripts need.
            if (attempt >= openpose::BRIDGE_MAX_POLLS) {
                log(u"Timed out waiting for the official OpenPose editor API."_s);
                done(std::nullopt);
                return;
            }
            QTimer::singleShot(m_poll_interval_ms, this,
                               [this, token, attempt, done] { poll_stock_editor(token, attempt + 1, done); });
            return;
        }
        const std::optional<ordered_json> answer = parse_json(result.toString().toUtf8());
        if (!answer || !answer->is_object()) {
            log(u"Could not decode the official OpenPose editor API result."_s);
            done(std::nullopt);
            return;
        }
        // An answer without a payload member is passed on as JSON null, not as a missing value, so
        // that callers can tell an editor that replied with nothing from one that did not reply.
        const auto payload = answer->find("payload");
        done(payload == answer->end() ? ordered_json(nullptr) : *payload);
    });
}

void OpenPose3DTab::update_buttons()
{
    // NotCreated counts as usable, because the first script call creates the view.
    const bool view_usable = m_view_state != ViewState::Unavailable;
    m_save->setEnabled(view_usable && !openpose::safe_pose_name(m_pose_name->text()).isEmpty());
    // Entry 0 is the blank one and -1 means no entry, so a real pose starts at 1.
    const bool selected = m_saved_poses->currentIndex() > 0;
    m_load->setEnabled(selected);
    m_delete->setEnabled(selected);
    m_generate->setEnabled(view_usable);
}

// Stores all three values together with a single save at the end. The selection is taken from
// m_selected, not from the box, so code that changes the selection has to update that field before
// it calls this.
void OpenPose3DTab::save_state()
{
    SettingsStore &s = store();
    s.set(key::POSE_NAME, u8(m_pose_name->text().trimmed()), false);
    s.set(key::SELECTED_SAVED_POSE, u8(m_selected), false);
    s.set(key::OUTPUT_PRESET, u8(m_preset->currentText()), false);
    s.save();
}

// Rebuilds the box from the folder's contents and selects the given name, or the blank entry if it
// is empty or not found. It does not touch m_selected; the callers keep that in step.
void OpenPose3DTab::refresh_saved_poses(const QString &select)
{
    const QString folder = ResourceLocator().openpose_3d_saved_poses_dir();
    // Makes the folder on first use, so that listing it and saving into it find it there.
    QDir().mkpath(folder);
    const QStringList names = openpose::saved_pose_names(folder);
    {
        // Clearing and refilling would otherwise fire on_saved_pose_selected with passing indexes,
        // which would overwrite m_selected and save those states to the settings.
        const QSignalBlocker blocker(m_saved_poses);
        m_saved_poses->clear();
        m_saved_poses->addItem(QString());
        m_saved_poses->addItems(names);
        // The blank entry shifts the names by one. With poses a and b, selecting b gives at = 1
        // and index 2; an unknown name gives -1 and index 0.
        const qsizetype at = select.isEmpty() ? -1 : names.indexOf(select);
        m_saved_poses->setCurrentIndex(at < 0 ? 0 : int(at) + 1);
    }
    // Needed here because the blocked signal did not reach the slot that normally does it.
    update_buttons();
}

void OpenPose3DTab::on_saved_pose_selected(int index)
{
    m_selected = index > 0 ? m_saved_poses->itemText(index) : QString();
    update_buttons();
    save_state();
}

// The name is cleaned once at the click and carried through the callback, so editing the field
// while the page answers does not change where the pose is saved.
void OpenPose3DTab::on_save_pose()
{
    const QString name = openpose::safe_pose_name(m_pose_name->text());
    // The button is disabled for such a name, but the slot is public and can be called without it.
    if (name.isEmpty()) {
        log(u"Enter a pose name before saving."_s);
        return;
    }
    if (m_bridge_editor) {
        run_script(openpose::get_scene_script(),
                   [this, name](const QVariant &result) { finish_save(name, result.toString()); });
        return;
    }
    call_stock_editor(u"GetSceneData"_s, ordered_json::array(), [this, name](std::optional<ordered_json> payload) {
        const QString text = scene_text_of(payload);
        // After a time-out this message follows the one from the poll, and it is the one that
        // stays in the status line.
        if (text.isEmpty()) {
            log(u"The official OpenPose editor did not return scene data."_s);
            return;
        }
        finish_save(name, text);
    });
}

void OpenPose3DTab::finish_save(const QString &name, const QString &scene_text)
{
    QString why;
    // Parsed before the path is opened for writing, so an unreadable scene leaves an existing pose
    // of that name as it was.
    const std::optional<ordered_json> scene = parse_json(scene_text.toUtf8(), &why);
    if (!scene) {
        log(u"Could not read pose scene: the scene is %1"_s.arg(why));
        return;
    }
    const QString path = QDir(ResourceLocator().openpose_3d_saved_poses_dir()).filePath(name + u".json"_s);
    openpose::write_saved_pose(path, *scene);
    // Set by hand because refresh_saved_poses blocks the box's signal, and set before save_state,
    // which stores this field.
    m_selected = name;
    refresh_saved_poses(name);
    save_state();
    log(u"Saved pose: %1"_s.arg(QDir::toNativeSeparators(path)));
}

void OpenPose3DTab::on_load()
{
    const QString name = m_selected;
    if (name.isEmpty())
        return;
    const QString path = QDir(ResourceLocator().openpose_3d_saved_poses_dir()).filePath(name + u".json"_s);
    QString why;
    std::optional<ordered_json> scene;
    if (const auto bytes = read_file_bytes(path)) {
        // Reading and parsing fail with separate reasons, and both end in the single message
        // below, before any control or the page has been changed.
        scene = parse_json(*bytes, &why);
        if (!scene)
            why = u"the file is "_s + why;
    } else {
        why = u"the file cannot be read"_s;
    }
    if (!scene) {
        log(u"Could not load saved pose %1: %2"_s.arg(name, why));
        return;
    }
    // If the text differs, this fires textChanged, which updates the buttons and saves the
    // settings. It follows the checks, so a failed load leaves the typed name alone.
    m_pose_name->setText(name);
    if (m_bridge_editor) {
        run_script(openpose::load_scene_script(*scene));
        log(u"Loaded saved pose: %1"_s.arg(name));
        return;
    }
    // Counted from the file before sending, for finish_stock_load to compare with what the editor
    // holds afterwards.
    const int expected = openpose::scene_body_count(*scene);
    log(u"Loading saved pose '%1' with %2 body object(s)."_s.arg(name).arg(expected));
    // RestoreScene receives one argument, the whole scene as JSON text, hence the array with a
    // single string in it.
    call_stock_editor(
        u"RestoreScene"_s, ordered_json::array({u8(openpose::compact_json(*scene))}),
        [this, name, expected](std::optional<ordered_json> payload) {
            // The poll has already logged why there is no answer. A JSON null payload passes this
            // test: the editor did reply, and the check that follows shows what it holds.
            if (!payload)
                return;
            log(u"RestoreScene returned %1 for saved pose '%2'."_s.arg(openpose::compact_json(*payload), name));
            finish_stock_load(name, expected);
        });
}

// Asks the editor for its scene again and compares the number of bodies, so that the final message
// rests on the editor's contents and not on RestoreScene's return value.
void OpenPose3DTab::finish_stock_load(const QString &name, int expected_bodies)
{
    call_stock_editor(
        u"GetSceneData"_s, ordered_json::array(), [this, name, expected_bodies](std::optional<ordered_json> payload) {
            if (!payload)
                return;
            std::optional<ordered_json> scene = payload;
            // The stock editor may send the scene as JSON text or as a JSON value; text is parsed,
            // anything else is counted as it is.
            if (payload->is_string())
                scene = parse_json(QByteArray::fromStdString(payload->get<std::string>()));
            // Text that does not parse counts as 0 bodies, so for a pose with 2 the message says
            // that the editor reports 0 and expected 2.
            const int bodies = scene ? openpose::scene_body_count(*scene) : 0;
            if (bodies == expected_bodies)
                log(u"Loaded saved pose '%1' into editor (%2 body object(s))."_s.arg(name).arg(bodies));
            else
                log(u"Loaded saved pose '%1', but editor reports %2 body object(s); expected %3."_s.arg(name)
                        .arg(bodies)
                        .arg(expected_bodies));
        });
}

void OpenPose3DTab::on_delete()
{
    // Copied before the question is shown, so that the name the user confirms is the name that
    // gets deleted.
    const QString name = m_selected;
    if (name.isEmpty())
        return;
    if (!Question::ask_yes_no(this, u"Delete saved pose?"_s, u"Delete saved pose '%1'?"_s.arg(name)))
        return;
    QFile::remove(QDir(ResourceLocator().openpose_3d_saved_poses_dir()).filePath(name + u".json"_s));
    // Cleared before save_state so that the settings do not keep pointing at the deleted pose; the
    // refresh does not do it, since its signals are blocked.
    m_selected.clear();
    refresh_saved_poses(QString());
    save_state();
    log(u"Deleted saved pose: %1"_s.arg(name));
}

void OpenPose3DTab::on_generate()
{
    const QString safe = openpose::safe_pose_name(m_pose_name->text());
    // Generating needs no typed name, unlike saving: a name with nothing usable left becomes
    // "openpose".
    const QString pose_name = safe.isEmpty() ? u"openpose"_s : safe;
    const QString preset = m_preset->currentText();
    if (m_bridge_editor) {
        run_script(openpose::export_preset_script(preset, pose_name),
                   [this, pose_name](const QVariant &result) { finish_bridge_generate(pose_name, result.toString()); });
        return;
    }
    // MakeImages is called without arguments; the preset comes in later, when
    // finish_stock_generate passes it to the writer. A bridge editor gets the preset in the script
    // itself.
    call_stock_editor(u"MakeImages"_s, ordered_json::array(),
                      [this, pose_name, preset](std::optional<ordered_json> payload) {
                          finish_stock_generate(pose_name, preset, payload);
                      });
}

void OpenPose3DTab::finish_bridge_generate(const QString &pose_name, const QString &result_text)
{
    QString why;
    const std::optional<ordered_json> result = parse_json(result_text.toUtf8(), &why);
    if (!result) {
        log(u"Could not read generated OpenPose data: the result is %1"_s.arg(why));
        return;
    }
    const auto files = result->is_object() ? result->find("files") : result->end();
    // The order of the tests matters: files may be dereferenced only once it is known not to be
    // end(). A result that is no object, lacks the member, or holds something other than a filled
    // array ends in the same message.
    if (!result->is_object() || files == result->end() || !files->is_array() || files->empty()) {
        log(u"The OpenPose editor did not return any files for this preset."_s);
        return;
    }
    // Resolved only when there is something to write, so the note about a fallback folder does not
    // appear for an empty result.
    const QString folder = output_folder();
    // Failures (an undecodable data URL, an unwritable file) are not caught here: they reach the
    // application's event boundary, which logs them; files already written stay.
    const QStringList written = openpose::write_bridge_files(folder, pose_name, *files);
    report_generated(folder, written, true);
}

void OpenPose3DTab::finish_stock_generate(const QString &pose_name, const QString &preset,
                                          const std::optional<ordered_json> &payload)
{
    if (!payload || !payload->is_object()) {
        log(u"The official OpenPose editor did not return generated images."_s);
        return;
    }
    const QString folder = output_folder();
    const QStringList written = openpose::write_stock_images(folder, pose_name, preset, *payload);
    // The editor can answer properly and still yield nothing for the chosen preset; the folder is
    // then not stored as the last output folder.
    if (written.isEmpty()) {
        log(u"No image data was returned for the selected OpenPose output preset."_s);
        return;
    }
    report_generated(folder, written, false);
}

void OpenPose3DTab::report_generated(const QString &folder, const QStringList &files, bool bridge)
{
    store().set(key::LAST_OUTPUT_FOLDER, u8(folder));
    const QString native = QDir::toNativeSeparators(folder);
    log(bridge ? u"Generated %1 OpenPose file(s) in %2"_s.arg(files.size()).arg(native)
               : u"Generated %1 OpenPose image file(s) in %2"_s.arg(files.size()).arg(native));
    QStringList names;
    for (const QString &file : files) {
        names.append(QFileInfo(file).fileName());
        log(u"  "_s + names.last());
    }
    // Extends the headline that log() put in the label, which the indented file lines left alone.
    // For two files the status ends in ": a.png, b.png".
    m_status->setText(m_status->text() + u": "_s + names.join(u", "_s));
}

// Reads the configured root on each call, so a changed setting applies to the next generation or
// download without a restart.
QString OpenPose3DTab::output_folder()
{
    const QString root = store().get_string(keys::settings::COMFYUI_ROOT);
    const openpose::OutputFolder out =
        openpose::resolve_output_folder(root, ResourceLocator().openpose_3d_output_dir());
    if (out.fell_back)
        log(u"Configured ComfyUI root is missing output/models; using app-local OpenPose output."_s);
    return out.folder;
}

// Called by the view while it waits for the path. It goes through output_folder too, so files
// saved from the stock editor's own menus land where Generate writes.
QString OpenPose3DTab::download_target(const QString &suggested)
{
    const QString name = openpose::download_file_name(suggested, openpose::safe_pose_name(m_pose_name->text()),
                                                      QDateTime::currentDateTime());
    const QString target = openpose::free_output_path(QDir(output_folder()).filePath(name));
    log(u"Saving editor download: %1"_s.arg(QDir::toNativeSeparators(target)));
    return target;
}

} // namespace quorrin
