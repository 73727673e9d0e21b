#pragma once

#include "quorrin/engine/image/image_effects.h"
#include "quorrin/gui/shell/tab_page.h"

#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quorrin {

class PathPicker;
class ResetSlider;
class TabJob;
class ZoomImagePreview;

// The Image Effect tab: steps through the still images of one folder, tunes the eight effects with
// linked text fields and sliders, previews them live (a reduced copy at once on the GUI thread, the
// full-size picture from a background render), keeps named presets, writes a test image and
// processes the current image or the whole folder into "Effect applied".
//
// Decoding an image, rendering the full-size preview, the test image and batch processing all run as
// TabJobs. Each preview render and each decode carries a generation number; a result whose number is
// no longer the current one is dropped, so a slow render never overwrites what the user moved on to.
class ImageEffectTab : public TabPage {
    Q_OBJECT
public:
    static constexpr int DEBOUNCE_MS = 220;
    static constexpr int PRIMARY_COUNT = 5; // effects with a text field; the rest are channel sliders

    explicit ImageEffectTab(SettingsStore &store, QWidget *parent = nullptr);

    // The Organizer sends an image: its folder is listed with the image selected (when its extension
    // is one the folder listing shows; otherwise the folder's first image).
    void load_organizer_image(const QString &file) override;
    // The Organizer sends a folder: it goes into the folder field, which lists it.
    void load_organizer_folder(const QString &folder) override;
    // Lists the folder field's folder again and loads the remembered or first image.
    void on_folder_changed();
    // Writes the section and saves the settings file.
    void save_state();

    // Navigation with wrap-around at both ends; nothing with an empty list.
    void show_previous();
    void show_next();
    // The "Show Original" / "Show Preview" button.
    void toggle_original();
    // "Test": writes EFFECT-TEST.png into the folder in the background and shows it.
    void run_test();
    // "Save" / "Delete" of the preset list.
    void save_preset();
    void delete_preset();
    // "Process Image" (folder false) or "Process Folder"; while a batch runs, a press stops it.
    void process(bool folder);

    // The current effect values: the fields' numbers (0 when not a number) and the channel sliders,
    // clamped.
    EffectValues current_values() const;
    QStringList images() const { return m_images; }
    int current_index() const { return m_index; }
    bool image_loaded() const { return !m_source.isNull(); }
    bool showing_original() const { return m_show_original; }
    quint64 preview_generation() const { return m_generation; }
    bool batch_running() const;
    ZoomImagePreview *preview() const { return m_preview; }
    QString status_text() const;

Q_SIGNALS:
    // The full-size effect preview of the current values is on screen (a stale render never emits).
    void full_preview_shown();
    // An image finished loading and its unprocessed picture is on screen.
    void image_shown();

private:
    struct EffectControl {
        QLineEdit *field = nullptr; // primary effects only
        QLabel *caption = nullptr;  // channel sliders only
        ResetSlider *slider = nullptr;
    };

    void build_ui();
    void list_folder();
    void load_current();
    void on_field_edited(int index);
    void on_field_finished(int index);
    void on_slider_moved(int index);
    void value_changed();
    void update_effect_preview();
    void cancel_pending_render();
    void show_source();
    void on_preset_chosen();
    void rebuild_presets(const QString &select);
    void set_controls(const EffectValues &values, bool display_form);
    void end_batch();
    void set_status(const QString &text);

    PathPicker *m_folder = nullptr;
    std::array<EffectControl, 8> m_controls{};
    QPushButton *m_previous = nullptr;
    QPushButton *m_next = nullptr;
    QPushButton *m_test = nullptr;
    QPushButton *m_toggle = nullptr;
    QPushButton *m_process_image = nullptr;
    QPushButton *m_process_folder = nullptr;
    QComboBox *m_presets = nullptr;
    QPushButton *m_save_preset = nullptr;
    QPushButton *m_delete_preset = nullptr;
    ZoomImagePreview *m_preview = nullptr;
    QLabel *m_status = nullptr;
    QProgressBar *m_progress = nullptr;
    QTimer m_debounce;

    QStringList m_images;
    int m_index = 0;
    QString m_source_path;
    QImage m_source;        // the current image at full size, 8-bit RGB
    QImage m_source_fitted; // the same fitted to the preview when it was loaded (may be stale)
    QImage m_proxy;         // at most 500 x 500
    bool m_show_original = false;
    quint64 m_generation = 0;      // of the full-size preview render
    quint64 m_load_generation = 0; // of the image decode
    bool m_updating = false;       // the tab itself is setting linked controls
    bool m_applying_preset = false;

    QPointer<TabJob> m_render;
    QPointer<TabJob> m_load;
    QPointer<TabJob> m_test_job;
    QPointer<TabJob> m_batch;
    QPushButton *m_batch_button = nullptr;
};

} // namespace quorrin
