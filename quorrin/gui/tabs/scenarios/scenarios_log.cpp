// The run area below the events: progress bar, status, the log that folds to its newest line, and
// the pane of the render in progress; and the two splitters, whose positions are remembered.
#include "quorrin/gui/tabs/scenarios/scenarios.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/gui/tabs/scenarios/page_layout.h"
#include "quorrin/gui/tabs/scenarios/render_progress_pane.h"
#include "quorrin/gui/widgets/widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QSizePolicy>
#include <QSplitter>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace key = keys::scenarios;
using scenarios_page::COMPACT_SPACING;
using scenarios_page::make_row;

QWidget *ScenariosTab::build_log_area()
{
    auto *area = new QWidget(this);
    // The run's progress and status, the log fold button, then the log; m_run_area leaves room at its
    // right for a small pane about the render in progress.
    m_run_area = new QHBoxLayout(area);
    m_run_area->setContentsMargins(0, 0, 0, 0);
    m_run_area->setSpacing(UI_SPACING);
    auto *column = new QVBoxLayout;
    column->setSpacing(COMPACT_SPACING);
    m_run_area->addLayout(column, 1);

    auto *status_row = make_row();
    m_progress = new QProgressBar(area);
    m_progress->setObjectName(u"progress"_s);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    status_row->addWidget(m_progress, 2);
    m_status = new QLabel(u"Ready"_s, area);
    m_status->setObjectName(u"status"_s);
    m_status->setWordWrap(true);
    m_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_row->addWidget(m_status, 3);
    m_fold_log = new QToolButton(area);
    m_fold_log->setObjectName(u"collapse_log"_s);
    m_fold_log->setCursor(Qt::PointingHandCursor);
    m_fold_log->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_fold_log->setArrowType(Qt::DownArrow);
    m_fold_log->setText(u"Collapse log"_s);
    m_fold_log->setToolTip(u"Show the log as one line (its newest message), or at its full height again."_s);
    status_row->addWidget(m_fold_log);
    column->addLayout(status_row);

    m_log = new LogPanel(area);
    m_log->setObjectName(u"log"_s);
    m_log->setMinimumHeight(m_log->fontMetrics().lineSpacing() * 2);
    column->addWidget(m_log, 1);
    // The folded log: its newest message on one line.
    m_log_line = new QLabel(area);
    m_log_line->setObjectName(u"log_line"_s);
    m_log_line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_log_line->setContentsMargins(6, 0, 6, 0);
    m_log_line->setTextFormat(Qt::PlainText);
    m_log_line->hide();
    column->addWidget(m_log_line);
    connect(m_log, &QTextEdit::textChanged, this, &ScenariosTab::show_newest_log_line);

    // Hidden until a run reports live progress.
    m_render_progress = new RenderProgressPane(area);
    m_render_progress->setMaximumWidth(460);
    m_run_area->addWidget(m_render_progress, 1, Qt::AlignTop);
    return area;
}

void ScenariosTab::show_newest_log_line()
{
    const QString line = m_log->document()->lastBlock().text();
    m_log_line->setToolTip(line);
    const int width = m_log_line->contentsRect().width();
    m_log_line->setText(width > 0 ? m_log_line->fontMetrics().elidedText(line, Qt::ElideRight, width) : line);
}

void ScenariosTab::set_log_collapsed(bool collapsed)
{
    if (collapsed == m_log_collapsed)
        return;
    if (collapsed)
        m_log_height = m_rows->sizes().value(1, m_log_height);
    m_log_collapsed = collapsed;
    apply_log_fold();
    store().set(key::LOG_COLLAPSED, collapsed);
}

void ScenariosTab::apply_log_fold()
{
    m_log->setVisible(!m_log_collapsed);
    m_log_line->setVisible(m_log_collapsed);
    m_fold_log->setText(m_log_collapsed ? u"Expand log"_s : u"Collapse log"_s);
    m_fold_log->setArrowType(m_log_collapsed ? Qt::UpArrow : Qt::DownArrow);
    QWidget *pane = m_rows->widget(1);
    if (!m_log_collapsed) {
        pane->setMaximumHeight(QWIDGETSIZE_MAX);
        restore_log_height();
        return;
    }
    // The pane shrinks to the progress row and the one line; the event list takes the rest.
    pane->layout()->activate();
    const int folded = pane->minimumSizeHint().height();
    pane->setMaximumHeight(folded);
    const int total = m_rows->height() - m_rows->handleWidth();
    if (total > folded)
        m_rows->setSizes({total - folded, folded});
    show_newest_log_line();
}

void ScenariosTab::restore_log_height()
{
    // From the splitter's own height: inside its first resize event the panes have no sizes yet.
    const int total = m_rows->height() - m_rows->handleWidth();
    if (total <= 0)
        return;
    const int log = std::clamp(m_log_height, m_rows->widget(1)->minimumSizeHint().height(), total / 2);
    m_rows->setSizes({total - log, log});
}

bool ScenariosTab::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_rows && event->type() == QEvent::Resize && !m_rows_placed && m_rows->height() > 100) {
        m_rows_placed = true;
        apply_log_fold();
    }
    return TabPage::eventFilter(watched, event);
}

void ScenariosTab::remember_splitters()
{
    store().set(key::THUMBNAIL_COLUMN_WIDTH, m_columns->sizes().value(0), false);
    if (!m_log_collapsed) {
        m_log_height = m_rows->sizes().value(1, m_log_height);
        store().set(key::LOG_HEIGHT, m_log_height, false);
    }
    save_settings();
}

} // namespace quorrin
