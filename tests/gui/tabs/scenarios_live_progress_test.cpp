// ctest-labels: comfyui
// The Scenarios tab's live view of a render: the progress pane moves within each event, shows the
// server's preview picture, and a failed render names the node and the exception in the status and log.

#include "quorrin/gui/tabs/scenarios/scenarios.h"

#include "quorrin/engine/core/config.h"
#include "quorrin/engine/core/paths.h"
#include "quorrin/engine/core/resources.h"
#include "quorrin/engine/core/text.h"
#include "quorrin/engine/scenarios/scenarios.h"
#include "quorrin/gui/shell/main_window.h"
#include "quorrin/gui/tabs/scenarios/render_progress_pane.h"
#include "quorrin/gui/widgets/widgets.h"

#include "support/gui/gui_support.h"
#include "support/scenario_bench.h"
#include "support/test_paths.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;

namespace quorrin {

namespace {

// A scenario of two events on the shipped workflow (two samplers), saved and opened by the tab at
// start-up.
void open_two_events(test::ScenarioBench &bench)
{
    // The caller has to construct its bench before this runs. Both events name this copy in the
    // installation's workflow folder, so the file must exist before the tab starts looking for
    // workflows.
    const QString workflow = ResourceLocator().comfyui_workflows_dir() + u"/qrn w22 i2v.json"_s;
    test::write_file(
        workflow, test::read_file(QStringLiteral(QRN_SOURCE_DIR "/assets/install/comfyui/workflows/qrn w22 i2v.json")));
    ScenarioProject project = test::tiny_project(u"Live view"_s);
    project.events.push_back(test::source_event(bench.image, workflow));
    project.events.push_back(test::source_event(bench.image, workflow));
    const QString path = save_scenario(project, paths().scenarios_dir + u"/Live view.json"_s);
    // The tab opens whatever file this setting names when it is constructed, so the path has to be
    // in the store before the window is built.
    bench.store->set(keys::scenarios::LAST_SCENARIO_PATH, u8(path), false);
    bench.store->save();
    test::write_file(paths().dev_mode_marker_path, "dev");
}

} // namespace

// Each test constructs its bench before the window, so the window, which uses the bench's store,
// is destroyed first. The sequence is the same in both: save the scenario, build the window, wait
// for the workflow search, set a short poll interval, then click Run.
class ScenariosLiveProgressTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { clear_tab_factory_overrides(); }

