/*
 * Displays a run's progress as a step line, a bar, a timing line and a preview picture, and brings
 * updates from the reporting thread over to the window's thread. The function returned by sink()
 * puts each update into a shared slot and queues at most one call to empty it. That call hands the
 * slot's content to show_progress(), which fills the widgets and makes the pane visible. clear()
 * blanks and hides everything until the next update arrives.
 */
#include "quorrin/gui/tabs/scenarios/render_progress_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include <memory>
#include <mutex>
#include <optional>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// The updates waiting for the window: the newest one, with the newest preview of any of them.
struct PendingUpdates {
    std::mutex mutex;
    std::optional<RenderProgress> latest;
    // True from the moment a call is queued until that call empties the slot; guarded by mutex
    // like latest.
    bool posted = false;
};

} // namespace

RenderProgressPane::RenderProgressPane(QWidget *parent) : QWidget(parent)
{
    setObjectName(u"render_progress"_s);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    m_step = new QLabel(this);
    m_step->setObjectName(u"render_step"_s);
    m_step->setToolTip(u"The event ComfyUI is rendering, the node it executes and the sampler's step."_s);
    m_event = new QProgressBar(this);
    m_event->setObjectName(u"render_event_share"_s);
    m_event->setRange(0, 100);
    m_event->setFormat(u"Event %p%"_s);
    m_event->setToolTip(u"How far the rendering event has come."_s);
    m_timing = new QLabel(this);
    m_timing->setObjectName(u"render_timing"_s);
    m_timing->setToolTip(u"The whole run: share done, time so far and the estimate of the time left, from this "
                         u"run's finished events (or the pace of the first)."_s);
    texts->addWidget(m_step);
    texts->addWidget(m_event);
    texts->addWidget(m_timing);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    m_preview = new QLabel(this);
    m_preview->setObjectName(u"render_preview"_s);
    m_preview->setFixedSize(PREVIEW_SIZE, PREVIEW_SIZE);
    m_preview->setAlignment(Qt::AlignCenter);
    m_preview->setToolTip(u"ComfyUI's newest preview of the frames being sampled."_s);
    row->addWidget(m_preview);
    // Has to come last, since clear() uses all four widgets created above.
    clear();
}

std::function<void(const RenderProgress &)> RenderProgressPane::sink()
{
    // Owned jointly by the returned function and the queued call, so the slot outlives this
    // method. Each sink() call makes its own slot, and updates merge only within one sink.
    auto pending = std::make_shared<PendingUpdates>();
    QPointer<RenderProgressPane> pane(this);
    return [pending, pane](const RenderProgress &update) {
        const std::lock_guard lock(pending->mutex);
        // Read before latest is overwritten below. If update A has a picture and B, without one,
        // follows before the window runs, the slot ends up with B's texts and A's picture.
        QImage preview = update.preview.isNull() && pending->latest ? pending->latest->preview : update.preview;
        pending->latest = update;
        pending->latest->preview = std::move(preview);
        if (pending->posted || !pane)
            return;
        pending->posted = true;
        QMetaObject::invokeMethod(
            pane,
            [pending, pane] {
                std::optional<RenderProgress> taken;
                {
                    // The lock covers only the swap, so the reporting thread does not wait while
                    // the picture is scaled. Resetting posted under the same lock means that an
                    // update stored afterwards queues a new call.
                    const std::lock_guard lock(pending->mutex);
                    taken.swap(pending->latest);
                    pending->posted = false;
                }
                if (pane && taken)
                    pane->show_progress(*taken);
            },
            Qt::QueuedConnection);
    };
}

void RenderProgressPane::show_progress(const RenderProgress &update)
{
    QStringList step{u"Event %1/%2"_s.arg(update.event_number).arg(update.event_total)};
    if (!update.node.isEmpty())
        step << update.node;
    if (!update.step_text.isEmpty())
        step << update.step_text;
    m_step->setText(step.join(u" \u00b7 "_s));
    // The conversion cuts off the fraction: a share of 0.999 shows as 99, and 100 appears only at
    // a full 1.0.
    m_event->setValue(int(update.event_share * 100));
    QStringList timing{u"%1% overall"_s.arg(update.percent), u"%1 elapsed"_s.arg(render_clock_text(update.elapsed_ms))};
    // A negative eta_ms leaves out the estimate; 0 is still shown.
    if (update.eta_ms >= 0)
        timing << u"about %1 left"_s.arg(render_clock_text(update.eta_ms));
    m_timing->setText(timing.join(u" \u00b7 "_s));
    if (!update.preview.isNull()) {
        // Kept unscaled for preview(), while the label gets a fitted copy: 1024 x 512 becomes 128
        // x 64. An update without a picture leaves the previous one on screen.
        m_preview_image = update.preview;
        m_preview->setPixmap(QPixmap::fromImage(
            update.preview.scaled(PREVIEW_SIZE, PREVIEW_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        m_preview->show();
    }
    show();
}

void RenderProgressPane::clear()
{
    m_step->clear();
    m_timing->clear();
    m_event->setValue(0);
    m_preview->clear();
    m_preview->hide();
    m_preview_image = QImage();
    hide();
}

QString RenderProgressPane::step_text() const
{
    return m_step->text();
}

QString RenderProgressPane::timing_text() const
{
    return m_timing->text();
}

int RenderProgressPane::event_percent() const
{
    return m_event->value();
}

} // namespace quorrin
