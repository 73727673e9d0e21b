#pragma once

// The live view of the event ComfyUI renders: the node and its sampler steps, how far the event and the
// run have come, the time so far and the estimate of the time left, and the newest preview picture when
// the server sends previews. It shows nothing until a run reports live progress (a server without a
// usable progress socket reports none), and is cleared when a run starts and when it ends.

#include "quorrin/engine/scenarios/scenario_runner.h"

#include <QImage>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;

namespace quorrin {

class RenderProgressPane : public QWidget {
    Q_OBJECT
public:
    static constexpr int PREVIEW_SIZE = 128;

    explicit RenderProgressPane(QWidget *parent = nullptr);

    // A callback for ScenarioRunCallbacks::render_progress: callable from any thread, it hands the
    // newest update to the pane. Updates that arrive faster than the window shows them are merged (the
    // newest text wins, the newest preview is kept), so a burst never queues up work for the window.
    std::function<void(const RenderProgress &)> sink();

    void show_progress(const RenderProgress &update);
    void clear();

    // The preview picture shown (null before the first preview of a run).
    const QImage &preview() const { return m_preview_image; }
    QString step_text() const;
    QString timing_text() const;
    int event_percent() const;

private:
    QLabel *m_step = nullptr;
    QLabel *m_timing = nullptr;
    QProgressBar *m_event = nullptr;
    QLabel *m_preview = nullptr;
    QImage m_preview_image;
};

} // namespace quorrin
