#pragma once

#include "quorrin/engine/organizer/organizer.h"
#include "quorrin/gui/shell/tab_page.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;

namespace quorrin {

class TabJob;

// The Organizer tab: a lazily filled folder tree over the source roots, a three-column grid of the
// shown folder's files, a preview with details, and one button per tool that sends the selection to
// that tool's tab through the main window.
//
// The window never waits for the disk or for ffprobe: showing a folder puts the file names into the
// grid at once, then jobs classify each file and load its picture, and make the thumbnails that
// videos still lack, as many at a time as the machine has cores. The cells in view go first, then the
// kinds of all others, then their thumbnails. What classifying found out is kept in the records
// beside the thumbnail cache, so a folder seen before needs no ffprobe run for files that did not
// change. The folder's stale thumbnails and records are removed once every kind is known. Every
// result carries the number of the folder showing it was made for; showing another folder stops the
// running jobs, starts no more of the old folder's, and drops results that still arrive for it.
//
// Work that must stay on the GUI thread (making the cells, putting pictures on them) runs in slices of
// about SLICE_BUDGET_MS, each a turn of the event loop of its own, so that input and painting get
// their turn in between however many cells or results there are. Pictures arrive decoded and fitted
// to the cell; only the conversion to a pixmap is left for this thread.
class OrganizerTab : public TabPage {
    Q_OBJECT
public:
    // Jobs that classify files, load their pictures or make thumbnails at the same time, at most:
    // the machine's core count (their ffprobe and ffmpeg runs each keep one core busy).
    static int max_parallel_jobs();
    // The time one slice of GUI-thread work (building cells, showing arrived results) may take before
    // it yields to the event loop; a slice always does at least one step.
    static constexpr int SLICE_BUDGET_MS = 8;

    explicit OrganizerTab(SettingsStore &store, QWidget *parent = nullptr);
    ~OrganizerTab() override;

    // Lists folder in the grid (nothing happens when it is not an existing folder), forgets the
    // selection, remembers the folder as last_folder and saves the section.
    void show_folder(const QString &folder);
    // Shows last_folder again (stale thumbnails of it are removed).
    void refresh();
    // Makes the listed file at index the selection (nothing while its kind is still unknown).
    void select_file(int index);

    QString shown_folder() const { return m_folder; }
    // The listing in grid order; a kind is empty until the file has been classified.
    const std::vector<organizer::OrganizerFile> &files() const { return m_files; }
    std::optional<organizer::OrganizerFile> selection() const { return m_selection; }
    // Files whose final picture is on screen: images with their picture, videos with their
    // thumbnail, and other files (which have none); with every kind known. Equal to files().size()
    // once the folder is complete, apart from pictures that could not be made.
    int settled_cells() const;
    // True while any job of the shown folder is still working.
    bool busy() const;
    // Jobs (of the shown folder or of one left) that still hold one of the max_parallel_jobs places.
    int running_jobs() const { return m_running_jobs; }
    QTreeWidget *tree() const { return m_tree; }
    QGridLayout *grid() const { return m_grid; }
    QWidget *grid_host() const { return m_grid_host; }
    QLabel *preview() const { return m_preview; }
    QLabel *details() const { return m_details; }
    QPushButton *send_button(const QString &action) const;

private:
    struct Cell {
        QFrame *frame = nullptr; // null until its slice of the grid is built
        QLabel *picture = nullptr;
        std::optional<organizer::FileCard> card; // once inspected; a made thumbnail replaces its picture
        bool settled = false;                    // the final picture (or none) is known
        bool inspecting = false;                 // its inspection has been started
        bool needs_thumbnail = false;            // an inspected video without thumbnail, none started
        bool thumbnailing = false;               // its thumbnail is being made
    };
    // The next piece of work of the shown folder: inspecting a file or making a video's thumbnail.
    struct Work {
        int index = 0;
        bool thumbnail = false;
    };

    void build();
    void fill_tree();
    void fill_item(QTreeWidgetItem *item);
    void on_item_clicked(QTreeWidgetItem *item);
    void add_root();
    void remove_root();
    QStringList configured_roots() const;
    void save_section();

    void on_listed(const QStringList &paths);
    void rebuild_grid();
    void build_cells();
    void show_cell(int index);
    void fit_columns();
    void start_work();
    std::optional<Work> next_work();
    std::pair<int, int> visible_cells() const;
    void start_inspection(int index);
    void start_thumbnail(int index);
    void on_inspected(int index, organizer::FileCard card);
    void start_reconcile();
    void save_learned();
    void on_thumbnail(int index, const std::optional<organizer::FileCard> &card);
    void build_cell(int index);
    void schedule_arrivals();
    void show_arrivals();
    void select_folder(const QString &folder);
    void show_selection_preview();
    void update_send_buttons();
    bool eventFilter(QObject *watched, QEvent *event) override;

    // Runs fn on a job thread and calls done with its result on this thread, unless the shown folder
    // changed meanwhile (then done is not called). The job deletes itself when it has finished.
    TabJob *run_job(const QString &name, std::function<QVariant(CancelFlag &)> fn,
                    std::function<void(const QVariant &)> done, bool any_generation = false);

    QPushButton *m_add = nullptr;
    QPushButton *m_remove = nullptr;
    QPushButton *m_refresh = nullptr;
    QLabel *m_location = nullptr;
    QSplitter *m_splitter = nullptr;
    QTreeWidget *m_tree = nullptr;
    QScrollArea *m_files_scroll = nullptr;
    QWidget *m_grid_host = nullptr;
    QGridLayout *m_grid = nullptr;
    QLabel *m_preview = nullptr;
    QLabel *m_details = nullptr;
    std::vector<std::pair<const organizer::SendTarget *, QPushButton *>> m_send;
    QString m_auto_root;
    // The pane widths as last restored or moved by the user. The splitter's own sizes are only
    // meaningful once it has been laid out, and the section is saved before that at start-up.
    QList<int> m_pane_widths;

    // The shown folder and its listing, in grid order, and one cell per listed file.
    QString m_folder;
    std::vector<organizer::OrganizerFile> m_files;
    std::vector<Cell> m_cells;
    int m_built_cells = 0;
    QHash<QString, int> m_index_of;
    std::optional<organizer::OrganizerFile> m_selection;

    // Counts folder showings; a job's result is used only while it still matches.
    int m_generation = 0;
    bool m_listing = false;
    // The records as they were when the folder was shown, shared by its inspections, and what those
    // found out anew, saved once the folder is complete (or left).
    std::shared_ptr<const organizer::FileRecords> m_records;
    organizer::FileRecords m_learned;
    // Below these indexes every cell has had its inspection (thumbnail) started, if it needs one.
    int m_next_inspection = 0;
    int m_next_thumbnail = 0;
    int m_inspected = 0;
    int m_thumbnails_left = 0; // inspected videos whose thumbnail has not arrived yet
    int m_running_jobs = 0;    // of any generation: old ones still hold their ffprobe or ffmpeg
    // Results of the shown folder's jobs waiting for a slice to show them, in the order they came;
    // a thumbnail that could not be made arrives without a card.
    struct Arrival {
        int index = 0;
        bool thumbnail = false;
        std::optional<organizer::FileCard> card;
    };
    std::deque<Arrival> m_arrivals;
    bool m_arrivals_scheduled = false;
    bool m_reconciling = false;
    QList<QPointer<TabJob>> m_jobs;
    int m_preview_request = 0;
};

} // namespace quorrin
