#include "quorrin/gui/tabs/organizer/organizer.h"

#include "quorrin/engine/core/case_folding.h"
#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/jobs.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

namespace key = keys::organizer;
using organizer::FileCard;
using organizer::OrganizerFile;

constexpr int PATH_ROLE = Qt::UserRole;
constexpr int FILLED_ROLE = Qt::UserRole + 1;
constexpr auto INDEX_PROPERTY = "organizerIndex";
constexpr int CELL_MARGIN = 5;
// With the send buttons below it, the preview pane fits a 1366 x 768 screen; it grows with the window.
constexpr int PREVIEW_MIN_HEIGHT = 150;
// The send buttons stand in two columns so that all eight fit under the preview on a small screen.
constexpr int SEND_COLUMNS = 2;

using SharedRecords = std::shared_ptr<const organizer::FileRecords>;

const QString FOLDER_SELECTED_TEXT = u"Folder selected. Choose a file or send this folder to a folder-based tool."_s;

// Raises the first letter only: "video" becomes "Video". Empty text comes back unchanged.
QString capitalized(const QString &kind)
{
    return kind.isEmpty() ? kind : kind.left(1).toUpper() + kind.mid(1);
}

// A pane of the splitter: margins, a caption, then the pane's content.
QVBoxLayout *make_pane(QSplitter *splitter, const QString &caption)
{
    auto *pane = new QWidget(splitter);
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);
    auto *title = new QLabel(caption, pane);
    title->setObjectName(u"SectionTitle"_s);
    layout->addWidget(title);
    splitter->addWidget(pane);
    return layout;
}

// "/srv/pics" gives "pics". A drive or file system root such as "C:/" has no file name, so its
// whole path is the label; otherwise the tree would show a blank item.
QString root_label(const QString &root)
{
    const QString name = QFileInfo(root).fileName();
    return name.isEmpty() ? root : name;
}

} // namespace

OrganizerTab::OrganizerTab(SettingsStore &store, QWidget *parent) : TabPage(store, parent)
{
    build();
    // Only the first default root is used. It has to be known before fill_tree, which puts it into
    // the tree.
    const QStringList automatic = organizer::default_roots(store.get_string(keys::settings::COMFYUI_ROOT));
    m_auto_root = automatic.isEmpty() ? QString() : automatic.first();
    fill_tree();
    // The last folder is shown again only if it still exists. It is listed but not selected, so
    // the send buttons stay off until something is clicked.
    const QString last = store.get_string(key::LAST_FOLDER);
    if (!last.isEmpty() && QFileInfo(last).isDir())
        show_folder(last);
}

OrganizerTab::~OrganizerTab()
{
    // The jobs are children of the page and go with it; their threads end on their own, and the
    // flag makes a running ffmpeg stop instead of finishing a thumbnail nobody will see.
    for (const QPointer<TabJob> &job : std::as_const(m_jobs)) {
        if (job)
            job->stop();
    }
    // What this folder's inspections found out so far is kept for the next time (a short write: no
    // job may outlive the page).
    organizer::save_file_records(m_learned);
}

int OrganizerTab::max_parallel_jobs()
{
    return std::max(1, QThread::idealThreadCount());
}