    void paneFollowsTheRenderAndShowsThePreview()
    {
        test::FakeComfyUIOptions options;
        options.real_video = false;
        // The status pattern below expects "/6", so the two have to change together.
        options.steps = 6;
        options.render_seconds = 0.9;
        options.previews = true;
        test::ScenarioBench bench{options};
        open_two_events(bench);
        auto window = test::window_with_tabs(*bench.store, {"scenarios"});
        auto *tab = qobject_cast<ScenariosTab *>(window->get_tab(u"scenarios"_s));
        // QTRY_VERIFY keeps evaluating while the event loop runs, which lets the workflow search
        // finish. The null check stands first because a failed cast would otherwise be
        // dereferenced.
        QTRY_VERIFY(tab && !tab->discovering_workflows());
        QVERIFY(tab);
        ScenarioRunnerOptions runner;
        // 30 ms is short against the 0.9 s render, so there is time for about thirty polls. The
        // options must be set before the Run click below.
        runner.client.poll_interval = std::chrono::milliseconds(30);
        tab->set_runner_options(runner);
        window->activate_tab(u"scenarios"_s, false);
        RenderProgressPane *pane = tab->render_progress();
        // The pane starts hidden, and the sampler uses that as its sign that there is nothing to
        // record yet.
        QVERIFY(pane->isHidden());

        // What the window shows while the run renders, sampled often.
        QSet<int> event_percents;
        QStringList statuses;
        std::optional<QColor> preview_colour;
        std::optional<QColor> shown_colour;
        QTimer sampler;
        // The lambda holds the locals by reference. The timer is declared after them and so
        // destroyed before them, also when a failed check leaves the test early.
        connect(&sampler, &QTimer::timeout, this, [&] {
            if (pane->isHidden())
                return;
            if (pane->step_text().startsWith(u"Event 1/2"_s)) {
                // A set counts a repeated percentage once, so its size says how many different
                // positions the pane showed during the first event.
                event_percents.insert(pane->event_percent());
                statuses << tab->status_label()->text();
            }
            auto *shown = pane->findChild<QLabel *>(u"render_preview"_s);
            // This keeps the first preview seen: once preview_colour has a value, later ticks skip
            // the block. Both colours are taken in the same tick, from the pane's image and from
            // the label's pixmap, so they describe the same moment.
            if (!pane->preview().isNull() && !shown->isHidden() && !preview_colour) {
                preview_colour = QColor(pane->preview().pixel(3, 3));
                const QImage on_screen = shown->pixmap().toImage();
                shown_colour = QColor(on_screen.pixel(on_screen.width() / 2, on_screen.height() / 2));
            }
        });
        sampler.start(5);
        tab->run_button()->click();
        // Either condition means the first event is over and its samples are complete. The second
        // one covers a run that ends before the wait has noticed event 2.
        QTRY_VERIFY_WITH_TIMEOUT(pane->step_text().startsWith(u"Event 2/2"_s) ||
                                     tab->status_label()->text() == u"Scenario complete"_s,
                                 30000);
        // Three different values are asked for because a pane that merely jumped from 0 to 100
        // would give two.
        QVERIFY2(event_percents.size() >= 3, qPrintable(QString::number(event_percents.size())));
        // One matching line is enough. A status such as "Rendering event 1/2: X, step 3/6, 40% of
        // the event, " followed by more text would match.
        QVERIFY(!statuses.filter(QRegularExpression(u"^Rendering event 1/2: .+, step [1-6]/6, \\d+% of the event, "_s))
                     .isEmpty());

        // The preview's pixels are those the stand-in sent: a solid (200, 40, 120) picture.
        QTRY_VERIFY_WITH_TIMEOUT(preview_colour.has_value(), 10000);
        QCOMPARE(*preview_colour, QColor(200, 40, 120));
        QCOMPARE(*shown_colour, QColor(200, 40, 120));
        QTRY_COMPARE_WITH_TIMEOUT(tab->status_label()->text(), u"Scenario complete"_s, 30000);
        QVERIFY(pane->isHidden()); // cleared at the end of the run
    }

    void aFailedRenderNamesTheNodeAndTheException()
    {
        test::FakeComfyUIOptions options;
        options.real_video = false;
        options.render = u"error"_s;
        test::ScenarioBench bench{options};
        open_two_events(bench);
        auto window = test::window_with_tabs(*bench.store, {"scenarios"});
        auto *tab = qobject_cast<ScenariosTab *>(window->get_tab(u"scenarios"_s));
        QTRY_VERIFY(tab && !tab->discovering_workflows());
        ScenarioRunnerOptions runner;
        runner.client.poll_interval = std::chrono::milliseconds(30);
        tab->set_runner_options(runner);
        tab->run_button()->click();
        // The stand-in fails on the workflow's first sampler.
        const QRegularExpression reason(u"ComfyUI reported a render error: node \\d+ \\(KSamplerAdvanced\\): "
                                        u"torch\\.OutOfMemoryError: Allocation on device failed \\(simulated\\)\\."_s);
        // Waiting for the prefix alone keeps a wrong reason from ending as a timeout; the next
        // check then prints the whole status.
        QTRY_VERIFY_WITH_TIMEOUT(tab->status_label()->text().startsWith(u"Failed: "_s), 30000);
        // The pattern is not anchored, so the "Failed: " in front does not matter, and the node
        // may have any number.
        QVERIFY2(reason.match(tab->status_label()->text()).hasMatch(), qPrintable(tab->status_label()->text()));
        QVERIFY(reason.match(tab->log_panel()->toPlainText()).hasMatch());
    }
};

} // namespace quorrin

// The Q_OBJECT class is defined in this .cpp, so the generated moc file has to be included after
// it; otherwise its meta-object code is missing at link time.
QTEST_MAIN(quorrin::ScenariosLiveProgressTest)
#include "scenarios_live_progress_test.moc"