void OrganizerTab::build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    layout->setSpacing(UI_SPACING);

    auto *top = new QHBoxLayout;
    top->setSpacing(UI_SPACING);
    m_add = make_button(u"Add source folder"_s, u"browse"_s, this);
    m_add->setObjectName(u"add_source"_s);
    m_add->setToolTip(u"Add a top-level folder to browse in Organizer."_s);
    m_remove = make_button(u"Remove source folder"_s, u"revert"_s, this);
    m_remove->setObjectName(u"remove_source"_s);
    m_remove->setToolTip(u"Remove the selected top-level source folder."_s);
    m_remove->setEnabled(false);
    m_refresh = make_button(u"Refresh"_s, u"revert"_s, this);
    m_refresh->setObjectName(u"refresh"_s);
    m_refresh->setToolTip(u"Reload the selected folder and remove stale cached video thumbnails."_s);
    m_location = new QLabel(u"Select a folder to browse its files."_s, this);
    m_location->setObjectName(u"location"_s);
    m_location->setWordWrap(true);
    top->addWidget(m_add);
    top->addWidget(m_remove);
    top->addWidget(m_refresh);
    top->addWidget(m_location, 1);
    layout->addLayout(top);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName(u"splitter"_s);
    m_splitter->setChildrenCollapsible(false);
    layout->addWidget(m_splitter, 1);

    QVBoxLayout *folders = make_pane(m_splitter, u"Folders"_s);
    m_tree = new QTreeWidget;
    m_tree->setObjectName(u"tree"_s);
    m_tree->setHeaderHidden(true);
    folders->addWidget(m_tree, 1);

    QVBoxLayout *files = make_pane(m_splitter, u"Files"_s);
    m_files_scroll = new QScrollArea;
    m_files_scroll->setObjectName(u"files"_s);
    m_files_scroll->setWidgetResizable(true);
    m_grid_host = new QWidget;
    // The grid grows at its bottom while a folder fills: only the new part needs painting, not every
    // cell already on screen each time a slice adds some.
    m_grid_host->setAttribute(Qt::WA_StaticContents);
    m_grid_host->setObjectName(u"grid"_s);
    m_grid = new QGridLayout(m_grid_host);
    // The pane has its margins already; the grid's own would only push the third column out.
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setSpacing(UI_SPACING);
    m_grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_files_scroll->setWidget(m_grid_host);
    m_files_scroll->viewport()->installEventFilter(this);
    files->addWidget(m_files_scroll, 1);
    // Three whole columns of cells (thumbnail, cell margins, the panel's border) beside a scroll bar:
    // the splitter takes width from the other panes before the grid's third column is cut.
    const int cell_width = organizer::THUMBNAIL_SIZE + 2 * CELL_MARGIN + 2;
    m_files_scroll->setMinimumWidth(organizer::GRID_COLUMNS * cell_width + 2 * m_files_scroll->frameWidth() +
                                    m_files_scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent));

    QVBoxLayout *preview = make_pane(m_splitter, u"Preview"_s);
    m_preview = new QLabel(u"Select an image, video, or file."_s);
    m_preview->setObjectName(u"preview"_s);
    m_preview->setAlignment(Qt::AlignCenter);
    m_preview->setWordWrap(true);
    m_preview->setMinimumHeight(PREVIEW_MIN_HEIGHT);
    m_details = new QLabel;
    m_details->setObjectName(u"details"_s);
    m_details->setWordWrap(true);
    auto *send_title = new QLabel(u"Send selected item to"_s);
    send_title->setObjectName(u"SectionTitle"_s);
    preview->addWidget(m_preview, 1);
    preview->addWidget(m_details);
    preview->addWidget(send_title);
    auto *send_grid = new QGridLayout;
    send_grid->setSpacing(UI_SPACING);
    preview->addLayout(send_grid);
    for (const organizer::SendTarget &target : organizer::SEND_TARGETS) {
        QPushButton *button = make_button(qs(target.label));
        button->setObjectName(u"send_"_s + qs(target.action));
        button->setToolTip(u"Send the selected item to %1."_s.arg(qs(target.label)));
        button->setEnabled(false);
        const int index = int(m_send.size());
        send_grid->addWidget(button, index / SEND_COLUMNS, index % SEND_COLUMNS);
        m_send.emplace_back(&target, button);
        connect(button, &QPushButton::clicked, this, [this, action = qs(target.action)] {
            if (m_selection)
                send_organizer_selection(action, m_selection->path, m_selection->kind);
        });
    }

    const ordered_json sizes = store().get(key::SPLITTER_SIZES);
    const bool usable = sizes.is_array() && sizes.size() == 3 &&
                        std::all_of(sizes.begin(), sizes.end(), [](const ordered_json &v) { return v.is_number(); });
    const ordered_json &widths = usable ? sizes : default_setting(key::SPLITTER_SIZES);
    for (const ordered_json &width : widths)
        m_pane_widths.append(width.get<int>());
    m_splitter->setSizes(m_pane_widths);

    connect(m_add, &QPushButton::clicked, this, &OrganizerTab::add_root);
    connect(m_remove, &QPushButton::clicked, this, &OrganizerTab::remove_root);
    connect(m_refresh, &QPushButton::clicked, this, &OrganizerTab::refresh);
    connect(m_tree, &QTreeWidget::itemExpanded, this, &OrganizerTab::fill_item);
    connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) { on_item_clicked(item); });
    connect(m_splitter, &QSplitter::splitterMoved, this, [this] {
        m_pane_widths = m_splitter->sizes();
        save_section();
    });
}

// Returns null for an action that has no button.
QPushButton *OrganizerTab::send_button(const QString &action) const
{
    for (const auto &[target, button] : m_send) {
        if (qs(target->action) == action)
            return button;
    }
    return nullptr;
}

// Reads the setting leniently: a value that is no array gives an empty list, and entries that are
// not strings are skipped.
QStringList OrganizerTab::configured_roots() const
{
    const ordered_json roots = store().get(key::SOURCE_ROOTS);
    QStringList out;
    if (!roots.is_array())
        return out;
    for (const ordered_json &root : roots) {
        if (root.is_string())
            out.append(qs(root.get<std::string>()));
    }
    return out;
}

// Rebuilds the tree from the setting. Clearing it drops the current item and everything expanded,
// which is why the remove button is switched off at the end.
void OrganizerTab::fill_tree()
{
    m_tree->clear();
    QStringList roots = configured_roots();
    // The automatic root is added here each time and not to the stored list; unique_roots then
    // takes out a configured root that repeats it.
    if (!m_auto_root.isEmpty())
        roots.prepend(m_auto_root);
    for (const QString &root : organizer::unique_roots(roots)) {
        auto *item = new QTreeWidgetItem(m_tree, {root_label(root)});
        item->setData(0, PATH_ROLE, root);
        item->setToolTip(0, root);
        // Subfolders are read only on expansion. An item without children would have no arrow and
        // could not be expanded, so the arrow is forced and fill_item corrects it later.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    m_remove->setEnabled(false);
}

// Runs when an item is expanded and adds one level of subfolders. Symbolic links are left out, so
// a link back to a parent cannot make the tree endless.
void OrganizerTab::fill_item(QTreeWidgetItem *item)
{
    if (item->data(0, FILLED_ROLE).toBool())
        return;
    item->setData(0, FILLED_ROLE, true);
    const QString path = item->data(0, PATH_ROLE).toString();
    QFileInfoList folders =
        QDir(path).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::NoSort);
    // Sorting uses the case-folded name and shows the real one. Compared as they stand, "Zoo"
    // would come before "alpha", since capitals have lower codes; folded, "alpha" comes first.
    // Names that fold to the same text keep the order in which the directory gave them.
    std::vector<std::pair<QString, QString>> keyed;
    for (const QFileInfo &folder : folders)
        keyed.emplace_back(full_case_fold(folder.fileName()), folder.fileName());
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[folded, name] : keyed) {
        auto *child = new QTreeWidgetItem(item, {name});
        child->setData(0, PATH_ROLE, QDir::toNativeSeparators(QDir(path).filePath(name)));
        child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    // Takes back the forced arrow once the folder is known to have no subfolders.
    if (keyed.empty())
        item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void OrganizerTab::on_item_clicked(QTreeWidgetItem *item)
{
    const QString path = item->data(0, PATH_ROLE).toString();
    // Both paths are normalized first, since the same folder may be spelled in two ways. The
    // automatic root cannot be removed: it is not taken from the stored list, and fill_tree would
    // add it again.
    const bool automatic =
        !m_auto_root.isEmpty() && organizer::normalized_path(path) == organizer::normalized_path(m_auto_root);
    m_remove->setEnabled(!item->parent() && !automatic);
    // The order matters: show_folder clears the selection, so select_folder has to come after it
    // for the clicked folder to stay selected and sendable.
    show_folder(path);
    select_folder(path);
}

void OrganizerTab::add_root()
{
    const QString chosen = FileDialog::get_existing_directory(this, u"Add source folder"_s, QDir::homePath());
    if (chosen.isEmpty())
        return;
    ordered_json roots = ordered_json::array();
    // A folder chosen a second time is dropped by unique_roots, so the stored list does not grow
    // with repeats.
    for (const QString &root : organizer::unique_roots(configured_roots() << chosen))
        roots.push_back(u8(root));
    store().set(key::SOURCE_ROOTS, roots);
    fill_tree();
}

// Drops every stored entry whose normalized path equals that of the current top-level item, then
// rebuilds the tree. A subfolder or no current item leaves the setting alone. The files pane keeps
// the folder it shows.
void OrganizerTab::remove_root()
{
    QTreeWidgetItem *item = m_tree->currentItem();
    if (!item || item->parent())
        return;
    const QString target = organizer::normalized_path(item->data(0, PATH_ROLE).toString());
    ordered_json roots = ordered_json::array();
    for (const QString &root : configured_roots()) {
        if (organizer::normalized_path(root) != target)
            roots.push_back(u8(root));
    }
    store().set(key::SOURCE_ROOTS, roots);
    fill_tree();
}

// Writes the remembered widths and not what the splitter reports now: show_folder calls this from
// the constructor too, before the page has been laid out and its sizes mean anything.
void OrganizerTab::save_section()
{
    ordered_json sizes = ordered_json::array();
    for (const int width : std::as_const(m_pane_widths))
        sizes.push_back(width);
    store().set(key::SPLITTER_SIZES, sizes);
}

// Shows the last folder anew, so it is listed and inspected from the start and its cache is
// reconciled again at the end of that chain.
void OrganizerTab::refresh()
{
    const QString last = store().get_string(key::LAST_FOLDER);
    if (!last.isEmpty())
        show_folder(last);
}

// Starts fn as a job and hands its result to done. If another folder has been shown meanwhile,
// done is not called, unless any_generation is true; a caller that must give something back, such
// as an inspection slot, passes true and compares the generation itself.
TabJob *OrganizerTab::run_job(const QString &name, std::function<QVariant(CancelFlag &)> fn,
                              std::function<void(const QVariant &)> done, bool any_generation)
{
    const int generation = m_generation;
    auto *job = new TabJob(
        name, [fn = std::move(fn)](CancelFlag &cancel, const LogFn &, const ProgressFn &) { return fn(cancel); }, this);
    connect(job->signals(), &JobSignals::finished, this,
            [this, job, generation, any_generation, done = std::move(done)](const QVariant &result) {
                // This runs inside a signal of the job's own, so the job may only be deleted
                // later, from the event loop.
                job->deleteLater();
                m_jobs.removeAll(job);
                if (any_generation || generation == m_generation)
                    done(result);
            });
    m_jobs.append(job);
    job->start();
    return job;
}

void OrganizerTab::show_folder(const QString &folder)
{
    if (!QFileInfo(folder).isDir())
        return;
    ++m_generation;
    for (const QPointer<TabJob> &job : std::as_const(m_jobs)) {
        if (job)
            job->stop();
    }
    save_learned();
    m_arrivals.clear();
    // The old folder's cells stay on screen until the new listing replaces them, but no work is
    // taken from them any more.
    m_cells.clear();
    m_built_cells = 0;
    m_folder = folder;
    m_files.clear();
    m_index_of.clear();
    m_records.reset();
    m_next_inspection = 0;
    m_next_thumbnail = 0;
    m_inspected = 0;
    m_thumbnails_left = 0;
    m_reconciling = false;
    m_selection.reset();
    m_location->setText(folder);
    store().set(key::LAST_FOLDER, u8(folder), false);
    save_section();
    update_send_buttons();

    m_listing = true;
    run_job(
        u"list_folder_entries"_s, [folder](CancelFlag &) { return QVariant(organizer::list_folder_entries(folder)); },
        [this](const QVariant &result) { on_listed(result.toStringList()); });
    // Read beside the listing rather than after it: the names go on screen without waiting for the
    // records, which only the inspections need.
    run_job(
        u"load_file_records"_s,
        [](CancelFlag &) {
            return QVariant::fromValue(std::make_shared<const organizer::FileRecords>(organizer::load_file_records()));
        },
        [this](const QVariant &result) {
            m_records = result.value<SharedRecords>();
            if (!m_records)
                m_records = std::make_shared<const organizer::FileRecords>();
            if (!m_listing)
                start_work();
        });
}

void OrganizerTab::on_listed(const QStringList &paths)
{
    m_listing = false;
    for (const QString &path : paths) {
        m_index_of.insert(path, int(m_files.size()));
        m_files.push_back({path, QString()});
    }
    rebuild_grid();
    if (m_files.empty())
        start_reconcile();
    else
        start_work();
}

// Removes the old cells and begins the new ones, or shows a notice when there are no files.
void OrganizerTab::rebuild_grid()
{
    // Shown cells that go one by one each hide, repaint and re-lay out what is around them; with the
    // grid hidden meanwhile, a full folder's cells go at a fraction of that.
    const bool shown = m_grid_host->isVisible();
    if (shown)
        m_grid_host->hide();
    while (QLayoutItem *item = m_grid->takeAt(0)) {
        // A layout item does not own its widget, so both have to be deleted.
        delete item->widget();
        delete item;
    }
    if (shown)
        m_grid_host->show();
    // The cells point to the frames just deleted and must not outlive them.
    m_cells.clear();
    m_built_cells = 0;
    if (m_files.empty()) {
        auto *empty = new QLabel(u"No files in this folder."_s, m_grid_host);
        empty->setObjectName(u"empty"_s);
        m_grid->addWidget(empty, 0, 0);
        // A folder picked in the tree is selected while its listing is still on its way; the empty
        // grid then leaves that selection's preview alone.
        if (!m_selection) {
            m_preview->clear();
            m_preview->setText(u"No preview"_s);
            m_details->clear();
        }
        update_send_buttons();
        return;
    }
    // All cells exist from here on, though their frames are still null. A result may therefore be
    // stored in a cell that has not been built yet.
    m_cells.resize(m_files.size());
    build_cells();
}

// Builds cells until the slice's time is used up, then leaves the rest to the next turn of the event
// loop.
void OrganizerTab::build_cells()
{
    // At least one cell is built per turn, however short the budget, so the grid always gets
    // finished; m_files must not be empty here. With 500 files and 40 built in the first slice,
    // the next turn goes on at index 40.
    QElapsedTimer slice;
    slice.start();
    const bool first_slice = m_built_cells == 0;
    do {
        build_cell(m_built_cells++);
    } while (m_built_cells < int(m_files.size()) && !slice.hasExpired(SLICE_BUDGET_MS));
    if (first_slice)
        fit_columns();
    if (m_built_cells < int(m_files.size())) {
        // The generation check is needed because show_folder empties m_files: a continuation left
        // over from the earlier folder would index past its end.
        QTimer::singleShot(0, this, [this, generation = m_generation] {
            if (generation == m_generation)
                build_cells();
        });
    }
}

void OrganizerTab::build_cell(int i)
{
    Cell &cell = m_cells[i];
    cell.frame = new QFrame(m_grid_host);
    cell.frame->setObjectName(u"Panel"_s);
    cell.frame->setFrameShape(QFrame::StyledPanel);
    cell.frame->setCursor(Qt::PointingHandCursor);
    cell.frame->setProperty(INDEX_PROPERTY, i);
    cell.frame->installEventFilter(this);
    auto *layout = new QVBoxLayout(cell.frame);
    layout->setContentsMargins(CELL_MARGIN, CELL_MARGIN, CELL_MARGIN, CELL_MARGIN);
    cell.picture = new QLabel(cell.frame);
    cell.picture->setObjectName(u"picture"_s);
    // The size is fixed from the start, so a picture that arrives later does not make its cell
    // grow and shift the others.
    cell.picture->setFixedSize(organizer::THUMBNAIL_SIZE, organizer::THUMBNAIL_SIZE);
    cell.picture->setAlignment(Qt::AlignCenter);
    auto *name = new QLabel(QFileInfo(m_files[i].path).fileName(), cell.frame);
    name->setObjectName(u"name"_s);
    name->setAlignment(Qt::AlignCenter);
    name->setWordWrap(true);
    name->setMaximumWidth(organizer::THUMBNAIL_SIZE);
    layout->addWidget(cell.picture, 0, Qt::AlignHCenter);
    layout->addWidget(name);
    const auto [row, column] = organizer::grid_cell(i);
    m_grid->addWidget(cell.frame, row, column);
    // The inspection may have finished before this frame existed; its result is then shown now.
    show_cell(i);
    // Shown (styled and laid out) within this slice: left to the layout, every cell's showing
    // would be queued and run back to back in one later turn, outside any slice's budget.
    if (m_grid_host->isVisible())
        cell.frame->show();
}

// The cells keep their specified size; the gaps between the columns give way so that the three
// columns fit whole into the files pane (at the default pane widths on a 1366-pixel screen they would
// not with the full spacing).
void OrganizerTab::fit_columns()
{
    // A resize of the pane can come before the first cell is built, when there is nothing to
    // measure.
    if (m_cells.empty() || !m_cells.front().frame)
        return;
    QFrame *cell = m_cells.front().frame;
    // The panel's border comes from the style sheet, which a cell only has once polished.
    cell->ensurePolished();
    const int cell_width = cell->sizeHint().width();
    m_grid->setHorizontalSpacing(
        organizer::grid_column_spacing(m_files_scroll->viewport()->width(), cell_width, UI_SPACING));
}

// Puts what is known of the file into its cell: nothing while it is being inspected, then its
// picture, the "Video" placeholder, or no picture area for other files.
void OrganizerTab::show_cell(int index)
{
    Cell &cell = m_cells[index];
    if (!cell.frame || !cell.card)
        return;
    const FileCard &card = *cell.card;
    if (card.facts.kind == QLatin1String(organizer::KIND_IMAGE) || card.has_cached_thumbnail) {
        cell.picture->setFrameShape(QFrame::NoFrame);
        cell.picture->setText({});
        cell.picture->setPixmap(QPixmap::fromImage(card.thumbnail));
    } else if (card.facts.kind == QLatin1String(organizer::KIND_VIDEO)) {
        cell.picture->setFrameShape(QFrame::Box);
        cell.picture->setText(capitalized(card.facts.kind));
    } else {
        cell.picture->hide();
    }
}

// Fills the free places with the folder's next pieces of work.
void OrganizerTab::start_work()
{
    if (m_listing || !m_records)
        return; // the listing or the records are still on their way
    while (m_running_jobs < max_parallel_jobs()) {
        const std::optional<Work> work = next_work();
        if (!work)
            return;
        if (work->thumbnail)
            start_thumbnail(work->index);
        else
            start_inspection(work->index);
    }
}

// The cells in view first (inspection or thumbnail, whichever each needs), then the inspections of
// all others in listing order, then their thumbnails: the kinds of the whole folder are known early,
// which its reconciliation waits for, and every ffprobe is far cheaper than an ffmpeg run.
std::optional<OrganizerTab::Work> OrganizerTab::next_work()
{
    const int count = int(m_cells.size());
    const auto wants_inspection = [this](int i) { return !m_cells[i].card && !m_cells[i].inspecting; };
    const auto wants_thumbnail = [this](int i) { return m_cells[i].needs_thumbnail && !m_cells[i].thumbnailing; };
    const auto [first, last] = visible_cells();
    for (int i = first; i < last; ++i) {
        if (wants_inspection(i))
            return Work{i, false};
        if (wants_thumbnail(i))
            return Work{i, true};
    }
    while (m_next_inspection < count && !wants_inspection(m_next_inspection))
        ++m_next_inspection;
    if (m_next_inspection < count)
        return Work{m_next_inspection, false};
    while (m_next_thumbnail < count && !wants_thumbnail(m_next_thumbnail))
        ++m_next_thumbnail;
    if (m_next_thumbnail < count)
        return Work{m_next_thumbnail, true};
    return std::nullopt;
}

// The indexes [first, last) of the cells in the files pane's visible part, from the scroll position
// and the height of a cell with a picture (rows of other files only are lower, so this errs towards
// a few cells more).
std::pair<int, int> OrganizerTab::visible_cells() const
{
    const int count = int(m_cells.size());
    if (count == 0 || !m_cells.front().frame)
        return {0, 0};
    const int cell_height = std::max(m_cells.front().frame->sizeHint().height(), organizer::THUMBNAIL_SIZE);
    const int pitch = cell_height + std::max(0, m_grid->verticalSpacing());
    const int top = m_files_scroll->verticalScrollBar()->value();
    const int bottom = top + m_files_scroll->viewport()->height();
    const int first = std::min(count, top / pitch * organizer::GRID_COLUMNS);
    const int last = std::min(count, (bottom / pitch + 1) * organizer::GRID_COLUMNS);
    return {first, last};
}

void OrganizerTab::start_inspection(int index)
{
    m_cells[index].inspecting = true;
    ++m_running_jobs;
    run_job(
        u"inspect_file"_s,
        [path = m_files[index].path, records = m_records](CancelFlag &cancel) {
            return QVariant::fromValue(organizer::inspect_file(path, *records, &cancel));
        },
        [this, index, generation = m_generation](const QVariant &result) {
            // Every finished job frees a place, also one started for an earlier folder.
            --m_running_jobs;
            if (generation == m_generation) {
                m_arrivals.push_back({.index = index,
                                      .card = result.isValid()
                                                  ? result.value<FileCard>()
                                                  : FileCard{.facts = {.kind = qs(organizer::KIND_FILE)}}});
                schedule_arrivals();
            }
            start_work();
        },
        true);
}

void OrganizerTab::start_thumbnail(int index)
{
    Cell &cell = m_cells[index];
    cell.thumbnailing = true;
    ++m_running_jobs;
    // The job also reads and fits the thumbnail, so that showing it costs this thread next to nothing.
    // The duration is the inspection's, so the video is not probed a second time.
    run_job(
        u"generate_video_thumbnail"_s,
        [video = m_files[index].path, duration = cell.card->facts.duration](CancelFlag &cancel) {
            return QVariant::fromValue(organizer::thumbnail_card(video, &cancel, duration));
        },
        [this, index, generation = m_generation](const QVariant &result) {
            --m_running_jobs;
            if (generation == m_generation) {
                m_arrivals.push_back(
                    {.index = index,
                     .thumbnail = true,
                     .card = result.isValid() ? std::optional(result.value<FileCard>()) : std::nullopt});
                schedule_arrivals();
            }
            start_work();
        },
        true);
}

// Results are shown in slices of their own rather than as they come: jobs that finish close together
// (cached pictures, a burst after a busy moment) would otherwise be handled back to back in one turn.
void OrganizerTab::schedule_arrivals()
{
    // At most one call of show_arrivals is pending at a time, however many results come in.
    if (m_arrivals_scheduled || m_arrivals.empty())
        return;
    m_arrivals_scheduled = true;
    QTimer::singleShot(0, this, &OrganizerTab::show_arrivals);
}

void OrganizerTab::show_arrivals()
{
    m_arrivals_scheduled = false;
    QElapsedTimer slice;
    slice.start();
    // Each step may start the next job or finish the folder; the queue is emptied by show_folder.
    while (!m_arrivals.empty()) {
        Arrival arrival = std::move(m_arrivals.front());
        m_arrivals.pop_front();
        if (arrival.thumbnail)
            on_thumbnail(arrival.index, arrival.card);
        else
            on_inspected(arrival.index, *arrival.card);
        // Checked after an entry has been handled, so each turn gets at least one done. What is
        // left is scheduled again below.
        if (slice.hasExpired(SLICE_BUDGET_MS))
            break;
    }
    schedule_arrivals();
}

void OrganizerTab::on_inspected(int index, FileCard card)
{
    m_files[index].kind = card.facts.kind;
    if (card.learned)
        m_learned.insert(*std::exchange(card.learned, std::nullopt));
    Cell &cell = m_cells[index];
    const bool video = card.facts.kind == QLatin1String(organizer::KIND_VIDEO);
    cell.needs_thumbnail = video && !card.has_cached_thumbnail;
    cell.settled = !cell.needs_thumbnail;
    cell.card = std::move(card);
    if (cell.needs_thumbnail) {
        ++m_thumbnails_left;
        m_next_thumbnail = std::min(m_next_thumbnail, index);
    }
    show_cell(index);
    if (++m_inspected == int(m_files.size()))
        start_reconcile();
    start_work();
}

// Once every kind is known: the folder's new records are saved, its stale thumbnails and records
// removed. Thumbnails made meanwhile carry the current keys, so none of them is stale.
void OrganizerTab::start_reconcile()
{
    m_reconciling = true;
    run_job(
        u"reconcile_folder_cache"_s,
        [folder = m_folder, files = m_files, learned = std::exchange(m_learned, {})](CancelFlag &) {
            organizer::save_file_records(learned);
            organizer::reconcile_folder_cache(folder, files);
            return QVariant(true);
        },
        [this](const QVariant &) { m_reconciling = false; });
}

// Saves what the inspections of a folder that is being left found out, on a job thread of its own.
void OrganizerTab::save_learned()
{
    if (m_learned.empty())
        return;
    run_job(
        u"save_file_records"_s,
        [learned = std::exchange(m_learned, {})](CancelFlag &) {
            organizer::save_file_records(learned);
            return QVariant(true);
        },
        [](const QVariant &) {}, true);
}

void OrganizerTab::on_thumbnail(int index, const std::optional<FileCard> &card)
{
    if (index < 0 || index >= int(m_cells.size()) || !m_cells[index].card)
        return;
    Cell &cell = m_cells[index];
    cell.thumbnailing = false;
    cell.needs_thumbnail = false;
    --m_thumbnails_left;
    // A failed thumbnail keeps its placeholder until the folder is shown again.
    cell.settled = true;
    if (!card)
        return;
    cell.card->thumbnail = card->thumbnail;
    cell.card->has_cached_thumbnail = true;
    show_cell(index);
    if (m_selection && m_selection->path == m_files[index].path)
        show_selection_preview();
}

// Watches the viewport for resizes and the cell frames for clicks. Events are passed on to the
// base class and not swallowed here.
bool OrganizerTab::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_files_scroll->viewport() && event->type() == QEvent::Resize)
        fit_columns();
    if (event->type() == QEvent::MouseButtonPress) {
        const QVariant index = watched->property(INDEX_PROPERTY);
        if (index.isValid())
            select_file(index.toInt());
    }
    return TabPage::eventFilter(watched, event);
}

void OrganizerTab::select_file(int index)
{
    if (index < 0 || index >= int(m_files.size()) || m_files[index].kind.isEmpty())
        return;
    const OrganizerFile &file = m_files[index];
    m_selection = file;
    const QFileInfo info(file.path);
    QString details = info.fileName() + u'\n' + capitalized(file.kind) + u'\n' + QDir::toNativeSeparators(info.path());
    if (const QString facts = organizer::describe_facts(m_cells[index].card->facts); !facts.isEmpty())
        details += u'\n' + facts;
    m_details->setText(details);
    show_selection_preview();
    update_send_buttons();
}

void OrganizerTab::show_selection_preview()
{
    if (!m_selection)
        return;
    const OrganizerFile file = *m_selection;
    // Keeps the target box at least 1 by 1 while the label has no size.
    const QSize box(std::max(1, m_preview->width()), std::max(1, m_preview->height()));
    m_preview->clear();
    // Raised for every kind of file, also those shown as text: if image 7 is still loading when 8
    // is selected, the late result of 7 no longer matches and is dropped.
    const int request = ++m_preview_request;
    if (file.is_image()) {
        // The full picture is decoded on a job thread; a newer selection makes this one moot.
        run_job(
            u"load_image_fit"_s,
            [path = file.path, box](CancelFlag &) { return QVariant(organizer::load_image_fit(path, box)); },
            [this, request](const QVariant &result) {
                if (request == m_preview_request)
                    m_preview->setPixmap(QPixmap::fromImage(result.value<QImage>()));
            });
    } else if (file.is_video()) {
        // Whether the thumbnail exists is known from the cell; reading and scaling it up to the
        // preview's size is left to a job like an image's.
        const int index = m_index_of.value(file.path, -1);
        const bool has_thumbnail = index >= 0 && m_cells[index].card && m_cells[index].card->has_cached_thumbnail;
        if (!has_thumbnail) {
            // on_thumbnail calls this method again when the picture arrives.
            m_preview->setText(u"Video thumbnail is being prepared\u2026"_s);
            return;
        }
        run_job(
            u"load_image_fit"_s,
            [path = file.path, box](CancelFlag &) {
                // The cached file may be gone since the cell was filled; the empty result then
                // brings back the waiting text.
                const auto thumbnail = organizer::cached_thumbnail(path);
                return thumbnail ? QVariant(organizer::load_image_fit(*thumbnail, box)) : QVariant();
            },
            [this, request](const QVariant &result) {
                if (request != m_preview_request)
                    return;
                if (result.isValid())
                    m_preview->setPixmap(QPixmap::fromImage(result.value<QImage>()));
                else
                    m_preview->setText(u"Video thumbnail is being prepared\u2026"_s);
            });
    } else {
        m_preview->setText(u"No visual preview for this file."_s);
    }
}

void OrganizerTab::select_folder(const QString &folder)
{
    m_selection = OrganizerFile{folder, qs(organizer::KIND_FOLDER)};
    // Makes an image still loading for the previous selection void, or it would replace the folder
    // text.
    ++m_preview_request;
    m_preview->clear();
    m_preview->setText(FOLDER_SELECTED_TEXT);
    m_details->setText(folder);
    update_send_buttons();
}

// Needed after every change of m_selection: a button is on only if something is selected and its
// target accepts that kind.
void OrganizerTab::update_send_buttons()
{
    for (const auto &[target, button] : m_send)
        button->setEnabled(m_selection && target->accepts(m_selection->kind));
}

int OrganizerTab::settled_cells() const
{
    // A cell can be settled by its inspection before its frame is built, so both are required.
    return int(
        std::count_if(m_cells.begin(), m_cells.end(), [](const Cell &cell) { return cell.settled && cell.frame; }));
}

bool OrganizerTab::busy() const
{
    return m_listing || m_built_cells < int(m_cells.size()) || !m_arrivals.empty() ||
           m_inspected < int(m_files.size()) || m_reconciling || m_thumbnails_left > 0;
}

} // namespace quorrin
